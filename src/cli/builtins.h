#pragma once

#include <string>

#include "cli/command.h"

namespace cli {

// Adds the `help [command]` and `completion` commands to a root that has
// subcommands, unless it already has commands of those names.
void addBuiltinCommands(Command& root);

// "<name> version <version>\n"
std::string versionLine(const Command& root);
// True when --version was given on the root.
bool versionRequested(const Command& root);

}  // namespace cli
