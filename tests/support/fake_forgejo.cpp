/*
 * Answers Forgejo REST calls from state held in memory, so that tests can run real client code
 * against it. Tests script routes or seed users, tokens, repositories and permissions. A request
 * that no scripted route takes reaches answerUnrouted, which takes mu_ once and tries the
 * answerAll reply, the admin calls, the caller's own view, comments and issues in that order. Each
 * helper returns nothing when the request is not its own, which lets the next one try. The setters
 * take the same mutex, while the helpers named "Locked" and the answer helpers expect it to be
 * held already.
 */
#include "support/fake_forgejo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>

namespace fenno::test {

namespace {

std::string forgejoRoute(const std::string& apiPath) { return "/api/v1/" + apiPath; }

FakeResponse forgejoMessage(int status, const std::string& message) {
  return {status, nlohmann::json{{"message", message}}.dump(), "application/json"};
}

// Walks the "&"-separated parts and returns the first one whose key matches. In "limit=5&page=2",
// asking for "page" skips "limit=5" and returns "2". The key is compared undecoded and only the
// value is decoded. A missing key, a key without "=" and an empty value all give "", so callers
// can't tell them apart.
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

// Collects 6 bits per character and emits a byte whenever 8 are ready; bits counts how many are
// left over, minus 8. For "YT", values 24 and 19 make val 1555 and bits 4, and 1555 >> 4 is 97,
// "a". Decoding stops at the first character outside the alphabet, which covers "=" padding. Old
// high bits of val overflow harmlessly because it is unsigned and each byte is masked.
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

// The root user takes its token from the member adminToken_, since the parameter has been moved
// from by then. No scopes are recorded for that token, which callerAnswer takes as all scopes. The
// fallback handler captures this, so the object has to stay at its address while the server runs.
FakeForgejo::FakeForgejo(FakeHttpServer::Mode mode, std::string adminToken)
    : adminToken_(std::move(adminToken)), server_(mode) {
  User root{"root", "root@preexisting.test", "root-password", {}, {}, {adminToken_}, {}, true};
  users_.push_back(root);
  server_.onUnmatched([this](const RecordedRequest& r) { return answerUnrouted(r); });
}

void FakeForgejo::on(const std::string& method, const std::string& apiPath, FakeResponse response) {
  server_.on(method, forgejoRoute(apiPath), std::move(response));
}

void FakeForgejo::onQueries(const std::string& method, const std::string& apiPath,
                            std::map<std::string, FakeResponse> byQuery) {
  // The map is shared and const, so copies of the handler use one table that lives as long as the
  // last of them.
  auto answers = std::make_shared<const std::map<std::string, FakeResponse>>(std::move(byQuery));
  server_.onHandler(method, forgejoRoute(apiPath), [answers](const RecordedRequest& req) {
    // The raw query is compared as a whole string, so parameter order and escaping count: a script
    // for "state=open&limit=20" does not answer "limit=20&state=open".
    const auto it = answers->find(req.rawQuery);
    if (it == answers->end()) return FakeResponse::text(404, "no script for query " + req.rawQuery + "\n");
    return it->second;
  });
}

// The handler is passed on without mu_ being taken around it, so it may call methods that lock
// mu_, such as addUser.
void FakeForgejo::onHandler(const std::string& method, const std::string& apiPath, FakeHandler handler) {
  server_.onHandler(method, forgejoRoute(apiPath), std::move(handler));
}

void FakeForgejo::setClockOffset(std::chrono::seconds offset) {
  std::lock_guard<std::mutex> lock(mu_);
  clockOffset_ = offset;
}

// Permissions are kept apart from the collaborator sets: this adds no collaborator, and
// addCollaborator does not change what permissionLocked reports.
void FakeForgejo::setPermission(const std::string& repo, const std::string& login,
                                const std::string& permission) {
  std::lock_guard<std::mutex> lock(mu_);
  userLocked(login);
  // operator[] creates the repository entry when it is new; without one, callerAnswer would answer
  // 404 for the repository.
  repos_[repo];
  permissions_[repo][login] = permission;
}

// Adding the same token again for a login replaces its scopes. If two logins hold the same token,
// callerLocked picks the one that comes first in users_.
void FakeForgejo::addToken(const std::string& token, const std::string& login,
                           std::vector<std::string> scopes) {
  std::lock_guard<std::mutex> lock(mu_);
  User& u = userLocked(login);
  u.tokens.push_back(token);
  u.tokenScopes[token] = std::move(scopes);
}

FakeForgejo::User* FakeForgejo::findUserLocked(const std::string& login) {
  for (auto& u : users_) {
    if (u.login == login) return &u;
  }
  return nullptr;
}

// The reference points into the users_ vector, so it is good only until the next user is added. A
// user made here starts with an empty passwordHistory, so that list shows just the passwords set
// through API calls.
FakeForgejo::User& FakeForgejo::userLocked(const std::string& login) {
  if (User* u = findUserLocked(login)) return *u;
  users_.push_back(User{login, login + "@preexisting.test", "old-password", {}, {}, {}, {}, false});
  return users_.back();
}

// Only the exact prefix "token " counts; Basic or any other scheme gives nullptr. scopes is
// written only when a user is found, and a token with no recorded scopes yields an empty list,
// which callerAnswer reads as all scopes.
FakeForgejo::User* FakeForgejo::callerLocked(const RecordedRequest& req, std::vector<std::string>* scopes) {
  const std::string auth = req.header("authorization");
  if (auth.rfind("token ", 0) != 0) return nullptr;
  const std::string token = auth.substr(6);
  for (auto& u : users_) {
    if (std::find(u.tokens.begin(), u.tokens.end(), token) == u.tokens.end()) continue;
    if (scopes) {
      auto it = u.tokenScopes.find(token);
      *scopes = it == u.tokenScopes.end() ? std::vector<std::string>{} : it->second;
    }
    return &u;
  }
  return nullptr;
}

// The first rule that fits wins: site administrator, then owner by the name before the slash, then
// a permission set by a test, then "read". So alice gets "owner" on "alice/tools" even if
// setPermission gave her "read" there.
std::string FakeForgejo::permissionLocked(const std::string& repo, const User& user) const {
  if (user.siteAdmin) return "owner";
  if (repo.substr(0, repo.find('/')) == user.login) return "owner";
  auto r = permissions_.find(repo);
  if (r != permissions_.end()) {
    auto p = r->second.find(user.login);
    if (p != r->second.end()) return p->second;
  }
  return "read";
}

// Scripted routes still answer as before, because the server asks answerUnrouted only for requests
// that none of them matches.
void FakeForgejo::answerAll(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  answerAll_ = FakeResponse::json(status, std::move(body));
}

void FakeForgejo::addUser(const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  userLocked(login);
}

void FakeForgejo::addRepo(const std::string& ownerAndName) {
  std::lock_guard<std::mutex> lock(mu_);
  repos_[ownerAndName];
}

void FakeForgejo::addCollaborator(const std::string& ownerAndName, const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  repos_[ownerAndName].insert(login);
}

// Makes a later token request with this name fail with 400. Unlike addToken, it does not create
// the user: an unknown login is ignored.
void FakeForgejo::addTokenName(const std::string& login, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_) {
    if (u.login == login) u.tokenNames.push_back(name);
  }
}

// Only the names go; tokens already generated stay valid with their scopes.
void FakeForgejo::forgetTokenNames(const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_) {
    if (u.login == login) u.tokenNames.clear();
  }
}

