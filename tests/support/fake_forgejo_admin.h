#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace fenno::test {

// A Forgejo admin API over HTTPS with users, passwords, tokens and
// collaborators, strict about authentication:
// - admin calls need "Authorization: token <admin token>" (else 401);
// - token generation needs HTTP basic authentication with the user's
//   current password (else 401) and a name not used before (else 422);
// - the user search returns the users whose login contains the search text,
//   in the order they were added, at most `limit` (50 at most);
// - creating an existing user answers 422;
// - a repeated collaborator grant answers 422, an unknown repository 404.
class FakeForgejoAdmin {
 public:
  struct User {
    std::string login;
    std::string email;
    std::string password;
    std::vector<std::string> passwordHistory;  // every password it was given
    std::vector<std::string> tokenNames;
    std::vector<std::string> tokens;
  };

  explicit FakeForgejoAdmin(std::string adminToken = "admin-token");

  // "127.0.0.1:PORT", for --host.
  std::string host() const { return server_.hostPort(); }

  void addUser(const std::string& login);
  void addRepo(const std::string& ownerAndName);
  void addCollaborator(const std::string& ownerAndName, const std::string& login);
  void addTokenName(const std::string& login, const std::string& name);
  // Frees the user's token names for reuse, as a later second would.
  void forgetTokenNames(const std::string& login);
  // Answers this method and path (decoded, below /api/v1/) with a fixed status and body.
  void override(const std::string& method, const std::string& path, int status, std::string body);

  std::optional<User> user(const std::string& login) const;
  std::set<std::string> collaborators(const std::string& ownerAndName) const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeResponse handle(const RecordedRequest& req);

  std::string adminToken_;
  mutable std::mutex mu_;
  std::vector<User> users_;
  std::map<std::string, std::set<std::string>> repos_;
  std::map<std::pair<std::string, std::string>, FakeResponse> overrides_;
  int nextToken_ = 1;
  FakeHttpServer server_{FakeHttpServer::Mode::Https};  // last: its handler uses the members above
};

}  // namespace fenno::test
