#pragma once

#include "cli/command.h"

namespace fenno {

// Adds the `config` group with `list` and `get`.
void addConfigCommands(cli::Command& root);

}  // namespace fenno