// Returns a copy, so the caller can read it without the lock while requests keep changing the
// original.
std::optional<FakeForgejo::User> FakeForgejo::user(const std::string& login) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& u : users_) {
    if (u.login == login) return u;
  }
  return std::nullopt;
}

// An unknown repository and one without collaborators both give an empty set.
std::set<std::string> FakeForgejo::collaborators(const std::string& ownerAndName) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = repos_.find(ownerAndName);
  return it == repos_.end() ? std::set<std::string>{} : it->second;
}

// A timeout is not reported separately: the result then simply holds fewer than n requests, so the
// caller should check its size.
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

// Picks GETs by a piece of the path, so permission calls answered by scripted routes are included,
// while collaborator grants, which are PUTs, are not.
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
  // Held for the whole answer, so each request sees one consistent state. The mutex is not
  // recursive: a helper that called a locking method such as addUser from here would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  // Comes before the prefix check, so paths outside the API get this answer too.
  if (answerAll_) return *answerAll_;
  if (req.rawPath.rfind(prefix, 0) != 0) return notFound;
  // Decoding happens before the patterns are matched, so an escaped slash in a name counts as a
  // path separator.
  const std::string path = percentDecode(req.rawPath.substr(prefix.size()));
  if (auto admin = adminAnswer(req, path)) return *admin;
  if (auto own = callerAnswer(req, path)) return *own;
  static const std::regex commentRe("repos/[^/]+/[^/]+/issues/[0-9]+/comments");
  if (req.method == "POST" && std::regex_match(path, commentRe)) {
    // With exceptions turned off, a malformed body becomes a discarded value that is not an
    // object, and the comment is stored with empty text instead of the handler throwing.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string text = body.is_object() && body.contains("body") && body["body"].is_string()
                                 ? body["body"].get<std::string>()
                                 : "";
    const std::string auth = req.header("authorization");
    const int64_t id = storePostedLocked(path, auth.rfind("token ", 0) == 0 ? auth.substr(6) : "", text);
    return FakeResponse{201, nlohmann::json{{"id", id}, {"body", text}}.dump(), "application/json"};
  }
  if (auto list = repoCommentsAnswer(req, path)) return *list;
  if (auto issue = issueAnswer(req, path)) return *issue;
  return notFound;
}

