// The fake's issues, answered as Forgejo's GET repos/{o}/{r}/issues/{n}
// does (routers/api/v1/repo/issue.go GetIssue, services/convert/issue.go
// toIssue, the `Issue` definition): a pull request is an issue too, with
// `pull_request` set (PullRequestMeta) where an issue has null; `closed_at`
// is null unless the row has a closing time; times are in the server's zone
// in whole seconds. An unknown number is 404 with Forgejo's "not found" body.
#include <nlohmann/json.hpp>

#include <regex>

#include "support/fake_forgejo.h"

namespace fenno::test {

namespace {

nlohmann::json issueTime(const Time& t, int offset) {
  Time s = Time::fromUnix(t.unixSec);
  s.offsetSec = offset;
  return formatRFC3339Nano(s);
}

}  // namespace

void FakeForgejo::setIssue(const std::string& repo, int64_t number, StoredIssue issue) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [row, fresh] = issues_.try_emplace({repo, number});
  if (fresh) {
    row->second.id = static_cast<int64_t>(issues_.size()) * 100 + 7;
    row->second.created = Time::fromUnix(Time::now().unixSec);
  }
  row->second.issue = std::move(issue);
}

std::optional<FakeResponse> FakeForgejo::issueAnswer(const RecordedRequest& req, const std::string& path) {
  static const std::regex re("repos/(([^/]+)/([^/]+))/issues/([0-9]+)");
  std::smatch m;
  if (req.method != "GET" || !std::regex_match(path, m, re)) return std::nullopt;
  const std::string repo = m[1], owner = m[2], name = m[3];
  const int64_t number = std::stoll(m[4]);
  auto it = issues_.find({repo, number});
  if (it == issues_.end()) {
    return FakeResponse{404,
                        nlohmann::json{{"errors", nlohmann::json::array()},
                                       {"message", "The target couldn't be found."},
                                       {"url", server_.url() + "/api/swagger"}}
                            .dump(),
                        "application/json"};
  }
  const IssueRow& row = it->second;
  const StoredIssue& is = row.issue;
  const std::string html =
      server_.url() + "/" + repo + (is.pull ? "/pulls/" : "/issues/") + std::to_string(number);
  nlohmann::json pull = nullptr;
  if (is.pull) {
    pull = {{"merged", is.merged},
            {"merged_at", is.merged && is.closedAt ? issueTime(*is.closedAt, timeOffset_) : nlohmann::json()},
            {"draft", false},
            {"html_url", html}};
  }
  nlohmann::json answer = {
      {"id", row.id},
      {"url", server_.url() + "/api/v1/repos/" + repo + "/issues/" + std::to_string(number)},
      {"html_url", html},
      {"number", number},
      {"user", {{"id", 1}, {"login", is.poster}}},
      {"original_author", ""},
      {"original_author_id", 0},
      {"title", is.title},
      {"body", ""},
      {"ref", ""},
      {"assets", nlohmann::json::array()},
      {"labels", nlohmann::json::array()},
      {"milestone", nullptr},
      {"assignee", nullptr},
      {"assignees", nullptr},
      {"state", is.closed ? "closed" : "open"},
      {"is_locked", false},
      {"comments", 0},
      {"created_at", issueTime(row.created, timeOffset_)},
      {"updated_at", issueTime(is.closedAt ? *is.closedAt : row.created, timeOffset_)},
      {"closed_at", is.closedAt ? issueTime(*is.closedAt, timeOffset_) : nlohmann::json()},
      {"due_date", nullptr},
      {"pull_request", pull},
      {"repository", {{"id", 1}, {"name", name}, {"owner", owner}, {"full_name", repo}}},
      {"pin_order", 0}};
  return FakeResponse{200, answer.dump(), "application/json"};
}

}  // namespace fenno::test
