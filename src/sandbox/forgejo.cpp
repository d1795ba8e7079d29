/*
 * Serves a small part of Forgejo's REST API from memory over HTTP or HTTPS: the token's user, and
 * the issues and comments of repositories. Each request reaches serve(), which parses the path,
 * checks the token and then answers or hands over to a serve... helper. Users, issues, comments
 * and the two callbacks are guarded by mu_, which is not recursive: functions ending in Locked
 * expect it to be held, while comments() and postComment() take it themselves and must be called
 * without it. A comment sent over HTTP takes the same route through postComment() as one added
 * directly, so both reach the observer and the publisher.
 */
#include "sandbox/forgejo.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "shell/relay.h"

namespace fenno::sandbox {

namespace {

constexpr std::string_view apiPrefix = "/api/v1/repos/";

// "/api/v1/repos/o/r/issues/12[/comments]" -> repo, number, comments?
bool parseIssuePath(const std::string& path, std::string& repo, int64_t& number, bool& comments) {
  if (!hasPrefix(path, apiPrefix)) return false;
  // The prefix is cut off first, so "o/r/issues/12" gives 4 parts and a trailing "comments" makes
  // 5.
  auto parts = split(std::string_view(path).substr(apiPrefix.size()), "/");
  if (parts.size() != 4 && parts.size() != 5) return false;
  if (parts[2] != "issues" || (parts.size() == 5 && parts[4] != "comments")) return false;
  if (parts[0].empty() || parts[1].empty() || parts[3].empty()) return false;
  number = 0;
  for (char c : parts[3]) {
    // The bound is tested before the multiplication, so the largest result is 10,000,000,009, far
    // inside int64_t. Signs and other non-digits make the path unknown rather than the number
    // invalid.
    if (c < '0' || c > '9' || number > 1'000'000'000) return false;
    number = number * 10 + (c - '0');
  }
  repo = parts[0] + "/" + parts[1];
  comments = parts.size() == 5;
  return true;
}

Json userJson(const std::string& login) {
  Json user = Json::object();
  user["login"] = login;
  return user;
}

// Shared by the answer to a new comment, an issue's comment list and the repository-wide list; the
// last one adds its URLs and update time to this object.
Json commentJson(const Forgejo::Comment& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["body"] = c.body;
  j["user"] = userJson(c.user);
  j["created_at"] = c.createdAt;
  return j;
}

// Rebuilding the time from its whole seconds drops the fraction, so stored times have the same
// precision as the since and before filters.
std::string nowRFC3339() { return formatRFC3339Nano(Time::fromUnix(Time::now().unixSec)); }

// --- The repository's comment record, as Forgejo serves it. ---
// GET /api/v1/repos/{owner}/{name}/issues/comments?since=&before=&page=&limit=

// "/api/v1/repos/o/r/issues/comments" -> "o/r".
bool parseRepoCommentsPath(const std::string& path, std::string& repo) {
  if (!hasPrefix(path, apiPrefix)) return false;
  auto parts = split(std::string_view(path).substr(apiPrefix.size()), "/");
  if (parts.size() != 4 || parts[2] != "issues" || parts[3] != "comments") return false;
  if (parts[0].empty() || parts[1].empty()) return false;
  repo = parts[0] + "/" + parts[1];
  return true;
}

// A raw query value as Go reads a form ('+' is a space, then %-escapes).
std::string formValue(const std::string& rawQuery, std::string_view key) {
  for (const auto& part : split(rawQuery, "&")) {
    auto eq = part.find('=');
    // Without a "=" the position is npos and substr() takes the whole part, so a bare "since"
    // matches with an empty value. The first matching key wins, and keys are compared without
    // decoding.
    if (std::string_view(part).substr(0, eq) != key) continue;
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    // Plus signs are replaced before the escapes are decoded; the other order would turn an
    // encoded plus, "%2B", into a space.
    for (char& c : v) {
      if (c == '+') c = ' ';
    }
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto hex = [](char h) {
        return h >= '0' && h <= '9'                     ? h - '0'
               : (h | 0x20) >= 'a' && (h | 0x20) <= 'f' ? (h | 0x20) - 'a' + 10
                                                        : -1;
      };
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape that is cut short or has a non-hex
      // digit is copied through as it stands.
      if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2])));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  return "";
}

