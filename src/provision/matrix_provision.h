#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace fenno {

struct matrixProvisionOptions {
  std::string ns;
  std::string homeserver;
  std::vector<std::string> slots;
  std::string op;
  bool dispatcher = false;
  std::string format;
  bool save = false;
};

// One provisioned Matrix account.
struct matrixProvisionResult {
  std::string Slot;
  std::string Username;
  std::string MXID;
  std::string Token;
  bool Created = false;
};

// The server name: --homeserver without one leading "https://", then one
// leading "http://".
std::string matrixServerName(std::string homeserver);
// Display name of a slot's bot account.
std::string matrixSlotDisplayName(const std::string& op, const std::string& slot);

Error runMatrixProvision(const matrixProvisionOptions& opts);
std::string formatMatrixProvisionResults(const std::vector<matrixProvisionResult>& results,
                                         const std::string& format);

// Adds `matrix` with its `provision` subcommand.
void addMatrixProvisionCommands(cli::Command& root);

}  // namespace fenno
