#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace fenno::test {

// One request exactly as it arrived: the raw target keeps its escapes.
struct RawRequest {
  std::string method;
  std::string target;  // path and query as sent, e.g. "/a/%21b?x=1"
  std::string path;    // target without the query, still escaped
  std::string query;   // raw query without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string header(std::string_view lowerName) const;
  bool hasHeader(std::string_view lowerName) const;
};

struct RawResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// An HTTP(S) server on 127.0.0.1 that hands every request, whatever its
// method and path, to one handler and records it. Fakes with server-side
// state (users, rooms) build on it. HTTPS uses the test certificate.
class StatefulFakeServer {
 public:
  using Handler = std::function<RawResponse(const RawRequest&)>;

  StatefulFakeServer(bool https, Handler handler);
  ~StatefulFakeServer();
  StatefulFakeServer(const StatefulFakeServer&) = delete;
  StatefulFakeServer& operator=(const StatefulFakeServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string hostPort() const;
  // "http(s)://127.0.0.1:PORT"
  std::string url() const;

  std::vector<RawRequest> requests() const;
  void clearRequests();
  void stop();

 private:
  void serve(const void* req, void* res, std::string body);

  bool https_;
  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  bool listenEnded_ = false;
};

// "%XX" escapes decoded (for path segments of a raw target).
std::string percentDecode(std::string_view s);

}  // namespace fenno::test
