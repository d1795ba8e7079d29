#pragma once

// `fenno comment [repo] <issue>`: post one comment on an issue or PR.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace cli {
class Command;
}

namespace fenno {

// Posts `body` as a new comment and returns the comment's id.
Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t issue,
                            const std::string& body, const std::string& token);

void addCommentCommand(cli::Command& root);

}  // namespace fenno
