#pragma once

// Pieces of the help and usage texts, laid out as cobra's templates and
// pflag's FlagUsages lay them out.

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

// The flag block: one line per flag, sorted by name, help texts aligned.
// Not trimmed.
std::string flagUsages(std::vector<const Flag*> flags);
// The -h/--help flag as it is listed for `command`.
Flag helpFlagFor(const Command& command);
// The command's own flags as listed under "Flags:" (help included).
std::vector<Flag> listedLocalFlags(const Command& command);
// The ancestors' persistent flags it inherits ("Global Flags:").
std::vector<Flag> listedInheritedFlags(const Command& command);
// Subcommands shown under "Available Commands:", sorted by name.
std::vector<const Command*> availableChildren(const Command& command);

}  // namespace cli
