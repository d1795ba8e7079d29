/*
 * Manages Matrix Authentication Service accounts by running its command-line tool in the cluster
 * through kubectl. Registration and token issue both go through one helper and read their outcome
 * from the exit status and the combined output, which is also added to the error when a command
 * fails.
 */
#include "provision/mas.h"

#include <fmt/format.h>

#include "base/text.h"

namespace fenno {

namespace {

// "\n" and the trimmed output, appended after the process error.
std::string outputSuffix(std::string_view output) {
  std::string suffix(1, '\n');
  suffix += trimSpace(output);
  return suffix;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The arguments are appended as separate vector elements and no shell is involved, so values with
// spaces need no quoting.
combinedOutput masExec(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"kubectl", "exec", "-n", ns, "deployment/matrix-matrix-authentication-service",
                                   "--", "mas-cli", "manage"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCombinedOutput(argv);
}

// True means the user was registered now, false that the name was already taken. The second case
// is recognised by the tool's message, so a change in that wording would turn it into an error.
Result<bool> masRegisterUser(const std::string& ns, const std::string& username, const std::string& displayName) {
  combinedOutput r =
      masExec(ns, {"register-user", "--yes", "--no-admin", "--display-name", displayName, username});
  if (!r.err) return true;
  if (r.output.find("User already exists") != std::string::npos) return false;
  return wrapError(fmt::format("register-user {}: ", quote(username)), r.err, outputSuffix(r.output));
}

// A prefix with no token character after it is skipped. In "mct_ mct_ab1" the match at 0 ends at 4
// and is rejected, the search resumes at 1, and the match at 5 returns "mct_ab1".
std::optional<std::string> parseCompatibilityToken(std::string_view output) {
  // Leftmost match of "mct_[A-Za-z0-9_]+".
  std::size_t pos = 0;
  while ((pos = output.find(masCompatTokenPrefix, pos)) != std::string_view::npos) {
    std::size_t end = pos + masCompatTokenPrefix.size();
    while (end < output.size() && isTokenChar(output[end])) ++end;
    if (end > pos + masCompatTokenPrefix.size()) return std::string(output.substr(pos, end - pos));
    ++pos;
  }
  return std::nullopt;
}

// A zero exit status is not enough: output without a token is an error too.
Result<std::string> masIssueToken(const std::string& ns, const std::string& username) {
  combinedOutput r = masExec(ns, {"issue-compatibility-token", username});
  if (r.err) {
    return wrapError(fmt::format("issue-compatibility-token {}: ", quote(username)), r.err, outputSuffix(r.output));
  }
  if (auto token = parseCompatibilityToken(r.output)) return *token;
  return makeError(fmt::format("issue-compatibility-token {}: no {} token in output:\n{}", quote(username),
                               masCompatTokenPrefix, trimSpace(r.output)));
}

}  // namespace fenno
