/*
 * Fetches one issue over the Forgejo API and prints it as text or JSON, optionally with its
 * comments. Flags and arguments are checked, and the repository and token resolved, before the
 * issue is requested. Both requests go through one GET helper on the shared client, and their
 * bodies are decoded into plain records that the printing code reads. Text is written in two steps
 * and JSON in one, so a failed comment request leaves different output behind.
 */
#include "forgejo/issue.h"

#include <fmt/format.h>
#include <memory>

#include "settings/defaults.h"
#include "net/http_client.h"
#include "base/log.h"
#include "cli/command.h"
#include "forgejo/dates.h"
#include "forgejo/decode.h"
#include "forgejo/input.h"
#include "forgejo/pages.h"
#include "forgejo/request.h"
#include "shell/credentials.h"
#include "shell/output.h"

namespace fenno {

// Fills the record field by field and stops at the first error, so a partly read issue never
// reaches the caller. `path` is handed to each read so that an error can name its place in a
// larger document.
Result<issueResponse> decodeIssue(const Json& j, std::string_view path) {
  if (auto err = jsonExpectObject(j, path)) return err;
  issueResponse r;
  if (auto err = jsonGet(j, "number", r.Number, path)) return err;
  if (auto err = jsonGet(j, "title", r.Title, path)) return err;
  if (auto err = jsonGet(j, "state", r.State, path)) return err;
  if (auto err = jsonGet(j, "body", r.Body, path)) return err;
  if (auto err = jsonGetNestedString(j, "user", "login", r.UserLogin, path)) return err;
  if (auto err = jsonGetTime(j, "created_at", r.CreatedAt, path)) return err;
  if (auto err = jsonGet(j, "html_url", r.HTMLURL, path)) return err;
  return r;
}

Json issueJson(const issueResponse& issue) {
  Json j = Json::object();
  j["number"] = issue.Number;
  j["title"] = issue.Title;
  j["state"] = issue.State;
  j["body"] = issue.Body;
  // Puts the login back under `user`, undoing the flattening done by decodeIssue, so the output
  // keeps the API's shape.
  j["user"] = Json{{"login", issue.UserLogin}};
  j["created_at"] = jsonTime(issue.CreatedAt);
  j["html_url"] = issue.HTMLURL;
  return j;
}

namespace {

// GET with no time limit; a status of 300 or more is "Forgejo returned ...".
Result<HttpResponse> issueAPIGet(const std::string& url, const std::string& token) {
  return sendForgejoRequest(sharedHttpClient(), newGetRequest(url, token));
}

// Passes request errors on as they are and prefixes only malformed JSON, so the two can be told
// apart.
Result<Json> issueAPIGetJson(const std::string& url, const std::string& token) {
  auto resp = issueAPIGet(url, token);
  if (!resp.ok()) return resp.error();
  auto j = jsonParse(resp->body);
  if (!j.ok()) return wrapError("parsing response: ", j.error());
  return std::move(*j);
}

}  // namespace

Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token) {
  auto j = issueAPIGetJson(fmt::format("https://{}/api/v1/repos/{}/issues/{}", host, repo, number), token);
  // This error already has its context, so it gets no second prefix; only the decoding error below
  // still needs one.
  if (!j.ok()) return j.error();
  auto issue = decodeIssue(*j);
  if (!issue.ok()) return wrapError("parsing response: ", issue.error());
  return issue;
}

Result<pagedList<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                 int64_t number, const std::string& token, int64_t limit) {
  auto resp = issueAPIGet(forgejoAPIURL(host, commentsPath(repo, number)), token);
  if (!resp.ok()) return resp.error();
  auto all = decodeListPage<issueComment>(*resp, decodeIssueComment, "parsing response: ");
  if (!all.ok()) return all.error();
  // The limit plays no part in the request and only cuts the decoded list. With 70 comments and a
  // limit of 50, 50 items are kept and `more` is 20.
  return firstItems(std::move(*all), limit);
}

namespace {

struct issueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
  int commentsLimit = 50;
  std::string format;
};

Error runIssueView(const issueViewOptions& opts, const std::vector<std::string>& args) {
  if (auto err = checkHostFlag(opts.host)) return err;
  // Must pass before the limit reaches firstItems, where a negative value would be cast to a huge
  // size for the resize.
  if (auto err = checkCountFlag("--comments-limit", opts.commentsLimit)) return err;
  auto target = resolveIssueTarget(args, opts.repo);
  if (!target.ok()) return target.error();
  auto token = resolveToken(opts.host);
  if (!token.ok()) return token.error();
  auto issue = getIssue(opts.host, target->repo, target->number, *token);
  if (!issue.ok()) return issue.error();

  if (wantsJson(opts.format)) {
    // One object, printed whole once everything has arrived.
    Json out = issueJson(*issue);
    if (opts.comments) {
      auto comments = getIssueComments(opts.host, target->repo, target->number, *token, opts.commentsLimit);
      if (!comments.ok()) return wrapError("fetching comments: ", comments.error());
      // JSON carries just the kept items; the count of those left out appears only in the text
      // form below.
      out["comments"] = issueCommentsJson(comments->items);
    }
    printJson(out);
    return {};
  }

  // Written before the comments are requested, so the issue stays visible even when that request
  // fails. The placeholder for an empty body belongs to the text form; JSON keeps the empty
  // string.
  stdoutWrite(fmt::format("# #{} {} ({})\n\n@{} \u00b7 {} \u00b7 {}\n\n{}\n", issue->Number, issue->Title,
                          issue->State, issue->UserLogin, formatDay(issue->CreatedAt), issue->HTMLURL,
                          issue->Body.empty() ? "_(no body)_" : issue->Body));
  if (!opts.comments) return {};

  auto comments = getIssueComments(opts.host, target->repo, target->number, *token, opts.commentsLimit);
  if (!comments.ok()) return wrapError("fetching comments: ", comments.error());
  stdoutWrite(formatCommentBlocks(*comments));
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
      "  fenno issue view 112 --comments\n\n"
      "With --format json it prints one JSON object with the keys number, title,\n"
      "state, body, user (an object with login), created_at (RFC 3339) and\n"
      "html_url; with --comments also comments, an array of objects with id,\n"
      "body, user (with login) and created_at.";
  view.args = cli::ArgRule::between(1, 2);
  // The flags are given raw pointers into this object, and the lambda's copy of the shared pointer
  // keeps it alive after this function returns.
  auto opts = std::make_shared<issueViewOptions>();
  view.flagString("host", &opts->host, defaultForgejoHost(), "Forgejo hostname");
  view.flagString("repo", &opts->repo, "", "repo in owner/name form (default: inferred from git remote)");
  view.flagBool("comments", &opts->comments, false, "also print comments");
  view.flagInt("comments-limit", &opts->commentsLimit, 50, commentsLimitHelp);
  view.flagString("format", &opts->format, "table", formatFlagHelp);
  view.flagValues("format", {"table", "json"});
  view.run = [opts](cli::Invocation& inv) { return runIssueView(*opts, inv.args); };
}

}  // namespace fenno