int formInt(const std::string& rawQuery, std::string_view key) {
  const std::string v = formValue(rawQuery, key);
  int n = 0;
  for (char c : v) {
    // Bad input counts as 0, the same as a missing value, and the callers' defaults then apply.
    // Testing n before the multiplication keeps it at 10,000,009 or less, so an int cannot
    // overflow.
    if (c < '0' || c > '9' || n > 1'000'000) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The list: filtered on the update time (inclusive, whole seconds), in
// (created, id) order, paged only when page > 0 (limit capped at 50,
// default 30), with the web URLs that name the issue or pull request.
void serveRepoComments(const ServerRequest& req, ServerResponse& resp, const std::string& repo,
                       const std::vector<Forgejo::Comment>& all, const std::string& webBase) {
  // The defaults span the full int64_t range, so a missing since or before filters nothing out.
  int64_t bounds[2] = {INT64_MIN, INT64_MAX};
  const char* names[2] = {"since", "before"};
  for (int i = 0; i < 2; ++i) {
    const std::string v = formValue(req.rawQuery, names[i]);
    if (v.empty()) continue;
    auto t = parseRFC3339(v);
    // A value has to parse and also contain a "T" between date and time; otherwise the request
    // gets a 422 naming the parameter.
    if (!t.ok() || v.find('T') == std::string::npos) {
      return resp.json(422, "{\"message\":\"invalid " + std::string(names[i]) + "\"}\n");
    }
    bounds[i] = t->unixSec;
  }
  std::vector<const Forgejo::Comment*> match;
  for (const auto& c : all) {
    // The creation time stands in for the update time, here and in updated_at below. Both bounds
    // are inclusive: a since equal to a comment's second still returns that comment.
    auto updated = parseRFC3339(c.createdAt);
    const int64_t u = updated.ok() ? updated->unixSec : 0;
    // The pointers refer to elements of the caller's vector, which has to outlive this call.
    // Nothing is sorted; the order is that in which postComment() appended the comments.
    if (c.repo == repo && u >= bounds[0] && u <= bounds[1]) match.push_back(&c);
  }
  // Ids grow with creation, and times are whole seconds: (created, id).
  const int page = formInt(req.rawQuery, "page");
  int limit = formInt(req.rawQuery, "limit");
  if (limit <= 0) limit = 30;
  if (limit > 50) limit = 50;
  std::size_t from = 0, to = match.size();
  if (page > 0) {
    // With 45 matches and a limit of 20, page 2 covers 20 to 40 and page 3 covers 40 to 45. Page 4
    // would start at 60, is clamped to 45 and yields an empty list instead of reading past the
    // end.
    from = std::min(match.size(), static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(limit));
    to = std::min(match.size(), from + static_cast<std::size_t>(limit));
  }
  Json list = Json::array();
  for (std::size_t i = from; i < to; ++i) {
    const Forgejo::Comment& c = *match[i];
    Json j = commentJson(c);
    const std::string url = webBase + "/" + repo + "/issues/" + std::to_string(c.issue);
    j["html_url"] = url + "#issuecomment-" + std::to_string(c.id);
    j["issue_url"] = url;
    j["pull_request_url"] = "";
    j["updated_at"] = c.createdAt;
    list.push_back(std::move(j));
  }
  resp.json(200, jsonEncode(list));
}

// "/api/v1/repos/o/r/issues" -> "o/r".
bool parseRepoIssuesPath(const std::string& path, std::string& repo) {
  if (!hasPrefix(path, apiPrefix)) return false;
  auto parts = split(std::string_view(path).substr(apiPrefix.size()), "/");
  if (parts.size() != 3 || parts[2] != "issues" || parts[0].empty() || parts[1].empty()) return false;
  repo = parts[0] + "/" + parts[1];
  return true;
}

// The token of "Authorization: token <t>", or empty.
std::string tokenOf(const ServerRequest& req) {
  const std::string_view auth = req.header("authorization");
  return hasPrefix(auth, "token ") ? std::string(auth.substr(6)) : std::string();
}

}  // namespace

Forgejo::Forgejo() {
  // No other route is registered here, so the not-found handler receives the requests and serve()
  // does the routing. The HTTPS server is given the same function in start().
  server_.handleNotFound([this](const ServerRequest& req, ServerResponse& resp) { serve(req, resp); });
}

Forgejo::~Forgejo() { stop(); }

void Forgejo::addUser(const std::string& token, const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  // The token is the key, so several tokens may name the same login, and adding a known token
  // again replaces its login.
  users_[token] = login;
}

void Forgejo::addIssue(const std::string& repo, int64_t number, const std::string& title,
                       const std::string& author) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string now = nowRFC3339();
  Issue issue;
  // Ids come from one counter across all repositories, while the number is chosen by the caller
  // and identifies the issue only within its repository.
  issue.id = nextIssueId_++;
  issue.title = title;
  issue.author = author;
  issue.createdAt = issue.updatedAt = now;
  issues_[{repo, number}] = std::move(issue);
}

