/*
 * Runs an httplib server on a loopback port in a background thread, records each request and
 * answers it from a table of scripts. Both ways into httplib, the pre-routing handler and the
 * body-reading routes, end in serve(), which records the request, wakes waiting tests and gets the
 * reply from answerFor(). Scripts, recorded requests and stop flags are shared between httplib's
 * workers and the test's thread, so mu_ guards them. stop() must end the accept loop before it
 * joins the thread, and the destructor calls it.
 */
#include "support/fake_http_server.h"

#include <cctype>
#include <stdexcept>

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/text.h"
#include "support/temp_dir.h"

namespace fenno::test {

namespace {

bool fakeIsBodyMethod(const std::string& m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

}  // namespace

// Compares names as given, so it relies on serve() storing them in lower case. An absent header
// and an empty one both give an empty string; hasHeader() tells them apart.
std::string RecordedRequest::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view lowerName) const {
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
    // An escape needs two hex digits after the percent sign: "%41" becomes 4 * 16 + 1 = 65, the
    // letter A, while "%4" or "%zz" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string RecordedRequest::queryValue(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? "" : it->second;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "application/json";
  return r;
}

FakeResponse FakeResponse::text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain; charset=utf-8";
  return r;
}

FakeHttpServer::FakeHttpServer(Mode mode) : mode_(mode) {
  fallback_ = FakeResponse::text(404, "404 page not found\n");
  if (mode == Mode::Https) {
    std::string cert = testDataPath("tls/server.pem");
    std::string key = testDataPath("tls/server-key.pem");
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake server: TLS setup failed");
  httplib::Server& s = *server_;
  // Without SO_REUSEPORT, so no two servers share a port unnoticed.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Inherited by accepted sockets: no Nagle delay between header and body.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // httplib keeps a worker busy for as long as a connection lasts, delayed answers included, so
  // the pool lets 32 connections be served at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.set_keep_alive_timeout(1);
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Left unhandled, these go on to the routes below, which read the body; the rest are answered
    // here with an empty one.
    if (fakeIsBodyMethod(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    serve(req, res, "");
    return httplib::Server::HandlerResponse::Handled;
  });
  httplib::Server::HandlerWithContentReader withBody =
      [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        // A request with neither header announces no body, so the reader is not called and the
        // body stays empty.
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
          reader([&body](const char* data, size_t n) {
            body.append(data, n);
            return true;
          });
        }
        serve(req, res, std::move(body));
      };
  // Unlike a dot, this pattern also matches line breaks, which a decoded path can contain.
  const std::string all = "[\\s\\S]*";
  s.Post(all, withBody);
  s.Put(all, withBody);
  s.Patch(all, withBody);
  s.Delete(all, withBody);

  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: bind failed");
  thread_ = std::thread([this] {
    // Returns when the accept loop ends or cannot start; the flag set afterwards keeps stop() from
    // waiting for a loop that will never run.
    server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(mu_);
    listenEnded_ = true;
  });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::url() const {
  return std::string(mode_ == Mode::Https ? "https" : "http") + "://" + hostPort();
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeResponse response) {
  onSequence(method, path, {std::move(response)});
}

void FakeHttpServer::onSequence(const std::string& method, const std::string& path,
                                std::vector<FakeResponse> responses) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier script for the same method and path, so the sequence starts again at its
  // first answer.
  scripts_[{method, path}] = Script{std::move(responses), 0, nullptr};
}

void FakeHttpServer::onHandler(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[{method, path}] = Script{{}, 0, std::move(handler)};
}

void FakeHttpServer::setFallback(FakeResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(response);
}

void FakeHttpServer::onUnmatched(FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  unmatched_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requestsTo(const std::string& method,
                                                        const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests_) {
    if ((method.empty() || r.method == method) && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool FakeHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts what is in the list now, so clearRequests() starts the count afresh; false means the
  // time ran out first.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void FakeHttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex so that a delayed answer in serve() cannot miss the wake-up between
    // testing the flag and going to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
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

// Looks for a route with the exact method, then one for any method, then the catch-all handler and
// last the fallback. A handler is copied under the lock but called after its release, so it can
// take time or script new routes without a deadlock.
FakeResponse FakeHttpServer::answerFor(const RecordedRequest& rec) {
  FakeHandler handler;
  FakeResponse response;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripts_.find({rec.method, rec.path});
    if (it == scripts_.end()) it = scripts_.find({"", rec.path});
    if (it == scripts_.end()) {
      if (!unmatched_) return fallback_;
      handler = unmatched_;
    } else if (it->second.handler) {
      handler = it->second.handler;
    } else {
      Script& script = it->second;
      if (script.responses.empty()) return FakeResponse();
      // With two answers, next runs 0, 1, 2, 3 and the index 0, 1, 1, 1, so the last answer
      // repeats.
      response = script.responses[std::min(script.next, script.responses.size() - 1)];
      script.next++;
      return response;
    }
  }
  return handler(rec);
}

void FakeHttpServer::serve(const httplib::Request& req, httplib::Response& res, std::string body) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  size_t q = req.target.find('?');
  rec.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) rec.rawQuery = req.target.substr(q + 1);
  rec.query.insert(req.params.begin(), req.params.end());
  for (const auto& [name, value] : req.headers) {
    // httplib adds these entries itself; skipping them leaves the headers the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    rec.headers.emplace_back(toLower(name), value);
  }
  rec.body = std::move(body);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the answer is worked out, so waitForRequests() sees a request whose answer
    // is still delayed.
    requests_.push_back(rec);
  }
  cv_.notify_all();

  FakeResponse answer = answerFor(rec);
  if (answer.delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    // Arriving requests notify cv_ too; the predicate keeps such wake-ups from ending the delay
    // early. The mutex is released during the wait.
    cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (!answer.contentType.empty()) res.set_header("Content-Type", answer.contentType);
  res.body = std::move(answer.body);
}

}  // namespace fenno::test
