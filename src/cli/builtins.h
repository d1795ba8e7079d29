#pragma once

#include "cli/command.h"

namespace cli {

// Adds the `help [command]` and `completion` commands to a root that has
// subcommands, unless it already has commands of those names.
void addBuiltinCommands(Command& root);

}  // namespace cli
