// The fake's comment record, answered as Forgejo's handler and model do
// (routers/api/v1/repo/issue_comment.go ListRepoIssueComments,
// models/issues/comment.go FindComments):
// - `since` and `before` are RFC 3339 with an offset (Go's time.Parse); a
//   bad value is 422. They filter on the update time, inclusive, in whole
//   seconds. A '+' in the raw query is a space, as in any form-encoded query.
// - Paging applies only when `page` > 0; `limit` is capped at MAX_RESPONSE_ITEMS (50), and 0 or
//   absent means 30 (the default page size) once `page` is given. Without
//   `page` every matching comment comes back.
// - The order is creation time, then id. X-Total-Count counts before paging.
// - issue_url and pull_request_url are web URLs; the one that does not apply
//   is "".
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

#include "support/fake_forgejo.h"

namespace fenno::test {

namespace {

Time wholeSecondsNow() { return Time::fromUnix(Time::now().unixSec); }

// A raw query value as Go's url.ParseQuery gives it ('+' is a space).
std::string formValue(const std::string& rawQuery, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= rawQuery.size()) {
    std::size_t amp = rawQuery.find('&', pos);
    std::string part = rawQuery.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = part.find('=');
    if (part.substr(0, eq) == key) {
      std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
      std::replace(v.begin(), v.end(), '+', ' ');
      return percentDecode(v);
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

std::string shown(const Time& t, int offset) {
  Time s = Time::fromUnix(t.unixSec);
  s.offsetSec = offset;
  return formatRFC3339Nano(s);
}

FakeResponse unprocessable(const std::string& message) {
  return {422, nlohmann::json{{"message", message}}.dump(), "application/json"};
}

}  // namespace

int64_t FakeForgejo::addComment(const std::string& repo, int64_t issue, const std::string& user,
                                const std::string& body, std::optional<Time> created, bool pull) {
  std::lock_guard<std::mutex> lock(mu_);
  StoredComment c;
  c.id = nextComment_++;
  c.repo = repo;
  c.issue = issue;
  c.pull = pull;
  c.user = user;
  c.body = body;
  c.created = Time::fromUnix((created ? *created : wholeSecondsNow()).unixSec);
  c.updated = c.created;
  stored_.push_back(c);
  return c.id;
}

void FakeForgejo::editComment(int64_t id, const std::string& body, std::optional<Time> updated) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : stored_) {
    if (c.id != id) continue;
    c.body = body;
    c.updated = Time::fromUnix((updated ? *updated : wholeSecondsNow()).unixSec);
  }
}

void FakeForgejo::setTokenLogin(const std::string& token, const std::string& login) {
  std::lock_guard<std::mutex> lock(mu_);
  tokenLogins_[token] = login;
}

std::vector<FakeForgejo::StoredComment> FakeForgejo::storedComments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stored_;
}

void FakeForgejo::clearAnswerAll() {
  std::lock_guard<std::mutex> lock(mu_);
  answerAll_.reset();
}

void FakeForgejo::setTimeOffset(int seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  timeOffset_ = seconds;
}

void FakeForgejo::setMaxResponseItems(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  maxResponseItems_ = n;
}

int64_t FakeForgejo::storePostedLocked(const std::string& path, const std::string& token,
                                       const std::string& body) {
  static const std::regex re("repos/([^/]+/[^/]+)/issues/([0-9]+)/comments");
  std::smatch m;
  StoredComment c;
  c.id = nextComment_++;
  if (std::regex_match(path, m, re)) {
    c.repo = m[1];
    c.issue = std::stoll(m[2]);
  }
  auto login = tokenLogins_.find(token);
  c.user = login == tokenLogins_.end() ? "fenno-bot" : login->second;
  for (const auto& u : users_) {
    if (std::find(u.tokens.begin(), u.tokens.end(), token) != u.tokens.end()) c.user = u.login;
  }
  c.body = body;
  c.created = wholeSecondsNow();
  c.updated = c.created;
  stored_.push_back(c);
  return c.id;
}

std::optional<FakeResponse> FakeForgejo::repoCommentsAnswer(const RecordedRequest& req,
                                                            const std::string& path) {
  static const std::regex re("repos/([^/]+/[^/]+)/issues/comments");
  std::smatch m;
  if (req.method != "GET" || !std::regex_match(path, m, re)) return std::nullopt;
  const std::string repo = m[1];

  int64_t since = INT64_MIN, before = INT64_MAX;
  for (auto [key, bound] : {std::pair{"since", &since}, std::pair{"before", &before}}) {
    const std::string v = formValue(req.rawQuery, key);
    if (v.empty()) continue;
    // Go's time.RFC3339 takes "Z" or a numeric offset, never a bare time.
    static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
    auto t = parseRFC3339(v);
    if (!std::regex_match(v, rfc3339) || !t.ok())
      return unprocessable("invalid " + std::string(key) + ": " + v);
    *bound = t->unixSec;
  }
  auto number = [&](const char* key) {
    try {
      return std::stoi(formValue(req.rawQuery, key));
    } catch (...) {
      return 0;
    }
  };
  const int page = number("page");
  int limit = number("limit");
  if (limit <= 0) limit = 30;
  limit = std::min(limit, maxResponseItems_);

  std::vector<const StoredComment*> match;
  for (const auto& c : stored_) {
    if (c.repo == repo && c.updated.unixSec >= since && c.updated.unixSec <= before) match.push_back(&c);
  }
  std::stable_sort(match.begin(), match.end(), [](const StoredComment* a, const StoredComment* b) {
    return std::make_pair(a->created.unixSec, a->id) < std::make_pair(b->created.unixSec, b->id);
  });
  const std::size_t total = match.size();
  std::size_t from = 0, to = total;
  if (page > 0) {
    from = std::min(total, static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(limit));
    to = std::min(total, from + static_cast<std::size_t>(limit));
  }
  nlohmann::json list = nlohmann::json::array();
  const std::string web = server_.url() + "/" + repo;
  for (std::size_t i = from; i < to; ++i) {
    const StoredComment& c = *match[i];
    const std::string url = web + (c.pull ? "/pulls/" : "/issues/") + std::to_string(c.issue);
    list.push_back({{"id", c.id},
                    {"html_url", url + "#issuecomment-" + std::to_string(c.id)},
                    {"pull_request_url", c.pull ? url : ""},
                    {"issue_url", c.pull ? "" : url},
                    {"user", {{"id", 1}, {"login", c.user}}},
                    {"original_author", ""},
                    {"original_author_id", 0},
                    {"body", c.body},
                    {"assets", nlohmann::json::array()},
                    {"created_at", shown(c.created, timeOffset_)},
                    {"updated_at", shown(c.updated, timeOffset_)}});
  }
  FakeResponse r{200, list.dump(), "application/json"};
  r.headers.push_back({"X-Total-Count", std::to_string(total)});
  return r;
}

}  // namespace fenno::test
