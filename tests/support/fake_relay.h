#pragma once

// The webhook relay's stand-in: it records every request and answers every
// path with one scripted status and body. It never calls the URLs registered
// with it.

#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/recorded.h"

namespace fenno::test {

// POST /register registers, DELETE /register withdraws.
class FakeRelay {
 public:
  explicit FakeRelay(int status = 200, std::string body = "") { answer(status, std::move(body)); }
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

}  // namespace fenno::test
