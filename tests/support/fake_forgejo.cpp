#include "support/fake_forgejo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>

namespace fenno::test {

namespace {

std::string forgejoRoute(const std::string& apiPath) { return "/api/v1/" + apiPath; }

FakeResponse forgejoMessage(int status, const std::string& message) {
  return {status, nlohmann::json{{"message", message}}.dump(), "application/json"};
}

std::string queryParam(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = part.find('=');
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

FakeForgejo::FakeForgejo(FakeHttpServer::Mode mode, std::string adminToken)
    : adminToken_(std::move(adminToken)), server_(mode) {
  server_.onUnmatched([this](const RecordedRequest& r) { return answerUnrouted(r); });
}

void FakeForgejo::on(const std::string& method, const std::string& apiPath, FakeResponse response) {
  server_.on(method, forgejoRoute(apiPath), std::move(response));
}

void FakeForgejo::onQueries(const std::string& method, const std::string& apiPath,
                            std::map<std::string, FakeResponse> byQuery) {
  auto answers = std::make_shared<const std::map<std::string, FakeResponse>>(std::move(byQuery));
  server_.onHandler(method, forgejoRoute(apiPath), [answers](const RecordedRequest& req) {
    const auto it = answers->find(req.rawQuery);
    if (it == answers->end()) return FakeResponse::text(404, "no script for query " + req.rawQuery + "\n");
    return it->second;
  });
}

void FakeForgejo::onHandler(const std::string& method, const std::string& apiPath, FakeHandler handler) {
  server_.onHandler(method, forgejoRoute(apiPath), std::move(handler));
}

void FakeForgejo::setPermission(const std::string& repo, const std::string& login,
                                const std::string& permission, int status) {
  const std::string body = status == 200
                               ? nlohmann::json{{"permission", permission}, {"role_name", permission}}.dump()
                               : nlohmann::json{{"message", permission}}.dump();
  on("GET", "repos/" + repo + "/collaborators/" + login + "/permission", FakeResponse::json(status, body));
}

void FakeForgejo::answerAll(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  answerAll_ = FakeResponse::json(status, std::move(body));
}

void FakeForgejo::addUser(const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  users_.push_back(User{login, login + "@preexisting.test", "old-password", {}, {}, {}});
}

void FakeForgejo::addRepo(const std::string& ownerAndName) {
  std::lock_guard<std::mutex> lock(mu_);
  repos_[ownerAndName];
}

void FakeForgejo::addCollaborator(const std::string& ownerAndName, const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  repos_[ownerAndName].insert(login);
}

void FakeForgejo::addTokenName(const std::string& login, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_) {
    if (u.login == login) u.tokenNames.push_back(name);
  }
}

void FakeForgejo::forgetTokenNames(const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_) {
    if (u.login == login) u.tokenNames.clear();
  }
}

std::optional<FakeForgejo::User> FakeForgejo::user(const std::string& login) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& u : users_) {
    if (u.login == login) return u;
  }
  return std::nullopt;
}

std::set<std::string> FakeForgejo::collaborators(const std::string& ownerAndName) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = repos_.find(ownerAndName);
  return it == repos_.end() ? std::set<std::string>{} : it->second;
}

std::vector<RecordedRequest> FakeForgejo::waitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  server_.waitForRequests(n, timeout);
  return server_.requests();
}

std::vector<std::string> FakeForgejo::requestLines() const {
  std::vector<std::string> lines;
  for (const auto& r : server_.requests()) {
    lines.push_back(r.method + " " + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
  }
  return lines;
}

std::vector<RecordedRequest> FakeForgejo::permissionRequests() const {
  std::vector<RecordedRequest> out;
  for (const auto& r : server_.requests()) {
    if (r.method == "GET" && r.path.find("/collaborators/") != std::string::npos) out.push_back(r);
  }
  return out;
}

FakeResponse FakeForgejo::answerUnrouted(const RecordedRequest& req) {
  static const std::string prefix = "/api/v1/";
  static const FakeResponse notFound = FakeResponse::text(404, "404 page not found\n");
  std::lock_guard<std::mutex> lock(mu_);
  if (answerAll_) return *answerAll_;
  if (req.rawPath.rfind(prefix, 0) != 0) return notFound;
  const std::string path = percentDecode(req.rawPath.substr(prefix.size()));
  if (auto admin = adminAnswer(req, path)) return *admin;
  static const std::regex commentRe("repos/[^/]+/[^/]+/issues/[0-9]+/comments");
  if (req.method == "POST" && std::regex_match(path, commentRe)) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string text = body.is_object() && body.contains("body") && body["body"].is_string()
                                 ? body["body"].get<std::string>()
                                 : "";
    const std::string auth = req.header("authorization");
    const int64_t id = storePostedLocked(path, auth.rfind("token ", 0) == 0 ? auth.substr(6) : "", text);
    return FakeResponse{201, nlohmann::json{{"id", id}, {"body", text}}.dump(), "application/json"};
  }
  if (auto list = repoCommentsAnswer(req, path)) return *list;
  return notFound;
}

