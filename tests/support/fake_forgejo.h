#pragma once

// The Forgejo stand-in of every test; with it, the `kubectl` stub and git
// working copies that the Forgejo tools also need.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "support/fake_http_server.h"
#include "support/git_workdir.h"
#include "support/stub_kubectl.h"

namespace fenno::test {

// The Forgejo REST API below /api/v1/ on 127.0.0.1: over HTTPS with the test
// CA (the Forgejo tools), or plain HTTP (the dispatcher's --forgejo-url).
// It records every request and answers, first match wins:
// 1. a scripted route (on, onQueries, onHandler);
// 2. the answer set by answerAll, when set (a Forgejo failing every call);
// 3. the admin API from its own users, tokens and repositories:
//    - admin calls need "Authorization: token <admin token>" (else 401);
//    - token generation needs HTTP basic authentication with the user's
//      current password (else 401) and a name not used before (else 400);
//    - the admin user list ignores `search`: the users by login, a page of
//      `limit` (50 at most); GET users/{name} answers one user or 404;
//    - creating an existing user answers 422;
//    - a collaborator grant answers 204, also when repeated; an unknown
//      user 422, an unknown repository 404;
// 4. GET version (no token needed) with a Date header, as Go's server
//    sends on every answer, from a clock that setClockOffset can move;
//    the caller's own view: GET user (401 for an unknown token, 403 for
//    one without the read:user scope), GET repos/{owner}/{name} with the
//    caller's `permissions`, and a login's permission on a repository,
//    which only a site admin, a repository admin or the login itself may
//    ask (else 403);
// 5. a new issue comment (POST repos/{owner}/{name}/issues/{n}/comments):
//    201 with the comment, whatever the token; it joins the comment record;
// 6. the repository's comment record (GET repos/{owner}/{name}/issues/comments),
//    answered as Forgejo does (see fake_forgejo_comments.cpp);
// 7. an issue or pull request set with setIssue (GET repos/{owner}/{name}/issues/{n}),
//    as Forgejo's Issue; one not set is 404 (see fake_forgejo_issues.cpp);
// 8. 404 "404 page not found".
class FakeForgejo {
 public:
  struct User {
    std::string login;
    std::string email;
    std::string password;
    std::vector<std::string> passwordHistory;  // every password it was given
    std::vector<std::string> tokenNames;
    std::vector<std::string> tokens;
    std::map<std::string, std::vector<std::string>> tokenScopes;  // token -> scopes; empty: all
    bool siteAdmin = false;
  };

  explicit FakeForgejo(FakeHttpServer::Mode mode = FakeHttpServer::Mode::Https,
                       std::string adminToken = "admin-token");

  // "127.0.0.1:PORT", the value for --host.
  std::string host() const { return server_.hostPort(); }
  // "https://127.0.0.1:PORT" (or http://), the value for --forgejo-url.
  std::string url() const { return server_.url(); }
  FakeHttpServer& http() { return server_; }

  // Scripted routes; apiPath is below /api/v1/ and decoded: "repos/o/n/issues/1".
  void on(const std::string& method, const std::string& apiPath, FakeResponse response);
  // Answers by the raw query string; an unscripted query gets 404.
  void onQueries(const std::string& method, const std::string& apiPath,
                 std::map<std::string, FakeResponse> byQuery);
  void onHandler(const std::string& method, const std::string& apiPath, FakeHandler handler);
  // `login`'s permission on `repo` ("read", "write", "admin", "owner"); adds
  // both when new. Without one, a known user reads (repositories are public).
  void setPermission(const std::string& repo, const std::string& login, const std::string& permission);
  // An API token of `login` (added when new) with these scopes; none: all.
  // The admin token belongs to the site administrator "root".
  void addToken(const std::string& token, const std::string& login, std::vector<std::string> scopes = {});
  // Every request that no route matches gets this answer from now on.
  void answerAll(int status, std::string body);
  // The Date header of GET version is this far from the real time.
  void setClockOffset(std::chrono::seconds offset);

  // The admin API's state.
  void addUser(const std::string& login);
  void addRepo(const std::string& ownerAndName);
  void addCollaborator(const std::string& ownerAndName, const std::string& login);
  void addTokenName(const std::string& login, const std::string& name);
  // Frees the user's token names for reuse, as a later second would.
  void forgetTokenNames(const std::string& login);
  std::optional<User> user(const std::string& login) const;
  std::set<std::string> collaborators(const std::string& ownerAndName) const;

