#pragma once

// Stand-ins for the webhook relay and the Forgejo comment API: they record
// every request and answer every path with one scripted status and body.
// They never call the URLs registered with them.

#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/recorded.h"

namespace fenno::fakes {

class ScriptedRecorder {
 public:
  explicit ScriptedRecorder(int status = 200, std::string body = "") { answer(status, std::move(body)); }
  std::string url() const { return server_.url(); }
  void answer(int status, std::string body) {
    server_.setFallback(test::FakeResponse::json(status, std::move(body)));
  }
  void stop() { server_.stop(); }
  test::FakeHttpServer& http() { return server_; }

  std::vector<Recorded> requests() const {
    std::vector<Recorded> out;
    for (const auto& r : server_.requests()) out.push_back(recordedFrom(r));
    return out;
  }
  std::size_t requestCount() const { return server_.requestCount(); }
  void clearRequests() { server_.clearRequests(); }
  // Waits until at least n requests arrived; returns what arrived.
  std::vector<Recorded> waitFor(std::size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    server_.waitForRequests(n, timeout);
    return requests();
  }

 private:
  test::FakeHttpServer server_;
};

// The relay: POST /register registers, DELETE /register withdraws.
class FakeRelay : public ScriptedRecorder {};

// Forgejo: POST /api/v1/repos/{owner}/{name}/issues/{n}/comments, and the
// permission of a login on a repository when scripted with setPermission.
class FakeForgejo : public ScriptedRecorder {
 public:
  FakeForgejo() : ScriptedRecorder(201, "{\"id\":1}") {}

  // GET /api/v1/repos/{repo}/collaborators/{login}/permission answers
  // {"permission": permission} (status 200), or `status` with an error body.
  void setPermission(const std::string& repo, const std::string& login, const std::string& permission,
                     int status = 200) {
    const std::string body =
        status == 200 ? "{\"permission\":\"" + permission + "\",\"role_name\":\"" + permission + "\"}"
                      : "{\"message\":\"" + permission + "\"}";
    http().on("GET", "/api/v1/repos/" + repo + "/collaborators/" + login + "/permission",
              test::FakeResponse::json(status, body));
  }
  // The permission requests received.
  std::vector<Recorded> permissionRequests() const {
    std::vector<Recorded> out;
    for (const Recorded& r : requests()) {
      if (r.method == "GET" && r.path.find("/collaborators/") != std::string::npos) out.push_back(r);
    }
    return out;
  }
};

}  // namespace fenno::fakes
