#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provision/combined_output.h"

namespace fenno {

// The prefix the Matrix Authentication Service gives compatibility access
// tokens.
inline constexpr std::string_view masCompatTokenPrefix = "mct_";

// kubectl exec -n <namespace> deployment/matrix-matrix-authentication-service
// -- mas-cli manage <args...>
combinedOutput masExec(const std::string& ns, const std::vector<std::string>& args);

// Registers the user; false (no error) when it already exists.
Result<bool> masRegisterUser(const std::string& ns, const std::string& username, const std::string& displayName);
// Issues a new compatibility access token for the user.
Result<std::string> masIssueToken(const std::string& ns, const std::string& username);
// The first "mct_" token in the tool's output.
std::optional<std::string> parseCompatibilityToken(std::string_view output);

}  // namespace fenno
