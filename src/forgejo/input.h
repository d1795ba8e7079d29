#pragma once

// Command input shared by the Forgejo tools: positional arguments, the
// repository fallback, standard input and files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fenno {

// A decimal integer with an optional sign, in the 64-bit range, nothing else.
std::optional<int64_t> parseDecimalInt(std::string_view s);

// `repo` when set, else the repository of the working copy's origin remote.
Result<std::string> repoOrInferred(std::string repo);

struct issueTarget {
  std::string repo;
  int64_t number = 0;
};
// "[repo] <issue>": a positional repository replaces `repoFlag`; an empty
// one is inferred from git before the number is checked.
Result<issueTarget> resolveIssueTarget(const std::vector<std::string>& args, std::string repoFlag);

// A count flag such as --limit must be 1 or more: "--limit must be at least 1, got 0".
Error checkCountFlag(std::string_view flag, int64_t value);

}  // namespace fenno
