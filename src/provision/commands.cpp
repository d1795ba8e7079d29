/*
 * Registers the three provisioning command groups on the given root, each through its own
 * function.
 */
#include "provision/commands.h"

#include "provision/forgejo_provision.h"
#include "provision/keycloak.h"
#include "provision/matrix_provision.h"

namespace fenno {

void addProvisionCommands(cli::Command& root) {
  addForgejoProvisionCommands(root);
  addMatrixProvisionCommands(root);
  addKeycloakCommands(root);
}

}  // namespace fenno
