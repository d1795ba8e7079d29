#pragma once

// The `pr` commands: create, list, view and merge pull requests under the
// slot's own identity.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "forgejo/comment.h"

namespace cli {
class Command;
}

namespace fenno {

struct pullRequest {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  std::string HTMLURL;
  std::string UserLogin;  // user.login
  std::string HeadRef;    // head.ref
  std::string BaseRef;    // base.ref
  Time CreatedAt;
};

// A pull request's comments are its issue's comments.
using pullRequestComment = issueComment;

Result<pullRequest> decodePullRequest(const Json& j, std::string_view path = {});
// The record as `--format json` prints it.
Json pullRequestJson(const pullRequest& pr);

void addPrCommands(cli::Command& root);

}  // namespace fenno