  // --- The comment record: what GET repos/{o}/{r}/issues/comments lists. ---
  struct StoredComment {
    int64_t id = 0;
    std::string repo;
    int64_t issue = 0;
    bool pull = false;  // on a pull request
    std::string user;
    std::string body;
    Time created;  // whole seconds
    Time updated;
  };
  // A comment posted at `created` (default: now), never edited; its id.
  int64_t addComment(const std::string& repo, int64_t issue, const std::string& user, const std::string& body,
                     std::optional<Time> created = std::nullopt, bool pull = false);
  // An edit: new body, updated now (or at `updated`).
  void editComment(int64_t id, const std::string& body, std::optional<Time> updated = std::nullopt);
  // The login that comments POSTed with `token` are recorded under
  // (default "fenno-bot").
  void setTokenLogin(const std::string& token, const std::string& login);
  std::vector<StoredComment> storedComments() const;
  // The offset the record's times are written in (Forgejo uses the server's
  // zone); default +02:00.
  void setTimeOffset(int seconds);
  // The server's [api] MAX_RESPONSE_ITEMS for the comment listing (default
  // 50): a larger `limit` is served as this many.
  void setMaxResponseItems(int n);
  // --- Issues and pull requests: what GET repos/{o}/{r}/issues/{n} answers. ---
  struct StoredIssue {
    std::string title;
    std::string poster = "alice";
    bool pull = false;  // a pull request: `pull_request` is set
    bool closed = false;
    // When it was closed; Forgejo leaves closed_at null when it has no time
    // (rows closed before it kept one).
    std::optional<Time> closedAt;
    bool merged = false;
  };
  // Adds or replaces issue `number` of `repo` (created now, when new).
  void setIssue(const std::string& repo, int64_t number, StoredIssue issue);
  // Ends answerAll: Forgejo is back.
  void clearAnswerAll();

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t requestCount() const { return server_.requestCount(); }
  // Waits until at least n requests arrived; returns what arrived.
  std::vector<RecordedRequest> waitFor(std::size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // "GET /api/v1/repos/o/n/pulls?state=open&limit=20" per request, in order.
  std::vector<std::string> requestLines() const;
  // The permission requests received.
  std::vector<RecordedRequest> permissionRequests() const;

 private:
  FakeResponse answerUnrouted(const RecordedRequest& req);
  std::optional<FakeResponse> adminAnswer(const RecordedRequest& req, const std::string& path);
  // The comment record (mu_ held).
  int64_t storePostedLocked(const std::string& path, const std::string& token, const std::string& body);
  std::optional<FakeResponse> repoCommentsAnswer(const RecordedRequest& req, const std::string& path);
  std::optional<FakeResponse> issueAnswer(const RecordedRequest& req, const std::string& path);
  std::optional<FakeResponse> callerAnswer(const RecordedRequest& req, const std::string& path);
  User* findUserLocked(const std::string& login);
  User& userLocked(const std::string& login);
  // The user a "token ..." header acts for, and that token's scopes.
  User* callerLocked(const RecordedRequest& req, std::vector<std::string>* scopes = nullptr);
  std::string permissionLocked(const std::string& repo, const User& user) const;

  std::string adminToken_;
  mutable std::mutex mu_;
  std::optional<FakeResponse> answerAll_;
  std::chrono::seconds clockOffset_{0};
  std::vector<User> users_;
  std::map<std::string, std::set<std::string>> repos_;                     // repo -> collaborators
  std::map<std::string, std::map<std::string, std::string>> permissions_;  // repo -> login -> permission
  int nextToken_ = 1;
  int nextComment_ = 1;
  std::vector<StoredComment> stored_;
  struct IssueRow {
    StoredIssue issue;
    int64_t id = 0;
    Time created;
  };
  std::map<std::pair<std::string, int64_t>, IssueRow> issues_;  // (repo, number)
  std::map<std::string, std::string> tokenLogins_;
  int timeOffset_ = 2 * 3600;
  int maxResponseItems_ = 50;
  FakeHttpServer server_;  // last: its handler uses the members above
};

}  // namespace fenno::test