namespace {

// id is the user's position in users_ plus one, so root, added first, has id 1. Callers must pass
// the position in users_, not in a sorted or filtered list.
nlohmann::json userJson(const FakeForgejo::User& u, std::size_t id) {
  return {{"id", id}, {"login", u.login}, {"email", u.email}, {"is_admin", u.siteAdmin}};
}

// A missing or non-numeric limit makes stoi throw and gives the default: no limit gives 30, "0"
// gives 30, "20" gives 20 and "200" gives 50.
int listLimit(const std::string& query) {
  // Forgejo's paging: DEFAULT_PAGING_NUM 30, MAX_RESPONSE_ITEMS 50.
  try {
    const int limit = std::stoi(queryParam(query, "limit"));
    return limit <= 0 ? 30 : std::min(limit, 50);
  } catch (...) {
    return 30;
  }
}

// Pages count from 1; a missing, unreadable, zero or negative page is served as page 1.
int listPage(const std::string& query) {
  try {
    return std::max(1, std::stoi(queryParam(query, "page")));
  } catch (...) {
    return 1;
  }
}

}  // namespace

// The admin API (mu_ held); nothing when the request is none of its calls.
std::optional<FakeResponse> FakeForgejo::adminAnswer(const RecordedRequest& req, const std::string& path) {
  auto body = nlohmann::json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
  std::smatch m;

  static const std::regex tokensRe("users/([^/]+)/tokens");
  // Handled ahead of the admin token check below, because this call authenticates with the user's
  // own password.
  if (req.method == "POST" && std::regex_match(path, m, tokensRe)) {
    std::string auth = req.header("authorization");
    if (auth.rfind("Basic ", 0) != 0) return forgejoMessage(401, "basic auth required");
    std::string cred = base64Decode(auth.substr(6));
    // Splits at the first colon, so a password may itself contain colons. The comparison uses the
    // current password, so a PATCH of the password makes the old one fail here at once.
    auto colon = cred.find(':');
    User* u = findUserLocked(m[1]);
    if (!u || colon == std::string::npos || cred.substr(0, colon) != u->login ||
        cred.substr(colon + 1) != u->password) {
      return forgejoMessage(401, "user/password mismatch");
    }
    // A request without a name uses "", which is subject to the same rule: a second nameless token
    // for that user gets 400.
    std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                           ? body["name"].get<std::string>()
                           : "";
    // A name in use: 400, as user/app.go CreateAccessToken answers.
    for (const auto& n : u->tokenNames) {
      if (n == name) return forgejoMessage(400, "access token name has been used already");
    }
    char sha[41];
    // The counter is printed as 40 hex digits and the first two are replaced by "f0", which keeps
    // the length at 40. The first token is "f0", 37 zeros and "1". The counter makes every
    // generated token distinct and the same from run to run.
    std::snprintf(sha, sizeof sha, "%040x", nextToken_++);
    std::string token = std::string("f0") + (sha + 2);
    std::vector<std::string> scopes;
    if (body.is_object() && body.contains("scopes") && body["scopes"].is_array()) {
      for (const auto& sc : body["scopes"]) {
        if (sc.is_string()) scopes.push_back(sc.get<std::string>());
      }
    }
    u->tokenNames.push_back(name);
    u->tokens.push_back(token);
    // Recorded together with the token so that callerLocked finds both on the next request. A
    // request that named no scopes stores an empty list, which means full access.
    u->tokenScopes[token] = scopes;
    nlohmann::json answer = {
        {"id", nextToken_}, {"name", name}, {"sha1", token}, {"token_last_eight", token.substr(32)}};
    return FakeResponse{201, answer.dump(), "application/json"};
  }

  static const std::regex userRe("admin/users/([^/]+)");
  static const std::regex collabRe("repos/(.+)/collaborators/([^/]+)");
  // Decided before the token is checked, so that a request which is no admin call falls through to
  // the later helpers instead of getting 401.
  const bool adminCall = (path == "admin/users" && (req.method == "GET" || req.method == "POST")) ||
                         (req.method == "PATCH" && std::regex_match(path, userRe)) ||
                         (req.method == "PUT" && std::regex_match(path, collabRe));
  if (!adminCall) return std::nullopt;
  // Compares with the one admin token itself, so a token of any other user gets 401 here whatever
  // its scopes.
  if (req.header("authorization") != "token " + adminToken_) return forgejoMessage(401, "token is required");

  if (req.method == "GET" && path == "admin/users") {
    // GET admin/users (swagger op adminSearchUsers): source_id, login_name,
    // sort, page and limit only; `search` is no parameter and is ignored.
    std::vector<std::size_t> order(users_.size());
    // Sorts positions rather than the users themselves, because ids come from positions in users_
    // and callers may hold pointers into it.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return users_[a].login < users_[b].login; });
    const std::string loginName = queryParam(req.rawQuery, "login_name");
    if (!loginName.empty()) {
      order.erase(std::remove_if(order.begin(), order.end(),
                                 [&](std::size_t i) { return users_[i].login != loginName; }),
                  order.end());
    }
    const std::size_t limit = static_cast<std::size_t>(listLimit(req.rawQuery));
    // With 65 users, limit=50 and page=2 skip 50 and list the last 15. A page past the end gives
    // an empty list. X-Total-Count stays 65, since it counts the matches before paging.
    const std::size_t skip = static_cast<std::size_t>(listPage(req.rawQuery) - 1) * limit;
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t k = skip; k < order.size() && list.size() < limit; ++k)
      list.push_back(userJson(users_[order[k]], order[k] + 1));
    FakeResponse resp{200, list.dump(), "application/json"};
    resp.headers.emplace_back("X-Total-Count", std::to_string(order.size()));
    return resp;
  }
  if (req.method == "POST" && path == "admin/users") {
    if (!body.is_object()) return forgejoMessage(400, "bad body");
    std::string login = body.value("username", "");
    if (findUserLocked(login)) return forgejoMessage(422, "user already exists [name: " + login + "]");
    User u{login, body.value("email", ""), body.value("password", ""), {}, {}, {}, {}, false};
    // The first password goes into the history as well, so after one PATCH that sets a password
    // the list holds two entries.
    u.passwordHistory.push_back(u.password);
    users_.push_back(u);
    return FakeResponse{201, nlohmann::json{{"login", login}, {"email", u.email}}.dump(), "application/json"};
  }
  if (req.method == "PATCH" && std::regex_match(path, m, userRe)) {
    User* u = findUserLocked(m[1]);
    if (!u) return forgejoMessage(404, "user does not exist");
    // The password is the only field applied; a PATCH without one changes nothing and still
    // answers 200.
    if (body.is_object() && body.contains("password")) {
      u->password = body.value("password", "");
      u->passwordHistory.push_back(u->password);
    }
    return FakeResponse{200, nlohmann::json{{"login", u->login}}.dump(), "application/json"};
  }
  if (req.method == "PUT" && std::regex_match(path, m, collabRe)) {
    // PUT collaborators (repo/collaborators.go AddOrUpdateCollaborator): 422
    // for a user that does not exist, 204 when added and when already one.
    auto repo = repos_.find(m[1]);
    // The repository is looked up first, so a grant with both an unknown repository and an unknown
    // user answers 404, not 422.
    if (repo == repos_.end()) return forgejoMessage(404, "repository does not exist");
    if (!findUserLocked(m[2]))
      return forgejoMessage(422, "user does not exist [uid: 0, name: " + m[2].str() + "]");
    repo->second.insert(m[2]);
    return FakeResponse{204, "", ""};
  }
  return std::nullopt;
}