// The caller must hold mu_ and may use the pointer only while it does, as it points into the
// issues_ map. Null means there is no such issue.
Forgejo::Issue* Forgejo::issueLocked(const std::string& repo, int64_t number) {
  auto it = issues_.find({repo, number});
  return it == issues_.end() ? nullptr : &it->second;
}

// The fields of Forgejo's Issue that a client reads; closed_at and
// pull_request are null when they do not apply, as Forgejo sends them.
Json Forgejo::issueJsonLocked(const std::string& repo, int64_t number, const Issue& issue) const {
  // Called with mu_ held, since the issue is a reference into the map. That works because url()
  // does not take the lock.
  const std::string path = repo + "/issues/" + std::to_string(number);
  Json j = Json::object();
  j["id"] = issue.id;
  j["url"] = url() + "/api/v1/repos/" + path;
  j["html_url"] = url() + "/" + path;
  j["number"] = number;
  j["user"] = userJson(issue.author);
  j["title"] = issue.title;
  j["body"] = issue.body;
  j["labels"] = Json::array();
  // There is no separate state field: an issue is open exactly while closedAt is empty, so state
  // and closed_at cannot disagree.
  j["state"] = issue.closedAt.empty() ? "open" : "closed";
  j["comments"] = issue.comments;
  j["created_at"] = issue.createdAt;
  j["updated_at"] = issue.updatedAt;
  j["closed_at"] = issue.closedAt.empty() ? Json(nullptr) : Json(issue.closedAt);
  j["pull_request"] = nullptr;
  return j;
}

// Forgejo's answer for what does not exist (APIContext.NotFound).
void Forgejo::notFound(ServerResponse& resp) const {
  Json j = Json::object();
  j["message"] = "The target couldn't be found.";
  j["url"] = url() + "/api/swagger";
  j["errors"] = Json::array();
  resp.json(404, jsonEncode(j));
}

void Forgejo::setPublish(Publish publish) {
  std::lock_guard<std::mutex> lock(mu_);
  publish_ = std::move(publish);
}

void Forgejo::setObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

// With a certificate the HTTPS server is started and the plain one stays unused. Otherwise binding
// comes first, so that a bind error is returned before a thread exists, and the wait ensures the
// server is serving when this returns.
Error Forgejo::start(const std::string& host, int port, std::shared_ptr<const SelfSignedCert> cert) {
  if (cert) {
    https_ = std::make_unique<HttpsServer>(
        std::move(cert), [this](const ServerRequest& req, ServerResponse& resp) { serve(req, resp); });
    return https_->start(host, port);
  }
  if (auto err = server_.bind(host, port)) return err;
  serveThread_ = std::thread([this] { (void)server_.serve(); });
  server_.waitUntilServing();
  return {};
}

// Which scheme and port apply is known only once start() has run, because https_ is set there.
std::string Forgejo::url() const {
  if (https_) return "https://127.0.0.1:" + std::to_string(https_->port());
  return "http://127.0.0.1:" + std::to_string(server_.port());
}

void Forgejo::stop() {
  if (https_) https_->stop();
  if (serveThread_.joinable()) {
    // The thread ends when serve() returns, so the server is closed before the join. After the
    // join the thread is no longer joinable, and a second call, such as the destructor's, skips
    // this block.
    server_.close();
    serveThread_.join();
  }
}

