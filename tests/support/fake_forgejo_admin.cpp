/*
 * Plays the Forgejo admin API from users, tokens and repositories held in memory. The constructor
 * makes handle the server's answer for unmatched requests. It checks the path prefix, then the
 * overrides, then token generation with the user's password, and then the calls that need the
 * admin token. Tests prepare and inspect the same state through the other methods; mu_ guards it
 * on both sides.
 */
#include "support/fake_forgejo_admin.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace fenno::test {

namespace {

FakeResponse forgejoMessage(int status, const std::string& message) {
  return {status, nlohmann::json{{"message", message}}.dump(), "application/json"};
}

std::string queryParam(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  // The limit is inclusive, so a query ending in "&" gets one last, empty part; substr accepts a
  // start equal to the size.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = part.find('=');
    // Without "=", eq is npos and the whole part counts as the key, with an empty value.
    if (part.substr(0, eq) == key) return eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

std::string base64Decode(const std::string& in) {
  static const std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -8;
  for (char c : in) {
    auto p = table.find(c);
    // Padding ends the loop here. The bits left over at that point are too few for a byte and are
    // dropped.
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<unsigned>(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

FakeForgejoAdmin::FakeForgejoAdmin(std::string adminToken) : adminToken_(std::move(adminToken)) {
  // Captures this, so the object must outlive the server's use of the handler and keep its
  // address.
  server_.onUnmatched([this](const RecordedRequest& r) { return handle(r); });
}

void FakeForgejoAdmin::addUser(const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  // The password is fixed so that a test can tell whether it was changed later. It is not added to
  // the history.
  users_.push_back(User{login, login + "@preexisting.test", "old-password", {}, {}, {}});
}

void FakeForgejoAdmin::addRepo(const std::string& ownerAndName) {
  std::lock_guard<std::mutex> lock(mu_);
  repos_[ownerAndName];
}

void FakeForgejoAdmin::addCollaborator(const std::string& ownerAndName, const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  // Also creates a repository that was not added before, and accepts logins that are not in
  // users_.
  repos_[ownerAndName].insert(login);
}

void FakeForgejoAdmin::addTokenName(const std::string& login, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_) {
    if (u.login == login) u.tokenNames.push_back(name);
  }
}

// Makes the names usable again in token requests, while the tokens issued under them remain.
void FakeForgejoAdmin::forgetTokenNames(const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_) {
    if (u.login == login) u.tokenNames.clear();
  }
}

void FakeForgejoAdmin::override(const std::string& method, const std::string& path, int status,
                                std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  // The path is the decoded one below /api/v1/, such as "admin/users", without a query. Setting
  // the same method and path again replaces the answer.
  overrides_[{method, path}] = FakeResponse{status, std::move(body), "application/json"};
}

std::optional<FakeForgejoAdmin::User> FakeForgejoAdmin::user(const std::string& login) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& u : users_) {
    // Hands out a copy, so the caller can read it without the lock while requests go on.
    if (u.login == login) return u;
  }
  return std::nullopt;
}

std::set<std::string> FakeForgejoAdmin::collaborators(const std::string& ownerAndName) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = repos_.find(ownerAndName);
  return it == repos_.end() ? std::set<std::string>{} : it->second;
}

