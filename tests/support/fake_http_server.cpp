/*
 * Puts a real HttpServer behind scripted answers, so that code under test talks to it over a
 * socket. On the server's side serve() copies each request into a RecordedRequest, stores it under
 * mu_, wakes waiters through cv_, and then lets answerFor() choose the answer. Test threads fill
 * the scripts and read the recorded requests under the same mutex. The constructor returns once
 * the server is serving, and stop() ends delayed answers before it closes the server and joins its
 * thread.
 */
#include "support/fake_http_server.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/http_server_tls.h"
#include "support/temp_dir.h"

namespace fenno::test {

namespace {

std::string readTestFile(const std::string& name) {
  std::ifstream in(testDataPath(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Checked after the read because a failed open leaves the stream in a failed state, so one test
  // covers it.
  if (!in) throw std::runtime_error("fake server: cannot read " + testDataPath(name));
  return text.str();
}

}  // namespace

// Names are compared as they stand, so the caller must pass lower case. When a header is repeated,
// the first to arrive wins.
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

// Decodes in a single pass: "/a/%21b" gives "/a/!b", and "%2541" gives "%41", not "A". An escape
// that is cut short or has a non-hex digit, such as "%4" or "%zz", is kept literally, and '+' is
// left alone.
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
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

// Each throw here comes before the thread starts, so a failed construction leaves no running
// thread behind. TLS and the handler are set up before bind, since requests may arrive as soon as
// the server runs.
FakeHttpServer::FakeHttpServer(Mode mode) : mode_(mode) {
  fallback_ = FakeResponse::text(404, "404 page not found\n");
  server_ = std::make_unique<HttpServer>();
  if (mode == Mode::Https) {
    Error err = useTls(*server_, readTestFile("tls/server.pem"), readTestFile("tls/server-key.pem"));
    if (err) throw std::runtime_error("fake server: " + err.message());
  }
  // No route is registered on the HttpServer itself, so requests reach serve() through its
  // not-found handler, and all matching happens in answerFor().
  server_->handleNotFound([this](const ServerRequest& req, ServerResponse& res) { serve(req, res); });
  if (held_.port() <= 0) throw std::runtime_error("fake server: no port to hold on 127.0.0.1");
  if (Error err = server_->bind("127.0.0.1", held_.port()))
    throw std::runtime_error("fake server: " + err.message());
  port_ = server_->port();
  thread_ = std::thread([this] { (void)server_->serve(); });
  server_->waitUntilServing();
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::url() const {
  return std::string(mode_ == Mode::Https ? "https" : "http") + "://" + hostPort();
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeResponse response) {
  // A sequence of one repeats its only answer.
  onSequence(method, path, {std::move(response)});
}

void FakeHttpServer::onSequence(const std::string& method, const std::string& path,
                                std::vector<FakeResponse> responses) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier script for the same method and path, and its count starts again at 0.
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
  // The predicate is tested before waiting, so requests that are already recorded count. The
  // result is false when the timeout passes first; clearRequests() sets the count back to 0.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void FakeHttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that a delayed answer cannot miss it between testing its predicate and
    // going to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  // Makes a second call, such as the destructor's after an explicit stop(), return without closing
  // or joining again.
  if (!thread_.joinable()) return;
  server_->close();
  thread_.join();
}

// A handler is copied under the lock but run after it is released, so it may call methods that
// take mu_, such as requests().
FakeResponse FakeHttpServer::answerFor(const RecordedRequest& rec) {
  FakeHandler handler;
  FakeResponse response;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripts_.find({rec.method, rec.path});
    // A route for the exact method wins over one with an empty method.
    if (it == scripts_.end()) it = scripts_.find({"", rec.path});
    if (it == scripts_.end()) {
      if (!unmatched_) return fallback_;
      handler = unmatched_;
    } else if (it->second.handler) {
      handler = it->second.handler;
    } else {
      Script& script = it->second;
      if (script.responses.empty()) return FakeResponse();
      // With two answers, next = 0, 1, 2 picks index 0, 1, 1, so the last one repeats.
      response = script.responses[std::min(script.next, script.responses.size() - 1)];
      script.next++;
      return response;
    }
  }
  return handler(rec);
}

void FakeHttpServer::serve(const ServerRequest& req, ServerResponse& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  rec.rawPath = req.target.substr(0, req.target.find('?'));
  rec.rawQuery = req.rawQuery;
  rec.query = req.query();
  for (const auto& [name, value] : req.headers) rec.headers.emplace_back(name, value);
  rec.body = req.body;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the answer is chosen, so a test can see a request whose answer is still
    // delayed.
    requests_.push_back(rec);
  }
  cv_.notify_all();

  FakeResponse answer = answerFor(rec);
  if (answer.delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    // New requests notify cv_ too; the predicate keeps them from ending the delay early. The wait
    // releases mu_, so other threads can go on using the fake.
    cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
  }
  res.status = answer.status;
  res.headers = std::move(answer.headers);
  res.contentType = std::move(answer.contentType);
  res.body = std::move(answer.body);
}

}  // namespace fenno::test
