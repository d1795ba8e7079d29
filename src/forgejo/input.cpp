/*
 * Turns command-line text into checked values: signed 64-bit integers, a repository name, and an
 * issue target built from both. An empty repository falls back to the git remote, and failures are
 * returned to the caller, not printed.
 */
#include "forgejo/input.h"

#include <limits>

#include "os/files.h"
#include "base/text.h"
#include "forgejo/remote.h"

namespace fenno {

std::optional<int64_t> parseDecimalInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With v at
    // -922337203685477580, a digit 8 still lands exactly on the minimum, while 9 raises the bound
    // to -922337203685477579 and is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

Result<std::string> repoOrInferred(std::string repo) {
  if (!repo.empty()) return repo;
  auto inferred = repoFromGitRemote();
  if (!inferred.ok())
    return wrapError("--repo not set and could not infer from git remote: ", inferred.error());
  return std::move(*inferred);
}

Result<issueTarget> resolveIssueTarget(const std::vector<std::string>& args, std::string repoFlag) {
  // With no arguments the number stays empty and fails the parse below.
  std::string numberArg = args.empty() ? std::string() : args.back();
  if (args.size() >= 2) repoFlag = args[0];
  auto repo = repoOrInferred(std::move(repoFlag));
  if (!repo.ok()) return repo.error();
  const auto n = parseDecimalInt(numberArg);
  if (!n || *n < 1) return makeError("issue must be a positive integer, got " + quote(numberArg));
  return issueTarget{std::move(*repo), *n};
}

Error checkCountFlag(std::string_view flag, int64_t value) {
  if (value >= 1) return {};
  return makeError(std::string(flag) + " must be at least 1, got " + std::to_string(value));
}

}  // namespace fenno
