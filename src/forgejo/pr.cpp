#include "forgejo/pr.h"

#include <memory>
#include <vector>
#include <fmt/format.h>

#include "base/defaults.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/command.h"
#include "forgejo/decode.h"
#include "forgejo/input.h"
#include "forgejo/issue.h"
#include "forgejo/remote.h"
#include "forgejo/request.h"
#include "forgejo/tables.h"
#include "shell/credentials.h"

namespace fenno {

Result<pullRequest> decodePullRequest(const Json& j) {
  if (auto err = expectJsonObject(j, "pullRequest")) return err;
  pullRequest p;
  if (auto err = jsonGet(j, "number", p.Number)) return err;
  if (auto err = jsonGet(j, "title", p.Title)) return err;
  if (auto err = jsonGet(j, "state", p.State)) return err;
  if (auto err = jsonGet(j, "body", p.Body)) return err;
  if (auto err = jsonGet(j, "html_url", p.HTMLURL)) return err;
  if (auto err = jsonGetNestedString(j, "user", "login", p.UserLogin)) return err;
  if (auto err = jsonGetNestedString(j, "head", "ref", p.HeadRef)) return err;
  if (auto err = jsonGetNestedString(j, "base", "ref", p.BaseRef)) return err;
  if (auto err = jsonGetTime(j, "created_at", p.CreatedAt)) return err;
  return p;
}

Result<pullRequestComment> decodePullRequestComment(const Json& j) {
  if (auto err = expectJsonObject(j, "pullRequestComment")) return err;
  pullRequestComment c;
  if (auto err = jsonGet(j, "id", c.ID)) return err;
  if (auto err = jsonGet(j, "body", c.Body)) return err;
  if (auto err = jsonGetNestedString(j, "user", "login", c.UserLogin)) return err;
  if (auto err = jsonGetTime(j, "created_at", c.CreatedAt)) return err;
  return c;
}

namespace {

// Flags of the group, inherited by every subcommand.
struct prGroupOptions {
  std::string host;
  std::string repo;
};

struct prCreateOptions {
  std::string title;
  std::string body;
  std::string bodyFile;
  bool fromStdin = false;
  std::string base;
  std::string head;
};

// Repository (given or inferred) and the slot-aware token, in that order.
struct prSession {
  std::string baseURL;
  std::string repo;
  std::string token;
};

Result<prSession> openPrSession(const prGroupOptions& g) {
  auto repo = repoOrInferred(g.repo);
  if (!repo.ok()) return repo.error();
  auto token = resolveForgejoToken(g.host);
  if (!token.ok()) return token.error();
  return prSession{"https://" + g.host, std::move(*repo), std::move(*token)};
}

Result<int64_t> parsePrNumber(const std::string& arg) {
  const auto n = parseDecimalInt(arg);
  if (!n || *n < 1) return makeError("PR number must be a positive integer, got " + quote(arg));
  return *n;
}

Result<pullRequest> parsePullRequestBody(const std::string& body) {
  auto j = jsonParse(body);
  if (!j.ok()) return wrapError("parsing response: ", j.error());
  auto pr = decodePullRequest(*j);
  if (!pr.ok()) return wrapError("parsing response: ", pr.error());
  return pr;
}

Error runPrCreate(const prGroupOptions& g, const prCreateOptions& o) {
  auto s = openPrSession(g);
  if (!s.ok()) return s.error();

  std::string head = o.head;
  if (head.empty()) {
    auto branch = currentGitBranch();
    if (!branch.ok()) return wrapError("--head not set and could not determine current branch: ", branch.error());
    head = std::move(*branch);
  }

  std::string body = o.body;
  if (o.fromStdin) {
    auto in = readAllStdin();
    if (!in.ok()) return wrapError("reading stdin: ", in.error());
    body = std::move(*in);
  } else if (!o.bodyFile.empty()) {
    auto file = readWholeFile(o.bodyFile);
    if (!file.ok()) return wrapError("reading " + o.bodyFile + ": ", file.error());
    body = std::move(*file);
  }

  Json payload = Json::object();
  payload["title"] = o.title;
  payload["body"] = body;
  payload["head"] = head;
  payload["base"] = o.base;
  auto resp = forgejoPost(s->baseURL, fmt::format("repos/{}/pulls", s->repo), s->token, jsonEncode(payload));
  if (!resp.ok()) return resp.error();
  if (resp->status != 201) {
    return makeError(fmt::format("create PR: HTTP {}: {}", resp->status, trimSpace(resp->body)));
  }
  auto pr = parsePullRequestBody(resp->body);
  if (!pr.ok()) return pr.error();
  stdoutWrite(fmt::format("#{} {}\n{}\n", pr->Number, pr->Title, pr->HTMLURL));
  return {};
}

Error runPrList(const prGroupOptions& g, const std::string& state) {
  auto s = openPrSession(g);
  if (!s.ok()) return s.error();
  auto body = forgejoGet(s->baseURL, fmt::format("repos/{}/pulls?state={}&limit=20", s->repo, state), s->token);
  if (!body.ok()) return body.error();
  auto j = jsonParse(*body);
  if (!j.ok()) return wrapError("parsing response: ", j.error());
  auto prs = decodeJsonArray<pullRequest>(*j, "pullRequest", decodePullRequest);
  if (!prs.ok()) return wrapError("parsing response: ", prs.error());
  if (prs->empty()) {
    stdoutWrite("No pull requests found.\n");
    return {};
  }
  stdoutWrite(formatPullRequestTable(*prs));
  return {};
}

Error runPrView(const prGroupOptions& g, const std::string& arg, bool withComments) {
  auto number = parsePrNumber(arg);
  if (!number.ok()) return number.error();
  auto s = openPrSession(g);
  if (!s.ok()) return s.error();
  auto body = forgejoGet(s->baseURL, fmt::format("repos/{}/pulls/{}", s->repo, *number), s->token);
  if (!body.ok()) return body.error();
  auto pr = parsePullRequestBody(*body);
  if (!pr.ok()) return pr.error();
  stdoutWrite(fmt::format("# #{} {} ({})\n\n@{} \u00b7 {} \u2192 {} \u00b7 {}\n\n{}\n", pr->Number, pr->Title,
                          pr->State, pr->UserLogin, pr->HeadRef, pr->BaseRef, pr->HTMLURL,
                          pr->Body.empty() ? "_(no body)_" : pr->Body));
  if (!withComments) return {};

  auto raw = forgejoGet(s->baseURL, fmt::format("repos/{}/issues/{}/comments?limit=50", s->repo, *number), s->token);
  if (!raw.ok()) return wrapError("fetching comments: ", raw.error());
  auto j = jsonParse(*raw);
  if (!j.ok()) return wrapError("parsing comments: ", j.error());
  auto comments = decodeJsonArray<pullRequestComment>(*j, "pullRequestComment", decodePullRequestComment);
  if (!comments.ok()) return wrapError("parsing comments: ", comments.error());
  std::string out;
  for (const auto& c : *comments) out += formatCommentBlock(c.UserLogin, c.CreatedAt, c.Body);
  stdoutWrite(out);
  return {};
}

Error runPrMerge(const prGroupOptions& g, const std::string& arg, const std::string& style) {
  auto number = parsePrNumber(arg);
  if (!number.ok()) return number.error();
  auto s = openPrSession(g);
  if (!s.ok()) return s.error();
  Json payload = Json::object();
  payload["Do"] = style;
  auto resp =
      forgejoPost(s->baseURL, fmt::format("repos/{}/pulls/{}/merge", s->repo, *number), s->token, jsonEncode(payload));
  if (!resp.ok()) return resp.error();
  if (resp->status != 200 && resp->status != 204) {
    return makeError(fmt::format("merge PR #{}: HTTP {}: {}", *number, resp->status, trimSpace(resp->body)));
  }
  stdoutWrite(fmt::format("PR #{} merged.\n", *number));
  return {};
}

}  // namespace

void addPrCommands(cli::Command& root) {
  auto& group = root.add("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  auto g = std::make_shared<prGroupOptions>();
  group.persistentString("host", &g->host, defaultForgejoHost(), "Forgejo hostname");
  group.persistentString("repo", &g->repo, "", "repo in owner/name form (default: inferred from git remote)");

  auto& create = group.add("create", "Create a pull request");
  create.longHelp =
      "Create a pull request on Forgejo.\n\n"
      "The token is found automatically: $FORGEJO_TOKEN first, then the current slot's entry in the\n"
      "credentials file, then the tea configuration, so per-slot identities work without extra flags.\n\n"
      "Examples:\n"
      "  fenno pr create --title \"feat: my change\" --body \"See description.\" --head feat/my-branch\n"
      "  fenno pr create --title \"feat: my change\" --head feat/my-branch --stdin < body.md";
  auto c = std::make_shared<prCreateOptions>();
  create.flagString("title", &c->title, "", "PR title (required)");
  create.flagString("body", &c->body, "", "PR body text");
  create.flagString("body-file", &c->bodyFile, "", "read PR body from file");
  create.flagBool("stdin", &c->fromStdin, false, "read PR body from stdin");
  create.flagString("base", &c->base, "main", "base branch");
  create.flagString("head", &c->head, "", "head branch (default: current branch)");
  create.markRequired("title");
  create.run = [g, c](cli::Invocation&) { return runPrCreate(*g, *c); };

  auto& list = group.add("list", "List pull requests");
  list.aliases = {"ls"};
  auto state = std::make_shared<std::string>();
  list.flagString("state", state.get(), "open", "filter by state: open, closed, all");
  list.run = [g, state](cli::Invocation&) { return runPrList(*g, *state); };

  auto& view = group.add("view <number>", "View a pull request");
  view.args = cli::ArgRule::exactly(1);
  auto comments = std::make_shared<bool>(false);
  view.flagBool("comments", comments.get(), false, "also print comments");
  view.run = [g, comments](cli::Invocation& inv) { return runPrView(*g, inv.args[0], *comments); };

  auto& merge = group.add("merge <number>", "Merge a pull request");
  merge.args = cli::ArgRule::exactly(1);
  auto style = std::make_shared<std::string>();
  merge.flagString("style", style.get(), "squash", "merge style: merge, squash, rebase");
  merge.run = [g, style](cli::Invocation& inv) { return runPrMerge(*g, inv.args[0], *style); };
}

}  // namespace fenno
