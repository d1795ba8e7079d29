/*
 * Runs a command tree through cli::execute, with both output streams appending to strings in the
 * returned CliRun.
 */
#include "support/cli_run.h"

namespace fenno::test {

CliRun runCli(cli::Command& root, const std::vector<std::string>& args) {
  CliRun r;
  cli::Streams streams{[&](std::string_view s) { r.out.append(s); },
                       [&](std::string_view s) { r.err.append(s); }};
  r.status = cli::execute(root, args, streams);
  return r;
}

}  // namespace fenno::test
