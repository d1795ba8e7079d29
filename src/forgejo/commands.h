#pragma once

namespace cli {
class Command;
}

namespace fenno {

// Adds `comment`, `issue`, `pr` and `ci` to the command tree.
void addForgejoCommands(cli::Command& root);

}  // namespace fenno
