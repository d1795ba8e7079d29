#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/http_server.h"
#include "sandbox/https_server.h"
#include "sandbox/tls.h"

namespace fenno::sandbox {

// A Forgejo stand-in with issues and their comments:
//   POST  /api/v1/repos/{owner}/{name}/issues  {"title": ..., "body": ...}
//   GET   /api/v1/repos/{owner}/{name}/issues/{n}
//   PATCH /api/v1/repos/{owner}/{name}/issues/{n}  {"state": "closed"|"open", ...}
//   GET   /api/v1/repos/{owner}/{name}/issues/{n}/comments
//   POST  /api/v1/repos/{owner}/{name}/issues/{n}/comments  {"body": ...}
//   GET   /api/v1/repos/{owner}/{name}/issues/comments?since=&page=&limit=
//         (the repository's comments, as Forgejo lists them)
// Only issues seeded with addIssue or created through the API exist; the
// others answer 404 as Forgejo does. It holds no pull requests, so every
// issue's "pull_request" is null.
// Requests authenticate with "Authorization: token <t>"; each known token
// names a user. A posted comment is sent on, like a Forgejo webhook, as an
// "issue_comment" record to the publish callback (the relay), with the
// comment's id under "comment_id".
class Forgejo {
 public:
  struct Comment {
    int64_t id = 0;
    std::string repo;
    int64_t issue = 0;
    std::string user;
    std::string body;
    std::string createdAt;  // RFC 3339
  };
  using Publish = std::function<void(const std::string& record)>;
  using Observer = std::function<void(const Comment&)>;

  Forgejo();
  ~Forgejo();
  Forgejo(const Forgejo&) = delete;
  Forgejo& operator=(const Forgejo&) = delete;

  void addUser(const std::string& token, const std::string& login);
  // An open issue, opened by `author` now.
  void addIssue(const std::string& repo, int64_t number, const std::string& title,
                const std::string& author = "");
  void setPublish(Publish publish);
  void setObserver(Observer observer);

  // Serves plain HTTP, or HTTPS with `cert` when it is given.
  Error start(const std::string& host, int port, std::shared_ptr<const SelfSignedCert> cert = nullptr);
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  void stop();

  // Posts a comment as the user of `token` (what the API's POST does); an
  // issue that does not exist takes none.
  Result<Comment> postComment(const std::string& token, const std::string& repo, int64_t issue,
                              const std::string& body);
  std::vector<Comment> comments() const;

 private:
  void serve(const ServerRequest& req, ServerResponse& resp);
  bool knownToken(const ServerRequest& req) const;
  void serveCurrentUser(const std::string& token, ServerResponse& resp);
  void serveCreateIssue(const ServerRequest& req, ServerResponse& resp, const std::string& repo,
                        const std::string& login);
  void serveIssue(const ServerRequest& req, ServerResponse& resp, const std::string& repo, int64_t number);
  void notFound(ServerResponse& resp) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string> users_;  // token -> login
  struct Issue {
    int64_t id = 0;
    std::string title;
    std::string author;
    std::string body;
    std::string createdAt;  // RFC 3339, as are the two below
    std::string updatedAt;
    std::string closedAt;  // empty while open
    int64_t comments = 0;
  };
  // nullptr for an issue it does not know.
  Issue* issueLocked(const std::string& repo, int64_t number);
  Json issueJsonLocked(const std::string& repo, int64_t number, const Issue& issue) const;

  std::map<std::pair<std::string, int64_t>, Issue> issues_;
  int64_t nextIssueId_ = 1;
  std::vector<Comment> comments_;
  int64_t nextId_ = 1;
  Publish publish_;
  Observer observer_;
  HttpServer server_;  // after the members its handlers use
  std::thread serveThread_;
  std::unique_ptr<HttpsServer> https_;
};

}  // namespace fenno::sandbox
