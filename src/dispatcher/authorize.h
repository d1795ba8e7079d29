#pragma once

// Who may hand work to the agents. A /claude request or stop runs code with a
// slot's token, so an operator can limit it to listed Forgejo logins and to
// those with write access to the event's repository. The answer of Forgejo's
// permission endpoint is kept for a while: a burst of comments asks once.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/http_client.h"

namespace fenno {

// Whether a repository permission word of Forgejo lets its holder push:
// "write", "admin" or "owner".
bool permissionGrantsWrite(std::string_view permission);

// Whether `s` is a Forgejo name (login, owner or repository name) that can go
// into a URL path as it is: letters, digits, '-', '_' and '.', not "." or "..".
bool isForgejoName(std::string_view s);

// "{base}/api/v1/repos/{owner}/{name}/collaborators/{login}/permission", or an
// error naming the part that can't be a Forgejo name.
Result<std::string> permissionURL(std::string_view baseURL, std::string_view repo, std::string_view login);

// Asks Forgejo for a login's permission on a repository ("owner/name").
using PermissionFetch = std::function<Result<std::string>(const std::string& repo, const std::string& login)>;

// The Forgejo form of PermissionFetch, with the dispatcher's token.
PermissionFetch forgejoPermissionFetch(std::shared_ptr<const HttpClient> client, std::string baseURL,
                                       std::string token);

class CommenterAuthorizer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes answerLifetime{5};
  static constexpr std::size_t maxCachedAnswers = 4096;

  // `users`: logins always allowed; `writers`: also those who may push to
  // the event's repository. With neither, everyone is allowed.
  CommenterAuthorizer(std::set<std::string> users, bool writers, PermissionFetch fetch,
                      Clock clock = std::chrono::steady_clock::now);

  bool enabled() const { return writers_ || !users_.empty(); }

  struct Decision {
    bool allowed = true;
    std::string reason;  // why not, for the log
  };
  // Safe from any thread; asks Forgejo (outside any lock) only on a miss.
  Decision check(const std::string& repo, const std::string& login);

 private:
  struct Answer {
    bool write = false;
    std::string permission;
    std::chrono::steady_clock::time_point expires;
  };

  const std::set<std::string> users_;
  const bool writers_;
  const PermissionFetch fetch_;
  const Clock clock_;

  std::mutex mu_;  // guards answers_; never held across a request
  std::map<std::pair<std::string, std::string>, Answer> answers_;
};

}  // namespace fenno