// The admin API (mu_ held); nothing when the request is none of its calls.
std::optional<FakeResponse> FakeForgejo::adminAnswer(const RecordedRequest& req, const std::string& path) {
  auto findUser = [&](const std::string& login) -> User* {
    for (auto& u : users_) {
      if (u.login == login) return &u;
    }
    return nullptr;
  };
  auto body = nlohmann::json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
  std::smatch m;

  static const std::regex tokensRe("users/([^/]+)/tokens");
  if (req.method == "POST" && std::regex_match(path, m, tokensRe)) {
    std::string auth = req.header("authorization");
    if (auth.rfind("Basic ", 0) != 0) return forgejoMessage(401, "basic auth required");
    std::string cred = base64Decode(auth.substr(6));
    auto colon = cred.find(':');
    User* u = findUser(m[1]);
    if (!u || colon == std::string::npos || cred.substr(0, colon) != u->login ||
        cred.substr(colon + 1) != u->password) {
      return forgejoMessage(401, "user/password mismatch");
    }
    std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                           ? body["name"].get<std::string>()
                           : "";
    for (const auto& n : u->tokenNames) {
      if (n == name) return forgejoMessage(422, "access token name has been used already");
    }
    char sha[41];
    std::snprintf(sha, sizeof sha, "%040x", nextToken_++);
    std::string token = std::string("f0") + (sha + 2);
    u->tokenNames.push_back(name);
    u->tokens.push_back(token);
    nlohmann::json answer = {
        {"id", nextToken_}, {"name", name}, {"sha1", token}, {"token_last_eight", token.substr(32)}};
    return FakeResponse{201, answer.dump(), "application/json"};
  }

  static const std::regex userRe("admin/users/([^/]+)");
  static const std::regex collabRe("repos/(.+)/collaborators/([^/]+)");
  const bool adminCall = (path == "admin/users" && (req.method == "GET" || req.method == "POST")) ||
                         (req.method == "PATCH" && std::regex_match(path, userRe)) ||
                         (req.method == "PUT" && std::regex_match(path, collabRe));
  if (!adminCall) return std::nullopt;
  if (req.header("authorization") != "token " + adminToken_) return forgejoMessage(401, "token is required");

  if (req.method == "GET" && path == "admin/users") {
    std::string search = queryParam(req.rawQuery, "search");
    int limit = 50;
    try {
      limit = std::min(50, std::stoi(queryParam(req.rawQuery, "limit")));
    } catch (...) {
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& u : users_) {
      if (static_cast<int>(list.size()) >= limit) break;
      if (u.login.find(search) != std::string::npos)
        list.push_back({{"id", list.size() + 1}, {"login", u.login}, {"email", u.email}});
    }
    return FakeResponse{200, list.dump(), "application/json"};
  }
  if (req.method == "POST" && path == "admin/users") {
    if (!body.is_object()) return forgejoMessage(400, "bad body");
    std::string login = body.value("username", "");
    if (findUser(login)) return forgejoMessage(422, "user already exists [name: " + login + "]");
    User u{login, body.value("email", ""), body.value("password", ""), {}, {}, {}};
    u.passwordHistory.push_back(u.password);
    users_.push_back(u);
    return FakeResponse{201, nlohmann::json{{"login", login}, {"email", u.email}}.dump(), "application/json"};
  }
  if (req.method == "PATCH" && std::regex_match(path, m, userRe)) {
    User* u = findUser(m[1]);
    if (!u) return forgejoMessage(404, "user does not exist");
    if (body.is_object() && body.contains("password")) {
      u->password = body.value("password", "");
      u->passwordHistory.push_back(u->password);
    }
    return FakeResponse{200, nlohmann::json{{"login", u->login}}.dump(), "application/json"};
  }
  if (req.method == "PUT" && std::regex_match(path, m, collabRe)) {
    auto repo = repos_.find(m[1]);
    if (repo == repos_.end()) return forgejoMessage(404, "repository does not exist");
    if (!findUser(m[2])) return forgejoMessage(422, "user does not exist");
    if (!repo->second.insert(m[2]).second) return forgejoMessage(422, "already a collaborator");
    return FakeResponse{204, "", ""};
  }
  return std::nullopt;
}

}  // namespace fenno::test
