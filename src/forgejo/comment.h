#pragma once

// `fenno comment [repo] <issue>`: post one comment on an issue or PR.

#include <cstdint>
#include <string>

#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "forgejo/pages.h"

namespace cli {
class Command;
}

namespace fenno {

// One comment of an issue or a pull request, as the comments list serves it.
struct issueComment {
  int64_t ID = 0;
  std::string Body;
  std::string UserLogin;  // user.login
  Time CreatedAt;
};

Result<issueComment> decodeIssueComment(const Json& j, std::string_view path = {});
// The record as `--format json` prints it: the API's names, whole values.
Json issueCommentJson(const issueComment& c);
Json issueCommentsJson(const std::vector<issueComment>& comments);

// "\n---\n**@login** · 2006-01-02 15:04\n\nbody\n" per comment, then the
// "(N more; use --comments-limit)" line when some were left out.
std::string formatCommentBlocks(const pagedList<issueComment>& comments);

// "repos/<repo>/issues/<n>/comments": one answer with every comment, since
// Forgejo pages this list not at all (its only parameters are since/before).
std::string commentsPath(const std::string& repo, int64_t number);
// Help text of --comments-limit.
inline constexpr const char* commentsLimitHelp = "print at most this many comments";

// Posts `body` as a new comment and returns the comment's id.
Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t issue,
                            const std::string& body, const std::string& token);

void addCommentCommand(cli::Command& root);

}  // namespace fenno
