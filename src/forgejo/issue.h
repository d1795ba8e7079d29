#pragma once

// `fenno issue view [repo] <issue>`.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "forgejo/comment.h"

namespace cli {
class Command;
}

namespace fenno {

struct issueResponse {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  std::string UserLogin;  // user.login
  Time CreatedAt;
  std::string HTMLURL;
};

Result<issueResponse> decodeIssue(const Json& j, std::string_view path = {});
// The record as `--format json` prints it.
Json issueJson(const issueResponse& issue);

Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token);
// The issue's comments, at most `limit`: the first page (50) as always,
// further pages only when the limit asks for them.
Result<pagedList<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                 int64_t number, const std::string& token, int64_t limit);

void addIssueCommands(cli::Command& root);

}  // namespace fenno
