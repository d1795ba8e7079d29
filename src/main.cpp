// Process entry: assembles the command tree and runs it.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "os/signals.h"
#include "base/version.h"
#include "cli/command.h"
#include "codesearch/commands.h"
#include "config/commands.h"
#include "dispatcher/commands.h"
#include "doctor/commands.h"
#include "forgejo/commands.h"
#include "matrix/commands.h"
#include "provision/commands.h"

namespace {

void writeErr(const std::string& text) {
  // Best effort: there is nowhere else to report a failed write to stderr.
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) return;
}

}  // namespace

int main(int argc, char** argv) {
  fenno::blockTerminationSignals();
  fenno::httpGlobalInit();
  // Settings supply the flags' defaults, so they come before the tree.
  if (fenno::Error err = fenno::loadSettings()) {
    writeErr("Error: " + err.message() + "\n");
    return 1;
  }

  cli::Command root("fenno", "KAVU fenno monorepo toolkit");
  root.version = fenno::versionText();
  fenno::addAgentCommands(root);
  fenno::addCodesearchCommands(root);
  fenno::addConfigCommands(root);
  fenno::addDispatcherCommands(root);
  fenno::addDoctorCommand(root);
  fenno::addForgejoCommands(root);
  fenno::addMatrixCommands(root);
  fenno::addProvisionCommands(root);

  // Every subsystem has declared its settings by now.
  for (const std::string& w : fenno::processSettings().unknownKeyWarnings()) writeErr(w + "\n");

  return cli::execute(root, std::vector<std::string>(argv + 1, argv + argc));
}
