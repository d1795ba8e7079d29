#pragma once

// The repository a working copy belongs to, read from its origin remote.

#include <string>
#include <string_view>

#include "base/error.h"

namespace fenno {

// owner/name from the text `git remote get-url origin` printed.
Result<std::string> repoFromRemoteURL(std::string_view remoteURL);
// Runs git in the working directory and parses its origin remote.
Result<std::string> repoFromGitRemote();
// The current branch (`git branch --show-current`), empty on a detached HEAD.
Result<std::string> currentGitBranch();

}  // namespace fenno
