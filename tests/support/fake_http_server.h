#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_server.h"
#include "support/net.h"

namespace fenno::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;      // decoded
  std::string rawQuery;  // as sent, without "?"
  std::multimap<std::string, std::string> query;
  HeaderList headers;  // names lower-cased, in arrival order
  std::string body;
  std::string target;   // path and query exactly as sent: "/a/%21b?x=1"
  std::string rawPath;  // the target's path, escapes kept: "/a/%21b"

  // First value of a header by lower-case name, or empty.
  std::string header(std::string_view lowerName) const;
  bool hasHeader(std::string_view lowerName) const;
  // First value of a query parameter, or empty.
  std::string queryValue(const std::string& key) const;
};

// A scripted answer.
struct FakeResponse {
  int status = 200;
  std::string body;
  std::string contentType;  // empty: no Content-Type header
  HeaderList headers;
  std::chrono::milliseconds delay{0};  // waited before answering (cut short by stop)

  static FakeResponse json(int status, std::string body);
  static FakeResponse text(int status, std::string body);
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

// The one scripted fake server of the tests: an HTTP(S) server on 127.0.0.1
// (port chosen by the system) that records every request and answers from
// scripted routes. Routes match the exact decoded path and method (an empty
// method matches every method). A request no route matches goes to the
// catch-all handler when one is set (fakes with state of their own, such as
// users or rooms, serve everything through it), else gets the fallback
// answer, by default 404 "404 page not found".
// All members are safe to call from any thread while it serves.
class FakeHttpServer {
 public:
  enum class Mode { Http, Https };  // Https: the test certificate of tests/data/tls

  explicit FakeHttpServer(Mode mode = Mode::Http);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string hostPort() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;

  // Always the same answer.
  void on(const std::string& method, const std::string& path, FakeResponse response);
  // One answer per request in order; the last one repeats.
  void onSequence(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);
  // Answer computed per request (runs on the server's thread).
  void onHandler(const std::string& method, const std::string& path, FakeHandler handler);
  void setFallback(FakeResponse response);
  // Answers every request that no route matches (in place of the fallback).
  void onUnmatched(FakeHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) const;
  std::size_t requestCount() const;
  // Waits until at least n requests have arrived (in total).
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clearRequests();

  // Stops serving; delayed answers are cut short. Idempotent. The port
  // stays this fake's: from now on it refuses connections, as a server that
  // went away does, and no server started later can answer on it.
  void stop();

 private:
  struct Script {
    std::vector<FakeResponse> responses;
    std::size_t next = 0;
    FakeHandler handler;
  };

  void serve(const ServerRequest& req, ServerResponse& res);
  FakeResponse answerFor(const RecordedRequest& rec);

  Mode mode_;
  ClosedPort held_{true};  // the port, for the fake's whole life
  int port_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  FakeResponse fallback_;
  FakeHandler unmatched_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;

  // Last: its handlers use the members above, and it waits for them.
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// "%XX" escapes decoded (for the segments of a raw path or query).
std::string percentDecode(std::string_view s);

}  // namespace fenno::test
