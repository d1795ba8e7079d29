#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace fenno {

struct keycloakAddUserOptions {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm;
  std::string ns;
  std::string workload;
};

// The bash script run inside the Keycloak pod: admin login, then user
// creation. The admin password is referenced, never embedded.
std::string keycloakAddUserScript(const keycloakAddUserOptions& opts);
// The kubectl argument vector for the script.
std::vector<std::string> keycloakKubectlArgs(const keycloakAddUserOptions& opts);

Error runKeycloakAddUser(const keycloakAddUserOptions& opts);

// Adds `keycloak` with its `add-user` subcommand.
void addKeycloakCommands(cli::Command& root);

}  // namespace fenno
