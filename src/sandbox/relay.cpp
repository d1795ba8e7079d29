/*
 * Runs a webhook relay on two sides. HTTP handlers keep the registrations and queue incoming
 * records, while one worker thread takes the records in turn and posts each to the registrations
 * it matches. Both sides share the lists, the outbox and the flags under mu_, and cv_ signals new
 * work as well as its completion. The worker starts with the object, so publish() works before
 * start(), which adds only the HTTP side.
 */
#include "sandbox/relay.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"

namespace fenno::sandbox {

namespace {

// Issue 0 and an empty branch are accepted; matches() reads the two together as a wildcard.
Result<agentRegistration> decodeRegistration(const std::string& body) {
  auto parsed = jsonParse(body);
  if (!parsed.ok()) return parsed.error();
  agentRegistration reg;
  if (auto err = jsonGet(*parsed, "repo", reg.Repo)) return err;
  if (auto err = jsonGet(*parsed, "issue", reg.Issue)) return err;
  if (auto err = jsonGet(*parsed, "branch", reg.Branch)) return err;
  if (auto err = jsonGet(*parsed, "url", reg.URL)) return err;
  if (reg.Repo.empty() || reg.URL.empty()) return makeError("repo and url are required");
  return reg;
}

bool sameRegistration(const agentRegistration& a, const agentRegistration& b) {
  return a.Repo == b.Repo && a.Issue == b.Issue && a.Branch == b.Branch && a.URL == b.URL;
}

}  // namespace

// With host:9000/wakeup after the scheme, the port is 9000 and the path /wakeup. A missing port
// becomes 80, a missing path "/", and a URL without "://" gives an empty string.
std::string loopbackURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  auto hostStart = scheme + 3;
  auto pathStart = url.find('/', hostStart);
  std::string authority =
      url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  std::string port = "80";
  // Colons inside brackets belong to an IPv6 address, so the port is looked for only after the
  // "]": in [::1]:9000 the bracket is at 4 and the port starts at 6.
  if (auto bracket = authority.rfind(']'); bracket != std::string::npos) {
    if (bracket + 1 < authority.size() && authority[bracket + 1] == ':') port = authority.substr(bracket + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    port = authority.substr(colon + 1);
  }
  return "http://127.0.0.1:" + port + path;
}

// The thread runs before server_ and serveThread_ are constructed, so deliverLoop() must not touch
// them. What it does use is declared ahead of worker_.
Relay::Relay() : worker_([this] { deliverLoop(); }) {
  server_.handle("/register", "POST", [this](const ServerRequest& req, ServerResponse& resp) {
    auto reg = decodeRegistration(req.body);
    if (!reg.ok()) return resp.text(400, reg.error().message());
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("POST " + req.body);
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const agentRegistration& r) { return sameRegistration(r, *reg); });
    // A repeated registration still gets a 200 but no second entry, so refreshing one does not
    // double its deliveries.
    if (it == registrations_.end()) registrations_.push_back(*reg);
    resp.json(200, "{\"status\":\"registered\"}\n");
  });
  server_.handle("/register", "DELETE", [this](const ServerRequest& req, ServerResponse& resp) {
    auto reg = decodeRegistration(req.body);
    if (!reg.ok()) return resp.text(400, reg.error().message());
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("DELETE " + req.body);
    auto it = std::remove_if(registrations_.begin(), registrations_.end(),
                             [&](const agentRegistration& r) { return sameRegistration(r, *reg); });
    if (it == registrations_.end()) return resp.text(404, "not registered");
    registrations_.erase(it, registrations_.end());
    resp.json(200, "{\"status\":\"deregistered\"}\n");
  });
  server_.handle("/webhook", "POST", [this](const ServerRequest& req, ServerResponse& resp) {
    auto parsed = jsonParse(req.body);
    if (!parsed.ok() || !parsed->is_object()) return resp.text(400, "invalid JSON");
    // The 202 means queued, not delivered: the record is decoded as an event only later, in
    // deliverLoop().
    publish(req.body);
    resp.status = 202;
  });
  server_.handle("/registrations", "GET", [this](const ServerRequest&, ServerResponse& resp) {
    Json list = Json::array();
    for (const auto& r : registrations()) list.push_back(jsonParse(encodeRegistration(r)).value());
    resp.json(200, jsonEncode(list) + "\n");
  });
}

Relay::~Relay() {
  stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that the worker can't miss the wakeup between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

Error Relay::start(const std::string& host, int port) {
  if (auto err = server_.bind(host, port)) return err;
  serveThread_ = std::thread([this] { (void)server_.serve(); });
  server_.waitUntilServing();
  return {};
}

std::string Relay::url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void Relay::stop() {
  // Makes a second call, or one without start(), do nothing, so the destructor can call it in
  // either case.
  if (serveThread_.joinable()) {
    server_.close();
    serveThread_.join();
  }
}

void Relay::publish(std::string record) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    outbox_.push_back(std::move(record));
  }
  // waitIdle() sleeps on the same cv_, so waking a single thread could pick it instead of the
  // worker.
  cv_.notify_all();
}

std::vector<agentRegistration> Relay::registrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_;
}

std::vector<std::string> Relay::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<Relay::Delivery> Relay::deliveries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deliveries_;
}

void Relay::setObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

bool Relay::waitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The worker pops a record before posting it, so an empty outbox alone doesn't mean idle. The
  // result is false when the timeout passes first.
  return cv_.wait_for(lock, timeout, [this] { return outbox_.empty() && !delivering_; });
}

// Issue and branch are alternatives: a registration with issue 12 and branch "fix" takes an event
// for issue 12 on another branch, and one on "fix" with no issue.
bool Relay::matches(const agentRegistration& reg, const wakeupEvent& evt) {
  if (reg.Repo != evt.Repo) return false;
  if (reg.Issue == 0 && reg.Branch.empty()) return true;  // wildcard
  if (reg.Issue != 0 && reg.Issue == evt.Issue) return true;
  return !reg.Branch.empty() && reg.Branch == evt.Branch;
}

// One record at a time, in arrival order, like a webhook queue.
void Relay::deliverLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !outbox_.empty(); });
    // Tested before the outbox is read, so records still queued at shutdown are dropped.
    if (stopping_) return;
    std::string record = std::move(outbox_.front());
    outbox_.pop_front();
    delivering_ = true;
    std::vector<agentRegistration> targets;
    auto parsed = jsonParse(record);
    auto evt = parsed.ok() ? wakeupEventFromJson(*parsed) : Result<wakeupEvent>(parsed.error());
    if (evt.ok()) {
      for (const auto& reg : registrations_) {
        if (matches(reg, *evt)) targets.push_back(reg);
      }
    }
    // Targets and observer are copied under the lock so that the slow posts below can run without
    // it.
    Observer observer = observer_;
    lock.unlock();
    for (const auto& reg : targets) {
      Delivery d{reg.URL, record, 0};
      auto resp = client_.postJSON(loopbackURL(reg.URL), record);
      if (resp.ok()) d.status = resp->status;
      // Runs without mu_, so an observer may call the relay's getters; this delivery isn't in
      // deliveries() yet.
      if (observer) observer(d);
      std::lock_guard<std::mutex> relock(mu_);
      deliveries_.push_back(std::move(d));
    }
    lock.lock();
    delivering_ = false;
    cv_.notify_all();
  }
}

}  // namespace fenno::sandbox
