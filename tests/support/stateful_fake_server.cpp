/*
 * Answers every HTTP request through one handler, after turning it into a RawRequest that keeps
 * the target's escapes. Requests reach serve() by two ways: methods that may carry a body go
 * through catch-all routes that read it first, and the rest are answered before routing. serve()
 * records the request under mu_ and then calls the handler without the lock. The constructor binds
 * the port before it starts the listening thread, so port() and url() hold once it returns, and
 * stop() ends and joins that thread.
 */
#include "support/stateful_fake_server.h"

#include <cctype>
#include <chrono>
#include <stdexcept>

#include <httplib.h>
#include <sys/socket.h>

#include "support/temp_dir.h"

namespace fenno::test {

std::string RawRequest::header(std::string_view lowerName) const {
  // Stored names are lower case, so the argument must be too. The first of several equal headers
  // wins, and an absent one looks like an empty one; hasHeader() tells them apart.
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return "";
}

bool RawRequest::hasHeader(std::string_view lowerName) const {
  for (const auto& h : headers) {
    if (h.first == lowerName) return true;
  }
  return false;
}

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Incomplete or malformed escapes stay as they are. "%21b" becomes "!b" (2 * 16 + 1 = 33), and
    // decoded text is not decoded again: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

StatefulFakeServer::StatefulFakeServer(bool https, Handler handler) : https_(https), handler_(std::move(handler)) {
  if (https) {
    std::string cert = testDataPath("tls/server.pem");
    std::string key = testDataPath("tls/server-key.pem");
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("stateful fake: TLS setup failed");
  httplib::Server& s = *server_;
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Bounds how long an idle keep-alive connection can occupy a worker thread, and with it how long
  // shutdown may wait.
  s.set_keep_alive_timeout(1);
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The body has not been read at this point, so these methods go on to the routes below, whose
    // handlers get a content reader.
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    serve(&req, &res, "");
    return httplib::Server::HandlerResponse::Handled;
  });
  httplib::Server::HandlerWithContentReader withBody = [this](const httplib::Request& req, httplib::Response& res,
                                                              const httplib::ContentReader& reader) {
    std::string body;
    // A request with neither header has no body, as is common for DELETE, so the reader is left
    // alone.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      reader([&body](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
    }
    serve(&req, &res, std::move(body));
  };
  // Unlike ".*" this also matches line breaks, which a path can contain once httplib has decoded
  // "%0A".
  const std::string all = "[\\s\\S]*";
  s.Post(all, withBody);
  s.Put(all, withBody);
  s.Patch(all, withBody);
  s.Delete(all, withBody);

  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stateful fake: bind failed");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(mu_);
    // Tells stop() that listening is over, even if it failed early; otherwise stop() could wait
    // forever for a server that never runs.
    listenEnded_ = true;
  });
}

StatefulFakeServer::~StatefulFakeServer() { stop(); }

std::string StatefulFakeServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string StatefulFakeServer::url() const { return std::string(https_ ? "https" : "http") + "://" + hostPort(); }

std::vector<RawRequest> StatefulFakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void StatefulFakeServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void StatefulFakeServer::stop() {
  // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
  if (!thread_.joinable()) return;
  // httplib ignores stop() until its accept loop runs.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (listenEnded_) break;
    }
    if (server_->is_running()) {
      server_->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
}

void StatefulFakeServer::serve(const void* reqPtr, void* resPtr, std::string body) {
  // The untyped pointers keep httplib out of the header; both callers pass exactly these two
  // types.
  const auto& req = *static_cast<const httplib::Request*>(reqPtr);
  auto& res = *static_cast<httplib::Response*>(resPtr);
  RawRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  std::size_t q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    // The unsigned cast matters because tolower() is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec.headers.emplace_back(lower, value);
  }
  rec.body = std::move(body);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the handler runs, so the handler finds its own request in requests(). The
    // lock must be gone by then, since requests() takes it again. Handlers can run on several
    // worker threads at once and must guard their own state.
    requests_.push_back(rec);
  }
  RawResponse answer = handler_(rec);
  res.status = answer.status;
  if (!answer.body.empty() || !answer.contentType.empty()) {
    res.set_content(answer.body, answer.contentType.empty() ? "text/plain" : answer.contentType.c_str());
  }
}

}  // namespace fenno::test
