#include "forgejo/issue.h"

#include <memory>
#include <fmt/format.h>

#include "base/defaults.h"
#include "base/http_client.h"
#include "base/log.h"
#include "cli/command.h"
#include "forgejo/dates.h"
#include "forgejo/decode.h"
#include "forgejo/input.h"
#include "forgejo/request.h"
#include "shell/credentials.h"

namespace fenno {

Result<issueResponse> decodeIssue(const Json& j) {
  if (auto err = expectJsonObject(j, "issueResponse")) return err;
  issueResponse r;
  if (auto err = jsonGet(j, "number", r.Number)) return err;
  if (auto err = jsonGet(j, "title", r.Title)) return err;
  if (auto err = jsonGet(j, "state", r.State)) return err;
  if (auto err = jsonGet(j, "body", r.Body)) return err;
  if (auto err = jsonGetNestedString(j, "user", "login", r.UserLogin)) return err;
  if (auto err = jsonGetTime(j, "created_at", r.CreatedAt)) return err;
  if (auto err = jsonGet(j, "html_url", r.HTMLURL)) return err;
  return r;
}

Result<issueComment> decodeIssueComment(const Json& j) {
  if (auto err = expectJsonObject(j, "issueComment")) return err;
  issueComment c;
  if (auto err = jsonGet(j, "id", c.ID)) return err;
  if (auto err = jsonGet(j, "body", c.Body)) return err;
  if (auto err = jsonGetNestedString(j, "user", "login", c.UserLogin)) return err;
  if (auto err = jsonGetTime(j, "created_at", c.CreatedAt)) return err;
  return c;
}

namespace {

// GET with no time limit; a status of 300 or more is "Forgejo returned ...".
Result<Json> issueAPIGet(const std::string& url, const std::string& token) {
  auto req = newGetRequest(url, token);
  if (!req.ok()) return req.error();
  auto resp = sharedHttpClient().send(*req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) return forgejoStatusError(resp->status, resp->body);
  auto j = jsonParse(resp->body);
  if (!j.ok()) return wrapError("parsing response: ", j.error());
  return std::move(*j);
}

}  // namespace

Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token) {
  auto j = issueAPIGet(fmt::format("https://{}/api/v1/repos/{}/issues/{}", host, repo, number), token);
  if (!j.ok()) return j.error();
  auto issue = decodeIssue(*j);
  if (!issue.ok()) return wrapError("parsing response: ", issue.error());
  return issue;
}

Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token) {
  auto j =
      issueAPIGet(fmt::format("https://{}/api/v1/repos/{}/issues/{}/comments?limit=50", host, repo, number), token);
  if (!j.ok()) return j.error();
  auto comments = decodeJsonArray<issueComment>(*j, "issueComment", decodeIssueComment);
  if (!comments.ok()) return wrapError("parsing response: ", comments.error());
  return comments;
}

std::string formatCommentBlock(const std::string& login, const Time& created, const std::string& body) {
  return fmt::format("\n---\n**@{}** \u00b7 {}\n\n{}\n", login, formatDayMinute(created), body);
}

namespace {

struct issueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
};

Error runIssueView(const issueViewOptions& opts, const std::vector<std::string>& args) {
  auto target = resolveIssueTarget(args, opts.repo);
  if (!target.ok()) return target.error();
  auto token = resolveToken(opts.host);
  if (!token.ok()) return token.error();
  auto issue = getIssue(opts.host, target->repo, target->number, *token);
  if (!issue.ok()) return issue.error();

  stdoutWrite(fmt::format("# #{} {} ({})\n\n@{} \u00b7 {} \u00b7 {}\n\n{}\n", issue->Number, issue->Title,
                          issue->State, issue->UserLogin, formatDay(issue->CreatedAt), issue->HTMLURL,
                          issue->Body.empty() ? "_(no body)_" : issue->Body));
  if (!opts.comments) return {};

  auto comments = getIssueComments(opts.host, target->repo, target->number, *token);
  if (!comments.ok()) return wrapError("fetching comments: ", comments.error());
  std::string out;
  for (const auto& c : *comments) out += formatCommentBlock(c.UserLogin, c.CreatedAt, c.Body);
  stdoutWrite(out);
  return {};
}

}  // namespace

void addIssueCommands(cli::Command& root) {
  auto& group = root.add("issue", "Manage Forgejo issues");
  auto& view = group.add("view [repo] <issue>", "View a Forgejo issue with its full body");
  view.longHelp =
      "Fetch and display a Forgejo issue including its body text.\n\n"
      "If repo is omitted it is inferred from the current git remote.\n\n"
      "Examples:\n"
      "  fenno issue view 112\n"
      "  fenno issue view pelmark/fenno 112\n"
      "  fenno issue view 112 --comments";
  view.args = cli::ArgRule::between(1, 2);
  auto opts = std::make_shared<issueViewOptions>();
  view.flagString("host", &opts->host, defaultForgejoHost(), "Forgejo hostname");
  view.flagString("repo", &opts->repo, "", "repo in owner/name form (default: inferred from git remote)");
  view.flagBool("comments", &opts->comments, false, "also print comments");
  view.run = [opts](cli::Invocation& inv) { return runIssueView(*opts, inv.args); };
}

}  // namespace fenno
