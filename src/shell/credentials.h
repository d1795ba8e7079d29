#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace fenno {

// One entry of the credentials file.
struct slotCredentials {
  std::string ForgejoToken;
  std::string ForgejoUsername;
  std::string MatrixToken;
  std::string MatrixMXID;
};

// FENNO_CREDENTIALS_PATH, else ~/.config/fenno/credentials.json.
std::string credentialsPath();
// The home directory (HOME), empty when unknown.
std::string homeDir();

Result<std::map<std::string, slotCredentials>> loadAllCredentials();
Result<slotCredentials> loadSlotCredentials(const std::string& name);
// Merges the non-empty arguments into the stored entry; atomic rewrite.
Error saveSlotCredentials(const std::string& name, const std::string& forgejoToken,
                          const std::string& forgejoUsername, const std::string& matrixToken,
                          const std::string& matrixMXID);

// The tea configuration's token for `host`, empty when none.
std::string tokenFromTeaConfig(const std::string& host);

Result<std::string> resolveToken(const std::string& host);
Result<std::string> resolveForgejoToken(const std::string& host);
Result<std::string> resolveMatrixToken();

}  // namespace fenno
