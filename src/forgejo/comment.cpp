#include "forgejo/comment.h"

#include <fmt/format.h>
#include <memory>

#include "settings/defaults.h"
#include "os/files.h"
#include "net/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "cli/command.h"
#include "forgejo/dates.h"
#include "forgejo/decode.h"
#include "forgejo/input.h"
#include "forgejo/request.h"
#include "shell/credentials.h"
#include "shell/output.h"

namespace fenno {

// `path` is handed to each getter so that an error can name the member within a larger answer. The
// nested user.login is flattened into UserLogin.
Result<issueComment> decodeIssueComment(const Json& j, std::string_view path) {
  if (auto err = jsonExpectObject(j, path)) return err;
  issueComment c;
  if (auto err = jsonGet(j, "id", c.ID, path)) return err;
  if (auto err = jsonGet(j, "body", c.Body, path)) return err;
  if (auto err = jsonGetNestedString(j, "user", "login", c.UserLogin, path)) return err;
  if (auto err = jsonGetTime(j, "created_at", c.CreatedAt, path)) return err;
  return c;
}

// Mirrors decodeIssueComment: the flattened login goes back into a `user` object, so the output
// keeps the API's shape.
Json issueCommentJson(const issueComment& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["body"] = c.Body;
  j["user"] = Json{{"login", c.UserLogin}};
  j["created_at"] = jsonTime(c.CreatedAt);
  return j;
}

Json issueCommentsJson(const std::vector<issueComment>& comments) {
  Json list = Json::array();
  for (const auto& c : comments) list.push_back(issueCommentJson(c));
  return list;
}

std::string formatCommentBlocks(const pagedList<issueComment>& comments) {
  std::string out;
  for (const auto& c : comments.items) {
    out += fmt::format("\n---\n**@{}** \u00b7 {}\n\n{}\n", c.UserLogin, formatDayMinute(c.CreatedAt), c.Body);
  }
  // The blocks begin and end with a newline, so the one added here leaves a blank line before the
  // notice.
  const auto more = moreLine(comments.more, "--comments-limit");
  if (!more.empty()) out += "\n" + more;
  return out;
}

std::string commentsPath(const std::string& repo, int64_t number) {
  return fmt::format("repos/{}/issues/{}/comments", repo, number);
}

Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t issue,
                            const std::string& body, const std::string& token) {
  const auto url = fmt::format("https://{}/api/v1/repos/{}/issues/{}/comments", host, repo, issue);
  Json payload = Json::object();
  payload["body"] = body;
  // The result of building the request goes in without a check here; a failure is looked for once,
  // in `resp`.
  auto resp = sendForgejoRequest(sharedHttpClient(), newPostRequest(url, token, jsonEncode(payload)));
  if (!resp.ok()) return resp.error();

  // From here on the server has already accepted the comment, so an error means its id could not
  // be read, not that nothing was posted. Repeating the call could post it twice.
  auto parsed = jsonParse(resp->body);
  if (!parsed.ok()) return wrapError("parsing response: ", parsed.error());
  int64_t id = 0;
  if (auto err = jsonGet(*parsed, "id", id)) return wrapError("parsing response: ", err);
  return id;
}

namespace {

struct commentOptions {
  std::string host;
  std::string repo;
  std::string body;
  bool fromStdin = false;
};

// Input is checked in full before the token is resolved, so a bad target or an empty body fails
// without a credential lookup or a request.
Error runComment(const commentOptions& opts, const std::vector<std::string>& args) {
  if (auto err = checkHostFlag(opts.host)) return err;
  auto target = resolveIssueTarget(args, opts.repo);
  if (!target.ok()) return target.error();

  std::string body = opts.body;
  if (opts.fromStdin) {
    // Tested before standard input is read, so the conflict is reported without waiting for input.
    // A flag counts as given when its text is not empty, so an empty --body together with --stdin
    // is accepted.
    if (!opts.body.empty()) return makeError("--body and --stdin are mutually exclusive");
    auto in = readAllStdin();
    if (!in.ok()) return wrapError("reading stdin: ", in.error());
    body = std::move(*in);
  }
  if (body.empty()) return makeError("comment body is empty; use --body or --stdin");

  auto token = resolveToken(opts.host);
  if (!token.ok()) return token.error();
  auto id = postComment(opts.host, target->repo, target->number, body, *token);
  if (!id.ok()) return id.error();
  stdoutWrite(std::to_string(*id) + "\n");
  return {};
}

}  // namespace

void addCommentCommand(cli::Command& root) {
  auto& cmd = root.add("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR");
  cmd.longHelp =
      "Post a comment on a Forgejo issue or PR.\n\n"
      "If repo is omitted it is inferred from the current git remote.\n"
      "Body is provided via --body or --stdin (for multiline content).\n\n"
      "Examples:\n"
      "  fenno comment 123 --body \"short note\"\n"
      "  fenno comment pelmark/fenno 123 --body \"short note\"\n"
      "  cat comment.md | fenno comment 123 --stdin\n"
      "  fenno comment 123 --stdin <<'EOF'\n"
      "  Multiline body here.\n"
      "  EOF";
  // One argument is the issue number; with two, the first is the repository and wins over --repo,
  // as resolveIssueTarget reads them.
  cmd.args = cli::ArgRule::between(1, 2);
  auto opts = std::make_shared<commentOptions>();
  cmd.flagString("host", &opts->host, defaultForgejoHost(), "Forgejo hostname");
  cmd.flagString("repo", &opts->repo, "", "repo in owner/name form (default: inferred from git remote)");
  cmd.flagString("body", &opts->body, "", "comment body text");
  cmd.flagBool("stdin", &opts->fromStdin, false, "read comment body from stdin");
  cmd.run = [opts](cli::Invocation& inv) { return runComment(*opts, inv.args); };
}

}  // namespace fenno
