/*
 * Creates the agent group under the root, then has three functions attach their subcommands to it.
 */
#include "agent/commands.h"

#include "cli/command.h"

namespace fenno {

void addAgentCommands(cli::Command& root) {
  auto& agent = root.add("agent", "Agent session utilities (relay registration, wakeup listener)");
  addWakeupCommand(agent);
  addRelayCommands(agent);
  addSlotCommands(agent);
}

}  // namespace fenno
