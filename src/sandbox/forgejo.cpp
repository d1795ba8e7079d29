#include "sandbox/forgejo.h"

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
  auto parts = split(std::string_view(path).substr(apiPrefix.size()), "/");
  if (parts.size() != 4 && parts.size() != 5) return false;
  if (parts[2] != "issues" || (parts.size() == 5 && parts[4] != "comments")) return false;
  if (parts[0].empty() || parts[1].empty() || parts[3].empty()) return false;
  number = 0;
  for (char c : parts[3]) {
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

Json commentJson(const Forgejo::Comment& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["body"] = c.body;
  j["user"] = userJson(c.user);
  j["created_at"] = c.createdAt;
  return j;
}

std::string nowRFC3339() { return formatRFC3339Nano(Time::fromUnix(Time::now().unixSec)); }

}  // namespace

Forgejo::Forgejo() {
  server_.handleNotFound([this](const ServerRequest& req, ServerResponse& resp) { serve(req, resp); });
}

Forgejo::~Forgejo() { stop(); }

void Forgejo::addUser(const std::string& token, const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  users_[token] = login;
}

void Forgejo::addIssue(const std::string& repo, int64_t number, const std::string& title,
                       const std::string& author) {
  std::lock_guard<std::mutex> lock(mu_);
  issues_[{repo, number}] = Issue{title, author, nowRFC3339()};
}

Forgejo::Issue Forgejo::issueLocked(const std::string& repo, int64_t number) const {
  auto it = issues_.find({repo, number});
  if (it != issues_.end()) return it->second;
  return Issue{"Issue " + std::to_string(number), "", ""};
}

void Forgejo::setPublish(Publish publish) {
  std::lock_guard<std::mutex> lock(mu_);
  publish_ = std::move(publish);
}

void Forgejo::setObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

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

std::string Forgejo::url() const {
  if (https_) return "https://127.0.0.1:" + std::to_string(https_->port());
  return "http://127.0.0.1:" + std::to_string(server_.port());
}

void Forgejo::stop() {
  if (https_) https_->stop();
  if (serveThread_.joinable()) {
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
    c = Comment{nextId_++, repo, issue, user->second, body, nowRFC3339()};
    comments_.push_back(c);
    title = issueLocked(repo, issue).title;
    publish = publish_;
    observer = observer_;
  }
  if (observer) observer(c);
  if (publish) {
    wakeupEvent evt;
    evt.Event = "issue_comment";
    evt.Repo = repo;
    evt.Issue = issue;
    evt.Title = title;
    evt.User = c.user;
    evt.Comment = body;
    publish(jsonEncode(wakeupEventToJson(evt)));
  }
  return c;
}

std::vector<Forgejo::Comment> Forgejo::comments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return comments_;
}

// GET /api/v1/user (swagger op userGetCurrent): the token's own user, 401
// for a token Forgejo does not know.
void Forgejo::serveCurrentUser(const std::string& token, ServerResponse& resp) {
  std::lock_guard<std::mutex> lock(mu_);
  auto user = users_.find(token);
  if (user == users_.end()) return resp.json(401, "{\"message\":\"token is required\"}\n");
  Json me = userJson(user->second);
  me["id"] = static_cast<int64_t>(std::distance(users_.begin(), user)) + 1;
  me["is_admin"] = false;
  resp.json(200, jsonEncode(me));
}

void Forgejo::serve(const ServerRequest& req, ServerResponse& resp) {
  if (req.path == "/api/v1/user") {
    if (req.method != "GET") return resp.text(405, "method not allowed");
    auto auth = req.headers.find("authorization");
    return serveCurrentUser(
        auth == req.headers.end() || !hasPrefix(auth->second, "token ") ? "" : auth->second.substr(6), resp);
  }
  std::string repo;
  int64_t number = 0;
  bool wantComments = false;
  if (!parseIssuePath(req.path, repo, number, wantComments)) return resp.text(404, "404 page not found");
  auto auth = req.headers.find("authorization");
  std::string token =
      auth == req.headers.end() || !hasPrefix(auth->second, "token ") ? "" : auth->second.substr(6);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (users_.count(token) == 0) return resp.json(401, "{\"message\":\"token is required\"}\n");
  }
  if (wantComments && req.method == "POST") {
    auto parsed = jsonParse(req.body);
    std::string body = parsed.ok() ? jsonString(*parsed, "body") : "";
    if (body.empty()) return resp.json(422, "{\"message\":\"body is required\"}\n");
    auto c = postComment(token, repo, number, body);
    if (!c.ok()) return resp.json(401, "{\"message\":\"token is required\"}\n");
    return resp.json(201, jsonEncode(commentJson(*c)));
  }
  if (req.method != "GET") return resp.text(405, "method not allowed");
  if (wantComments) {
    Json list = Json::array();
    for (const auto& c : comments()) {
      if (c.repo == repo && c.issue == number) list.push_back(commentJson(c));
    }
    return resp.json(200, jsonEncode(list));
  }
  Issue known;
  {
    std::lock_guard<std::mutex> lock(mu_);
    known = issueLocked(repo, number);
  }
  Json issue = Json::object();
  issue["number"] = number;
  issue["title"] = known.title;
  issue["state"] = "open";
  issue["body"] = "";
  issue["user"] = userJson(known.author);
  if (!known.createdAt.empty()) issue["created_at"] = known.createdAt;
  issue["html_url"] = url() + "/" + repo + "/issues/" + std::to_string(number);
  resp.json(200, jsonEncode(issue));
}

}  // namespace fenno::sandbox
