#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace fenno {

struct forgejoProvisionOptions {
  std::string host;
  std::string adminToken;
  std::vector<std::string> slots;
  std::string op;
  std::vector<std::string> repos;
  std::string emailDomain;
  std::string format;
  bool save = false;
};

// One provisioned slot.
struct forgejoProvisionResult {
  std::string Slot;
  std::string Username;
  std::string Token;
  bool Created = false;
};

Error runForgejoProvision(const forgejoProvisionOptions& opts);
// The chosen output format of the results.
std::string formatForgejoProvisionResults(const std::vector<forgejoProvisionResult>& results,
                                          const std::string& format);

// Adds `forgejo` with its `provision` subcommand.
void addForgejoProvisionCommands(cli::Command& root);

}  // namespace fenno
