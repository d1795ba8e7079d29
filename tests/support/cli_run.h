#pragma once

// Runs a command tree in-process and captures what it writes.

#include <string>
#include <vector>

#include "cli/command.h"

namespace fenno::test {

struct CliRun {
  int status = 0;
  std::string out;
  std::string err;
};

// cli::execute with standard output and error captured.
CliRun runCli(cli::Command& root, const std::vector<std::string>& args);

}  // namespace fenno::test
