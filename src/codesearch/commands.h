#pragma once

#include "cli/command.h"

namespace fenno {

// Adds the `codesearch` group with `repos` and `search`.
void addCodesearchCommands(cli::Command& root);

}  // namespace fenno
