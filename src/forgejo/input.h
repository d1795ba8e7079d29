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

}  // namespace fenno
