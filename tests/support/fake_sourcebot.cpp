/*
 * Serves two scripted JSON documents, one for the repository list and one for searches, through a
 * single answer() that checks the token first. The setters replace the text under the same mutex,
 * so a running server picks up the change at the next request.
 */
#include "support/fake_sourcebot.h"

namespace fenno::test {

FakeSourcebot::FakeSourcebot(std::string token) : token_(std::move(token)) {
  server_.onHandler("GET", "/api/repos", [this](const RecordedRequest& r) { return answer(r, false); });
  server_.onHandler("POST", "/api/search", [this](const RecordedRequest& r) { return answer(r, true); });
}

std::string FakeSourcebot::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FakeSourcebot::setRepos(std::string json) {
  std::lock_guard<std::mutex> lock(mu_);
  reposJSON_ = std::move(json);
}

// Sent back as given, without parsing; the request's query has no influence on it.
void FakeSourcebot::setSearch(std::string json) {
  std::lock_guard<std::mutex> lock(mu_);
  searchJSON_ = std::move(json);
}

void FakeSourcebot::failWith(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  failStatus_ = status;
  failBody_ = std::move(body);
}

FakeResponse FakeSourcebot::answer(const RecordedRequest& req, bool search) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the scripted failure, so a wrong token still gets 401 after failWith().
  if (req.header("authorization") != "Bearer " + token_) {
    return FakeResponse::json(401, R"({"statusCode":401,"errorCode":"NOT_AUTHENTICATED","message":"Not authenticated"})");
  }
  // 0 stands for no failure, so failWith(0, "") brings the scripted JSON back.
  if (failStatus_ != 0) return FakeResponse::json(failStatus_, failBody_);
  return FakeResponse::json(200, search ? searchJSON_ : reposJSON_);
}

}  // namespace fenno::test