// Calls answered from the caller's own identity (mu_ held).
std::optional<FakeResponse> FakeForgejo::callerAnswer(const RecordedRequest& req, const std::string& path) {
  if (req.method != "GET") return std::nullopt;
  if (path == "version") {
    // GET version (misc/version.go): no token needed.
    const std::time_t now = std::time(nullptr) + clockOffset_.count();
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char date[64];
    // The day and month names follow the process locale; an HTTP date needs the English ones of
    // the default "C" locale.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    FakeResponse r{200, R"({"version":"11.0.1+gitea-1.22.0"})", "application/json"};
    r.headers.push_back({"Date", date});
    return r;
  }
  std::smatch m;
  static const std::regex oneUserRe("users/([^/]+)");
  // Answered before the caller is looked up, so this call needs no token, unlike GET user below.
  if (std::regex_match(path, m, oneUserRe)) {
    // GET users/{username} (user/user.go GetInfo): the user, or 404.
    for (std::size_t i = 0; i < users_.size(); ++i) {
      if (users_[i].login == m[1]) return FakeResponse{200, userJson(users_[i], i + 1).dump(), "application/json"};
    }
    return FakeResponse{404,
                        nlohmann::json{{"errors", {"user redirect does not exist [name: " + m[1].str() + "]"}},
                                       {"message", "The target couldn't be found."}}
                            .dump(),
                        "application/json"};
  }
  static const std::regex repoRe("repos/([^/]+/[^/]+)");
  static const std::regex permRe("repos/([^/]+/[^/]+)/collaborators/([^/]+)/permission");
  const bool isUser = path == "user";
  const bool isRepo = std::regex_match(path, m, repoRe);
  std::smatch pm;
  const bool isPerm = !isRepo && std::regex_match(path, pm, permRe);
  // Leaves other GETs, such as those for comments and issues, to the helpers that answerUnrouted
  // tries next.
  if (!isUser && !isRepo && !isPerm) return std::nullopt;

  std::vector<std::string> scopes;
  User* caller = callerLocked(req, &scopes);
  if (!caller) return forgejoMessage(401, "token is required");
  // A write scope includes reading: for "read:user" the area is "user", so "read:user",
  // "write:user" and "all" each pass. An empty list passes everything.
  auto hasScope = [&](const std::string& want) {
    if (scopes.empty()) return true;
    const std::string area = want.substr(want.find(':') + 1);
    for (const auto& s : scopes) {
      if (s == want || s == "write:" + area || s == "all") return true;
    }
    return false;
  };
  if (isUser) {
    // GET user needs the read:user scope (api.go tokenRequiresScopes).
    if (!hasScope("read:user"))
      return forgejoMessage(403, "token does not have at least one of required scope(s): [read:user]");
    // The caller points into users_, so the pointer difference is its position, giving the same id
    // as the user list and GET users/{name}.
    const auto id = static_cast<std::size_t>(caller - users_.data()) + 1;
    return FakeResponse{200, userJson(*caller, id).dump(), "application/json"};
  }
  // Checked before the repository is looked up, so a token lacking the scope gets 403 even for a
  // repository that does not exist.
  if (!hasScope("read:repository"))
    return forgejoMessage(403, "token does not have at least one of required scope(s): [read:repository]");
  const std::string repo = isRepo ? m[1].str() : pm[1].str();
  if (repos_.count(repo) == 0) return forgejoMessage(404, "The target couldn't be found.");
  const std::string mine = permissionLocked(repo, *caller);
  const bool callerAdmin = mine == "admin" || mine == "owner";
  if (isRepo) {
    // GET repos/{owner}/{repo}: `permissions` are the caller's (convert.ToRepo).
    nlohmann::json answer = {
        {"full_name", repo},
        {"permissions", {{"admin", callerAdmin}, {"push", callerAdmin || mine == "write"}, {"pull", true}}}};
    return FakeResponse{200, answer.dump(), "application/json"};
  }
  // GET .../collaborators/{login}/permission (repo/collaborators.go
  // GetRepoPermissions): 404 for an unknown login, then 403 unless the
  // caller is a site admin, a repository admin or that login.
  const User* who = findUserLocked(pm[2]);
  if (!who) return forgejoMessage(404, "user does not exist [uid: 0, name: " + pm[2].str() + "]");
  if (!caller->siteAdmin && !callerAdmin && caller != who) {
    return forgejoMessage(403,
                          "Only admins can query all permissions, repo admins can query all repo "
                          "permissions, collaborators can query only their own");
  }
  // A known user without a permission of their own gets "read" here rather than an error, because
  // permissionLocked falls back to it.
  const std::string theirs = permissionLocked(repo, *who);
  return FakeResponse{200, nlohmann::json{{"permission", theirs}, {"role_name", theirs}}.dump(),
                      "application/json"};
}

}  // namespace fenno::test