FakeResponse FakeForgejoAdmin::handle(const RecordedRequest& req) {
  static const std::string prefix = "/api/v1/";
  // Held for the whole request, so requests change the state one at a time. The public methods
  // that take the same lock must not be called from here.
  std::lock_guard<std::mutex> lock(mu_);
  if (req.rawPath.rfind(prefix, 0) != 0) return forgejoMessage(404, "not found");
  std::string path = percentDecode(req.rawPath.substr(prefix.size()));
  // Comes before the password and token checks, so an override answers any caller, and the state
  // stays untouched.
  if (auto it = overrides_.find({req.method, path}); it != overrides_.end()) return it->second;

  auto findUser = [&](const std::string& login) -> User* {
    for (auto& u : users_) {
      if (u.login == login) return &u;
    }
    return nullptr;
  };
  // Parsing does not throw; an empty or malformed body simply is no object, and each route decides
  // what that means.
  auto body = nlohmann::json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
  std::smatch m;

  static const std::regex tokensRe("users/([^/]+)/tokens");
  if (req.method == "POST" && std::regex_match(path, m, tokensRe)) {
    std::string auth = req.header("authorization");
    if (auth.rfind("Basic ", 0) != 0) return forgejoMessage(401, "basic auth required");
    std::string cred = base64Decode(auth.substr(6));
    auto colon = cred.find(':');
    User* u = findUser(m[1]);
    // The missing user is tested first, because the later comparisons use the pointer.
    if (!u || colon == std::string::npos || cred.substr(0, colon) != u->login ||
        cred.substr(colon + 1) != u->password) {
      return forgejoMessage(401, "user/password mismatch");
    }
    std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                           ? body["name"].get<std::string>()
                           : "";
    for (const auto& n : u->tokenNames) {
      // Names are compared per user, so two users may have tokens of the same name. The request
      // fails before the counter moves, so no token is used up.
      if (n == name) return forgejoMessage(422, "access token name has been used already");
    }
    char sha[41];
    std::snprintf(sha, sizeof sha, "%040x", nextToken_++);
    std::string token = std::string("f0") + (sha + 2);
    u->tokenNames.push_back(name);
    u->tokens.push_back(token);
    nlohmann::json answer = {
        {"id", nextToken_}, {"name", name}, {"sha1", token}, {"token_last_eight", token.substr(32)}};
    return {201, answer.dump(), "application/json"};
  }

  // Everything below needs the admin token. An unknown path with a wrong token therefore gets 401,
  // and 404 only with the right one.
  if (req.header("authorization") != "token " + adminToken_) return forgejoMessage(401, "token is required");

  if (req.method == "GET" && path == "admin/users") {
    std::string search = queryParam(req.rawQuery, "search");
    int limit = 50;
    try {
      // If stoi throws, the assignment does not happen and the limit remains 50; larger values are
      // capped there.
      limit = std::min(50, std::stoi(queryParam(req.rawQuery, "limit")));
    } catch (...) {
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& u : users_) {
      // Checked before each user, so a limit of 2 ends the list after two matches, not after two
      // users looked at.
      if (static_cast<int>(list.size()) >= limit) break;
      if (u.login.find(search) != std::string::npos)
        list.push_back({{"id", list.size() + 1}, {"login", u.login}, {"email", u.email}});
    }
    return {200, list.dump(), "application/json"};
  }
  if (req.method == "POST" && path == "admin/users") {
    if (!body.is_object()) return forgejoMessage(400, "bad body");
    std::string login = body.value("username", "");
    // Tested before the new user is appended, so a login created here stays unique and the
    // existing entry keeps its password.
    if (findUser(login)) return forgejoMessage(422, "user already exists [name: " + login + "]");
    User u{login, body.value("email", ""), body.value("password", ""), {}, {}, {}};
    u.passwordHistory.push_back(u.password);
    users_.push_back(u);
    return {201, nlohmann::json{{"login", login}, {"email", u.email}}.dump(), "application/json"};
  }
  static const std::regex userRe("admin/users/([^/]+)");
  if (req.method == "PATCH" && std::regex_match(path, m, userRe)) {
    User* u = findUser(m[1]);
    if (!u) return forgejoMessage(404, "user does not exist");
    // Only the password can be changed; other fields in the body are ignored and the answer is
    // still 200.
    if (body.is_object() && body.contains("password")) {
      u->password = body.value("password", "");
      u->passwordHistory.push_back(u->password);
    }
    return {200, nlohmann::json{{"login", u->login}}.dump(), "application/json"};
  }
  static const std::regex collabRe("repos/(.+)/collaborators/([^/]+)");
  if (req.method == "PUT" && std::regex_match(path, m, collabRe)) {
    // The key is "owner/name", which the first group can hold because it may contain a slash. The
    // repository is checked before the user, so if both are unknown the answer is 404.
    auto repo = repos_.find(m[1]);
    if (repo == repos_.end()) return forgejoMessage(404, "repository does not exist");
    if (!findUser(m[2])) return forgejoMessage(422, "user does not exist");
    if (!repo->second.insert(m[2]).second) return forgejoMessage(422, "already a collaborator");
    return {204, "", ""};
  }
  return forgejoMessage(404, "not found");
}

}  // namespace fenno::test
