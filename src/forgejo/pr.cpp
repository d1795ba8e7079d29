/*
 * Creates, lists, views and merges pull requests through the Forgejo API, with one run function
 * per subcommand. Each run function opens a session holding the base URL, repository and token,
 * sends its requests, and prints the decoded records or a short confirmation. Host and repository
 * are group flags shared by the four subcommands, while the other options belong to one subcommand
 * each. Comments are read from the issue endpoint with the decoder and formatter that issues use.
 * A failing step ends the command at once and its error is returned to the caller.
 */
#include "forgejo/pr.h"

#include <fmt/format.h>
#include <memory>
#include <vector>

#include "settings/defaults.h"
#include "os/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/command.h"
#include "forgejo/decode.h"
#include "forgejo/input.h"
#include "forgejo/issue.h"
#include "forgejo/pages.h"
#include "forgejo/remote.h"
#include "forgejo/request.h"
#include "forgejo/tables.h"
#include "shell/credentials.h"
#include "shell/output.h"

namespace fenno {

// Stops at the first field that does not decode. It reads single answers and also serves as the
// item decoder for lists, where `path` tells which element was at fault.
Result<pullRequest> decodePullRequest(const Json& j, std::string_view path) {
  if (auto err = jsonExpectObject(j, path)) return err;
  pullRequest p;
  if (auto err = jsonGet(j, "number", p.Number, path)) return err;
  if (auto err = jsonGet(j, "title", p.Title, path)) return err;
  if (auto err = jsonGet(j, "state", p.State, path)) return err;
  if (auto err = jsonGet(j, "body", p.Body, path)) return err;
  if (auto err = jsonGet(j, "html_url", p.HTMLURL, path)) return err;
  if (auto err = jsonGetNestedString(j, "user", "login", p.UserLogin, path)) return err;
  if (auto err = jsonGetNestedString(j, "head", "ref", p.HeadRef, path)) return err;
  if (auto err = jsonGetNestedString(j, "base", "ref", p.BaseRef, path)) return err;
  if (auto err = jsonGetTime(j, "created_at", p.CreatedAt, path)) return err;
  return p;
}

// Rebuilds the nested `user`, `head` and `base` objects that decoding flattened. List and view
// both use it, so their JSON has the same keys.
Json pullRequestJson(const pullRequest& pr) {
  Json j = Json::object();
  j["number"] = pr.Number;
  j["title"] = pr.Title;
  j["state"] = pr.State;
  j["body"] = pr.Body;
  j["html_url"] = pr.HTMLURL;
  j["user"] = Json{{"login", pr.UserLogin}};
  j["head"] = Json{{"ref", pr.HeadRef}};
  j["base"] = Json{{"ref", pr.BaseRef}};
  j["created_at"] = jsonTime(pr.CreatedAt);
  return j;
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

struct prListOptions {
  std::string state;
  int limit = 20;
  std::string format;
};

struct prViewOptions {
  bool comments = false;
  int commentsLimit = 50;
  std::string format;
};

// The pull-request list answers 20 to a page.
constexpr std::size_t prListPageSize = 20;

// Repository (given or inferred) and the slot-aware token, in that order.
struct prSession {
  std::string baseURL;
  std::string repo;
  std::string token;
};

// The repository is settled before the token, so a run without --repo outside a working copy
// reports the repository problem first. The group options are only read; an inferred repository is
// stored in the session, not written back to them.
Result<prSession> openPrSession(const prGroupOptions& g) {
  if (auto err = checkHostFlag(g.host)) return err;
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

// Shared by create and view, which both receive a single pull request object. Malformed JSON and a
// member of the wrong type get the same prefix.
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

  // A given --head skips the git call, so with --repo also set the command needs no working copy.
  std::string head = o.head;
  if (head.empty()) {
    auto branch = currentGitBranch();
    if (!branch.ok())
      return wrapError("--head not set and could not determine current branch: ", branch.error());
    head = std::move(*branch);
  }

  std::string body = o.body;
  // Standard input wins over a file, and a file over --body. The chosen source replaces the text
  // even when it turns out empty; there is no fallback to the next one.
  if (o.fromStdin) {
    auto in = readAllStdin();
    if (!in.ok()) return wrapError("reading stdin: ", in.error());
    body = std::move(*in);
  } else if (!o.bodyFile.empty()) {
    auto file = readWholeFile(o.bodyFile);
    if (!file.ok()) return wrapError("reading " + o.bodyFile + ": ", file.error());
    body = std::move(*file);
  }

  // Building the payload as Json leaves the escaping of quotes and newlines in the title and body
  // to the encoder.
  Json payload = Json::object();
  payload["title"] = o.title;
  payload["body"] = body;
  payload["head"] = head;
  payload["base"] = o.base;
  auto resp = forgejoPost(s->baseURL, fmt::format("repos/{}/pulls", s->repo), s->token, jsonEncode(payload));
  if (!resp.ok()) return resp.error();
  // An answer that arrived is not yet a success: only 201 counts, and another status is reported
  // together with the server's trimmed body.
  if (resp->status != 201) {
    return makeError(fmt::format("create PR: HTTP {}: {}", resp->status, trimSpace(resp->body)));
  }
  // The server has already answered 201 here, so an error from this point on concerns reading the
  // answer, not the creation itself.
  auto pr = parsePullRequestBody(resp->body);
  if (!pr.ok()) return pr.error();
  stdoutWrite(fmt::format("#{} {}\n{}\n", pr->Number, pr->Title, pr->HTMLURL));
  return {};
}

Error runPrList(const prGroupOptions& g, const prListOptions& o) {
  // Checked before the session is opened, so a bad limit fails without running git or looking up a
  // token.
  if (auto err = checkCountFlag("--limit", o.limit)) return err;
  auto s = openPrSession(g);
  if (!s.ok()) return s.error();
  // The limit in this query is the fixed page size, not the user's --limit. It has to match the
  // size passed to collectPages, which, when the server sends no total, takes a page of another
  // length for the last one.
  const auto first = fmt::format("repos/{}/pulls?state={}&limit={}", s->repo, o.state, prListPageSize);
  // With --limit 30 and a reported total of 45, pages 1 and 2 bring 40 items, the list is cut to
  // 30 and `more` becomes 15. With --limit 50 a third page brings the remaining 5, the total is
  // reached and fetching ends.
  auto prs =
      collectPages<pullRequest>(o.limit, prListPageSize, [&](int page) -> Result<listPage<pullRequest>> {
        auto resp = forgejoGetResponse(s->baseURL, pagePath(first, page), s->token);
        if (!resp.ok()) return resp.error();
        return decodeListPage<pullRequest>(*resp, decodePullRequest, "parsing response: ");
      });
  if (!prs.ok()) return prs.error();
  // Comes before the check for an empty list, so that JSON output without matches is an empty
  // array and not the sentence below.
  if (wantsJson(o.format)) {
    Json list = Json::array();
    for (const auto& pr : prs->items) list.push_back(pullRequestJson(pr));
    printJson(list);
    return {};
  }
  if (prs->items.empty()) {
    stdoutWrite("No pull requests found.\n");
    return {};
  }
  // moreLine gives an empty string when nothing was left out, so it can be appended without a
  // condition.
  stdoutWrite(formatPullRequestTable(prs->items) + moreLine(prs->more, "--limit"));
  return {};
}

// The pull request's comments, at most `limit`, on the 15-second client.
Result<pagedList<pullRequestComment>> getPrComments(const prSession& s, int64_t number, int64_t limit) {
  // Forgejo numbers pull requests and issues in one sequence, so the pull request's number can be
  // used in the issue path as it is.
  auto resp = forgejoGetResponse(s.baseURL, commentsPath(s.repo, number), s.token);
  if (!resp.ok()) return wrapError("fetching comments: ", resp.error());
  // This step and the request above each add their own context, which is why runPrView returns
  // these errors without wrapping them again.
  auto all = decodeListPage<pullRequestComment>(*resp, decodeIssueComment, "parsing comments: ");
  if (!all.ok()) return all.error();
  return firstItems(std::move(*all), limit);
}

Error runPrView(const prGroupOptions& g, const std::string& arg, const prViewOptions& o) {
  // The argument is parsed before the session is opened, so a mistyped number is reported without
  // touching git, the token or the network.
  auto number = parsePrNumber(arg);
  if (!number.ok()) return number.error();
  if (auto err = checkCountFlag("--comments-limit", o.commentsLimit)) return err;
  auto s = openPrSession(g);
  if (!s.ok()) return s.error();
  auto body = forgejoGet(s->baseURL, fmt::format("repos/{}/pulls/{}", s->repo, *number), s->token);
  if (!body.ok()) return body.error();
  auto pr = parsePullRequestBody(*body);
  if (!pr.ok()) return pr.error();
  if (wantsJson(o.format)) {
    // One object, printed whole once everything has arrived.
    Json out = pullRequestJson(*pr);
    if (o.comments) {
      auto comments = getPrComments(*s, *number, o.commentsLimit);
      if (!comments.ok()) return comments.error();
      out["comments"] = issueCommentsJson(comments->items);
    }
    printJson(out);
    return {};
  }
  // The header and body go out before the comments are fetched. If that fetch fails, they have
  // already been printed and the command still returns the error.
  stdoutWrite(fmt::format("# #{} {} ({})\n\n@{} \u00b7 {} \u2192 {} \u00b7 {}\n\n{}\n", pr->Number, pr->Title,
                          pr->State, pr->UserLogin, pr->HeadRef, pr->BaseRef, pr->HTMLURL,
                          pr->Body.empty() ? "_(no body)_" : pr->Body));
  if (!o.comments) return {};

  auto comments = getPrComments(*s, *number, o.commentsLimit);
  if (!comments.ok()) return comments.error();
  stdoutWrite(formatCommentBlocks(*comments));
  return {};
}

Error runPrMerge(const prGroupOptions& g, const std::string& arg, const std::string& style) {
  auto number = parsePrNumber(arg);
  if (!number.ok()) return number.error();
  auto s = openPrSession(g);
  if (!s.ok()) return s.error();
  Json payload = Json::object();
  // The key is spelled `Do`, with its capital, because that is the name the merge endpoint reads.
  payload["Do"] = style;
  auto resp = forgejoPost(s->baseURL, fmt::format("repos/{}/pulls/{}/merge", s->repo, *number), s->token,
                          jsonEncode(payload));
  if (!resp.ok()) return resp.error();
  // Both 200 and 204 count as merged. The answer's body is used only in the error message, since
  // the confirmation below needs nothing but the number.
  if (resp->status != 200 && resp->status != 204) {
    return makeError(fmt::format("merge PR #{}: HTTP {}: {}", *number, resp->status, trimSpace(resp->body)));
  }
  stdoutWrite(fmt::format("PR #{} merged.\n", *number));
  return {};
}

}  // namespace

void addPrCommands(cli::Command& root) {
  auto& group = root.add("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  // One object serves the whole group: the persistent flags write into it, and each subcommand's
  // lambda holds a share, so it outlives this function. Options of a single subcommand live in
  // objects of their own.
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
  // Only the title is required. An empty head is filled in from git by runPrCreate, while an empty
  // body is sent as it is.
  create.markRequired("title");
  create.run = [g, c](cli::Invocation&) { return runPrCreate(*g, *c); };

  auto& list = group.add("list", "List pull requests");
  list.aliases = {"ls"};
  list.longHelp =
      "List pull requests.\n\n"
      "With --format json it prints one JSON array of pull requests, each an object\n"
      "with the keys number, title, state, body, html_url, user (an object with\n"
      "login), head and base (objects with ref) and created_at (RFC 3339).";
  auto l = std::make_shared<prListOptions>();
  list.flagString("state", &l->state, "open", "filter by state: open, closed, all");
  list.flagValues("state", {"open", "closed", "all"});
  list.flagInt("limit", &l->limit, 20, "list at most this many pull requests");
  list.flagString("format", &l->format, "table", formatFlagHelp);
  list.flagValues("format", {"table", "json"});
  list.run = [g, l](cli::Invocation&) { return runPrList(*g, *l); };

  auto& view = group.add("view <number>", "View a pull request");
  // Exactly one argument is what makes reading `inv.args[0]` in the run lambda valid; the merge
  // command relies on the same rule.
  view.args = cli::ArgRule::exactly(1);
  view.longHelp =
      "View a pull request.\n\n"
      "With --format json it prints one JSON object with the keys of pr list\n"
      "(number, title, state, body, html_url, user, head, base, created_at);\n"
      "with --comments also comments, an array of objects with id, body, user\n"
      "(with login) and created_at.";
  auto v = std::make_shared<prViewOptions>();
  view.flagBool("comments", &v->comments, false, "also print comments");
  view.flagInt("comments-limit", &v->commentsLimit, 50, commentsLimitHelp);
  view.flagString("format", &v->format, "table", formatFlagHelp);
  view.flagValues("format", {"table", "json"});
  view.run = [g, v](cli::Invocation& inv) { return runPrView(*g, inv.args[0], *v); };

  auto& merge = group.add("merge <number>", "Merge a pull request");
  merge.args = cli::ArgRule::exactly(1);
  // There is a single option, so a shared string takes the place of a struct. The raw pointer
  // given to the flag stays valid while the lambda holds its share.
  auto style = std::make_shared<std::string>();
  merge.flagString("style", style.get(), "squash", "merge style: merge, squash, rebase");
  merge.flagValues("style", {"merge", "squash", "rebase"});
  merge.run = [g, style](cli::Invocation& inv) { return runPrMerge(*g, inv.args[0], *style); };
}

}  // namespace fenno
