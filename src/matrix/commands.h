#pragma once

#include "cli/command.h"

namespace fenno {

// Adds `matrix-send` and `matrix-read`.
void addMatrixCommands(cli::Command& root);

}  // namespace fenno
