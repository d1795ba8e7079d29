#pragma once

// `fenno issue view [repo] <issue>`.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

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

struct issueComment {
  int64_t ID = 0;
  std::string Body;
  std::string UserLogin;  // user.login
  Time CreatedAt;
};

Result<issueResponse> decodeIssue(const Json& j);
Result<issueComment> decodeIssueComment(const Json& j);

Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token);
// The first page (at most 50) of the issue's comments.
Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token);

// "\n---\n**@login** · 2006-01-02 15:04\n\nbody\n"
std::string formatCommentBlock(const std::string& login, const Time& created, const std::string& body);

void addIssueCommands(cli::Command& root);

}  // namespace fenno
