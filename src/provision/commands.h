#pragma once

#include "cli/command.h"

namespace fenno {

// Adds the `forgejo`, `matrix` and `keycloak` groups.
void addProvisionCommands(cli::Command& root);

}  // namespace fenno
