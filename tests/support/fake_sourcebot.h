#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace fenno::test {

// A Sourcebot server over HTTPS: GET /api/repos and POST /api/search answer
// the scripted JSON when the bearer token matches, 401 otherwise.
class FakeSourcebot {
 public:
  explicit FakeSourcebot(std::string token = "sb-token");

  // "127.0.0.1:PORT", for --host.
  std::string host() const;

  void setRepos(std::string json);
  void setSearch(std::string json);
  // Answers both endpoints with this status and body.
  void failWith(int status, std::string body);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeResponse answer(const RecordedRequest& req, bool search) const;

  mutable std::mutex mu_;

  std::string token_;
  std::string reposJSON_ = "[]";
  std::string searchJSON_ = R"({"files":[],"stats":{"totalMatchCount":0,"fileCount":0}})";
  int failStatus_ = 0;
  std::string failBody_;
  FakeHttpServer server_{FakeHttpServer::Mode::Https};
};

}  // namespace fenno::test