Result<Forgejo::Comment> Forgejo::postComment(const std::string& token, const std::string& repo,
                                              int64_t issue, const std::string& body) {
  Comment c;
  Publish publish;
  Observer observer;
  std::string title;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto user = users_.find(token);
    if (user == users_.end()) return makeError("unknown token");
    Issue* known = issueLocked(repo, issue);
    if (known == nullptr) return makeError("issue " + repo + "#" + std::to_string(issue) + " does not exist");
    // Id, timestamp and append happen under one lock, which keeps comments_ in id order; the
    // repository-wide list relies on that.
    c = Comment{nextId_++, repo, issue, user->second, body, nowRFC3339()};
    comments_.push_back(c);
    ++known->comments;
    known->updatedAt = c.createdAt;
    title = known->title;
    // The callbacks are copied out and run after the lock is released, so they may call methods
    // such as comments() without deadlocking on mu_.
    publish = publish_;
    observer = observer_;
  }
  // The comment is already stored at this point, so a callback that reads the comments back finds
  // it. The observer runs before the event is published.
  if (observer) observer(c);
  if (publish) {
    wakeupEvent evt;
    evt.Event = "issue_comment";
    evt.Repo = repo;
    evt.Issue = issue;
    evt.Title = title;
    evt.User = c.user;
    evt.Comment = body;
    // Forgejo's webhook names the comment; the record carries its id too.
    Json record = wakeupEventToJson(evt);
    record["comment_id"] = c.id;
    publish(jsonEncode(record));
  }
  return c;
}

std::vector<Forgejo::Comment> Forgejo::comments() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy made under the lock, so callers can walk it while new comments arrive.
  return comments_;
}

bool Forgejo::knownToken(const ServerRequest& req) const {
  const std::string token = tokenOf(req);
  std::lock_guard<std::mutex> lock(mu_);
  return users_.count(token) > 0;
}

// GET /api/v1/user (swagger op userGetCurrent): the token's own user, 401
// for a token Forgejo does not know.
void Forgejo::serveCurrentUser(const std::string& token, ServerResponse& resp) {
  std::lock_guard<std::mutex> lock(mu_);
  auto user = users_.find(token);
  if (user == users_.end()) return resp.json(401, "{\"message\":\"token is required\"}\n");
  Json me = userJson(user->second);
  // The id is the entry's position in users_ plus one, so the first entry gets 1.
  me["id"] = static_cast<int64_t>(std::distance(users_.begin(), user)) + 1;
  me["is_admin"] = false;
  resp.json(200, jsonEncode(me));
}

void Forgejo::serve(const ServerRequest& req, ServerResponse& resp) {
  if (req.path == "/api/v1/user") {
    if (req.method != "GET") return resp.text(405, "method not allowed");
    return serveCurrentUser(tokenOf(req), resp);
  }
  std::string repo;
  int64_t number = 0;
  bool wantComments = false;
  // The two repository-wide paths are tried before the numbered one. A parser that fails leaves
  // repo unset, so the value comes from the one that matched.
  const bool repoComments = parseRepoCommentsPath(req.path, repo);
  const bool repoIssues = !repoComments && parseRepoIssuesPath(req.path, repo);
  // An unserved path gets a plain-text 404 before the token is looked at; a missing issue gets the
  // JSON 404 from notFound(), and only after the token check.
  if (!repoComments && !repoIssues && !parseIssuePath(req.path, repo, number, wantComments)) {
    return resp.text(404, "404 page not found");
  }
  const std::string token = tokenOf(req);
  std::string login;
  {
    // The lock covers just the lookup and the copy of the login. It has to be free again below,
    // where comments(), postComment() and the helpers take it themselves.
    std::lock_guard<std::mutex> lock(mu_);
    auto user = users_.find(token);
    if (user == users_.end()) return resp.json(401, "{\"message\":\"token is required\"}\n");
    login = user->second;
  }
  if (repoComments) {
    if (req.method != "GET") return resp.text(405, "method not allowed");
    return serveRepoComments(req, resp, repo, comments(), url());
  }
  if (repoIssues) {
    if (req.method != "POST") return resp.text(405, "method not allowed");
    return serveCreateIssue(req, resp, repo, login);
  }
  {
    // Existence is settled before the method, so any request for an unknown issue gets 404 rather
    // than 405.
    std::lock_guard<std::mutex> lock(mu_);
    if (issueLocked(repo, number) == nullptr) return notFound(resp);
  }
  if (!wantComments) return serveIssue(req, resp, repo, number);
  if (req.method == "POST") {
    auto parsed = jsonParse(req.body);
    // A body that is not valid JSON is treated like an empty comment, and both get the 422.
    std::string body = parsed.ok() ? jsonString(*parsed, "body") : "";
    if (body.empty()) return resp.json(422, "{\"message\":\"body is required\"}\n");
    auto c = postComment(token, repo, number, body);
    if (!c.ok()) return notFound(resp);
    return resp.json(201, jsonEncode(commentJson(*c)));
  }
  if (req.method != "GET") return resp.text(405, "method not allowed");
  // GET .../issues/{n}/comments (swagger op issueGetComments): no paging,
  // every comment at once, X-Total-Count their number.
  Json list = Json::array();
  for (const auto& c : comments()) {
    if (c.repo == repo && c.issue == number) list.push_back(commentJson(c));
  }
  resp.headers.emplace_back("X-Total-Count", std::to_string(list.size()));
  resp.json(200, jsonEncode(list));
}

