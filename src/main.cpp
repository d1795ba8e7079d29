// Process entry: assembles the command tree and runs it.
#include <memory>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "base/http_client.h"
#include "base/signals.h"
#include "cli/command.h"
#include "codesearch/commands.h"
#include "dispatcher/commands.h"
#include "forgejo/commands.h"
#include "matrix/commands.h"
#include "provision/commands.h"

int main(int argc, char** argv) {
  fenno::blockTerminationSignals();
  fenno::httpGlobalInit();

  cli::Command root("fenno", "KAVU fenno monorepo toolkit");
  fenno::addAgentCommands(root);
  fenno::addCodesearchCommands(root);
  fenno::addDispatcherCommands(root);
  fenno::addForgejoCommands(root);
  fenno::addMatrixCommands(root);
  fenno::addProvisionCommands(root);

  return cli::execute(root, std::vector<std::string>(argv + 1, argv + argc));
}
