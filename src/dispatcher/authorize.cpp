/*
 * Decides whether the author of a request may have it carried out. CommenterAuthorizer::check
 * tries the configured user list first and then, if writers are allowed, the user's repository
 * permission, which it gets through a fetch function and caches for a limited time.
 * forgejoPermissionFetch builds such a function on the Forgejo API. A failure on the way ends in a
 * refusal that states the reason.
 */
#include "dispatcher/authorize.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dispatcher/commenter.h"

namespace fenno {

bool permissionGrantsWrite(std::string_view permission) {
  // The match is exact and case-sensitive, so "read", an empty string or an unfamiliar level
  // grants nothing.
  return permission == "write" || permission == "admin" || permission == "owner";
}

bool isForgejoName(std::string_view s) {
  // Dots are allowed inside a name, but "." and ".." alone are path segments that could move the
  // URL to another endpoint.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> permissionURL(std::string_view baseURL, std::string_view repo, std::string_view login) {
  // Both come from the event: they must not steer a URL that carries our token.
  if (!isPlainRepo(repo)) return makeError(fmt::format("repo {} is not an owner/name pair", quote(repo)));
  if (!isForgejoName(login)) return makeError(fmt::format("user {} is not a Forgejo login", quote(login)));
  return fmt::format("{}/api/v1/repos/{}/collaborators/{}/permission", baseURL, repo, login);
}

PermissionFetch forgejoPermissionFetch(std::shared_ptr<const HttpClient> client, std::string baseURL,
                                       std::string token) {
  // The lambda owns its client reference, URL and token, so it can outlive this call.
  return [client = std::move(client), baseURL = std::move(baseURL), token = std::move(token)](
             const std::string& repo, const std::string& login) -> Result<std::string> {
    auto url = permissionURL(baseURL, repo, login);
    if (!url.ok()) return url.error();
    auto resp = client->get(*url, {{"Authorization", "token " + token}});
    if (!resp.ok()) return resp.error();
    if (resp->status >= 300)
      return makeError(fmt::format("Forgejo returned HTTP {}: {}", resp->status, trimSpace(resp->body)));
    auto parsed = jsonParse(resp->body);
    if (!parsed.ok()) return wrapError("reading the permission answer: ", parsed.error());
    std::string permission;
    // An answer that is valid JSON but not an object leaves permission empty and fails just below.
    if (parsed->is_object()) {
      if (Error err = jsonGet(*parsed, "permission", permission))
        return wrapError("reading the permission answer: ", err);
    }
    if (permission.empty()) return makeError("reading the permission answer: no permission in it");
    return permission;
  };
}

CommenterAuthorizer::CommenterAuthorizer(std::set<std::string> users, bool writers, PermissionFetch fetch,
                                         Clock clock)
    : users_(std::move(users)), writers_(writers), fetch_(std::move(fetch)), clock_(std::move(clock)) {}

CommenterAuthorizer::Decision CommenterAuthorizer::check(const std::string& repo, const std::string& login) {
  if (!enabled()) return {};
  // An empty login never matches, even if the list holds an empty entry.
  if (!login.empty() && users_.count(login) != 0) return {};
  if (!writers_) return {false, "not an allowed user"};

  const auto key = std::make_pair(repo, login);
  // Taken before the fetch, so an answer's lifetime counts from the start of the check.
  const auto now = clock_();
  {
    // The lock ends with this block and is not held during fetch_, so a slow request does not hold
    // up other checks. Two threads may therefore fetch the same key at once, and the later one
    // overwrites the entry.
    std::lock_guard lock(mu_);
    auto it = answers_.find(key);
    if (it != answers_.end() && it->second.expires > now) {
      if (it->second.write) return {};
      return {false, "not an allowed user (repository permission: " + it->second.permission + ")"};
    }
  }

  auto permission = fetch_(repo, login);
  // A failed check is not kept: the next request asks again.
  if (!permission.ok()) return {false, "permission check failed: " + permission.error().message()};
  const bool write = permissionGrantsWrite(*permission);
  {
    std::lock_guard lock(mu_);
    // Expired entries are dropped just when the map is full; until then the lookup above ignores
    // them.
    if (answers_.size() >= maxCachedAnswers) {
      for (auto it = answers_.begin(); it != answers_.end();) {
        it = it->second.expires <= now ? answers_.erase(it) : std::next(it);
      }
      // Still full: many logins at once; start over rather than grow.
      if (answers_.size() >= maxCachedAnswers) answers_.clear();
    }
    // Refusals are cached as well, so a newly granted permission takes effect once the old answer
    // has expired.
    answers_[key] = Answer{write, *permission, now + answerLifetime};
  }
  if (write) return {};
  return {false, "not an allowed user (repository permission: " + *permission + ")"};
}

}  // namespace fenno