// POST /api/v1/repos/{o}/{r}/issues (swagger op issueCreateIssue): 201 and
// the issue, numbered after the repository's highest; a title is required.
void Forgejo::serveCreateIssue(const ServerRequest& req, ServerResponse& resp, const std::string& repo,
                               const std::string& login) {
  auto parsed = jsonParse(req.body);
  if (!parsed.ok() || !parsed->is_object()) return resp.json(422, "{\"message\":\"invalid JSON body\"}\n");
  const std::string title = jsonString(*parsed, "title");
  if (title.empty()) return resp.json(422, "{\"message\":\"[Title]: Required\"}\n");
  // Held from the search for a number through the insertion, so two requests at the same time
  // cannot be given the same number.
  std::lock_guard<std::mutex> lock(mu_);
  int64_t number = 1;
  for (const auto& [key, issue] : issues_) {
    // With issues 3 and 7 in the repository the new one is 8; a repository without issues starts
    // at 1. Other repositories do not count.
    if (key.first == repo) number = std::max(number, key.second + 1);
  }
  const std::string now = nowRFC3339();
  Issue issue;
  issue.id = nextIssueId_++;
  issue.title = title;
  issue.author = login;
  issue.body = jsonString(*parsed, "body");
  issue.createdAt = issue.updatedAt = now;
  // Only a JSON true creates the issue closed; a string or number under that key is ignored.
  if (parsed->contains("closed") && (*parsed)["closed"].is_boolean() && (*parsed)["closed"].get<bool>()) {
    issue.closedAt = now;
  }
  // The assignment yields a reference to the element in the map, which is then serialized while
  // the lock is still held.
  const Issue& stored = issues_[{repo, number}] = std::move(issue);
  resp.json(201, jsonEncode(issueJsonLocked(repo, number, stored)));
}

// GET and PATCH /api/v1/repos/{o}/{r}/issues/{n} (swagger ops issueGetIssue,
// issueEditIssue) of an issue that exists. PATCH changes what it names and
// answers 201 with the issue; closing records closed_at, reopening clears it.
void Forgejo::serveIssue(const ServerRequest& req, ServerResponse& resp, const std::string& repo,
                         int64_t number) {
  if (req.method != "GET" && req.method != "PATCH") return resp.text(405, "method not allowed");
  std::lock_guard<std::mutex> lock(mu_);
  // Looked up again because serve() released the lock after its own check, and the pointer is
  // valid only under the lock taken here.
  Issue* issue = issueLocked(repo, number);
  if (issue == nullptr) return notFound(resp);
  if (req.method == "GET") return resp.json(200, jsonEncode(issueJsonLocked(repo, number, *issue)));

  auto parsed = jsonParse(req.body);
  if (!parsed.ok() || !parsed->is_object()) return resp.json(422, "{\"message\":\"invalid JSON body\"}\n");
  std::string state;
  // A null state counts as absent. A value that is not a string becomes empty and fails the check,
  // and the 412 returns before any field has changed, so a refused PATCH leaves the issue as it
  // was.
  if (parsed->contains("state") && !(*parsed)["state"].is_null()) {
    state = (*parsed)["state"].is_string() ? (*parsed)["state"].get<std::string>() : "";
    if (state != "open" && state != "closed") {
      return resp.json(412, jsonEncode(Json{{"message", "unknown state: " + state}, {"url", url() + "/api/swagger"}}));
    }
  }
  const std::string now = nowRFC3339();
  // An empty title is ignored, so an issue keeps its title, while an empty body is accepted and
  // clears the text.
  if (const std::string title = jsonString(*parsed, "title"); !title.empty()) issue->title = title;
  if (parsed->contains("body") && (*parsed)["body"].is_string()) issue->body = (*parsed)["body"].get<std::string>();
  // Closing an issue that is already closed keeps its first closing time.
  if (state == "closed" && issue->closedAt.empty()) issue->closedAt = now;
  if (state == "open") issue->closedAt.clear();
  // Set on every accepted PATCH, even one that names no field.
  issue->updatedAt = now;
  resp.json(201, jsonEncode(issueJsonLocked(repo, number, *issue)));
}

}  // namespace fenno::sandbox
