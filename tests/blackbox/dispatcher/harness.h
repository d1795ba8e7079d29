#pragma once

// A dispatcher process with fake slot listeners, relay and Forgejo, all on
// 127.0.0.1, and a temporary HOME.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "base/json.h"
#include "dispatcher/messages.h"
#include "support/fake_forgejo.h"
#include "support/fake_relay.h"
#include "support/fake_slot_listener.h"
#include "support/fenno_process.h"
#include "support/net.h"
#include "support/process_runner.h"

namespace fenno::test {

inline constexpr const char* kDefaultToken = "default-forgejo-tok";

class DispatcherHarness {
 public:
  explicit DispatcherHarness(std::vector<std::string> slotNames = {"fenno-slot-1", "fenno-slot-2"}) {
    for (const std::string& n : slotNames) slots.push_back(std::make_unique<FakeSlotListener>(n));
    stateFile = home.file("state.json");
    // The dispatcher's account; the start-up token check accepts it.
    forgejo.addToken(kDefaultToken, "fenno-dispatcher");
  }
  ~DispatcherHarness() {
    stop();
    // The dispatcher's own log explains most failures.
    if (proc && ::testing::Test::HasFailure())
      std::fprintf(stderr, "--- dispatcher log:\n%s---\n", proc->err().c_str());
  }

  // The usual command line; `extra` is appended, and `withSlots` adds one
  // --slot per fake listener.
  std::vector<std::string> args(const std::vector<std::string>& extra = {}, bool withSlots = true) const {
    std::vector<std::string> a = {"dispatcher",    "run",         "--repo",
                                  "pelmark/fenno", "--relay",     relay.url(),
                                  "--forgejo-url", forgejo.url(), "--forgejo-token",
                                  kDefaultToken,   "--port",      std::to_string(listenPort),
                                  "--state-file",  stateFile};
    if (withSlots) {
      for (const auto& s : slots) {
        a.push_back("--slot");
        a.push_back(s->slotFlag());
      }
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Starts the dispatcher (on a port of its choosing unless listenPort is
  // set) and waits until it serves.
  void start(const std::vector<std::string>& extra = {}, std::map<std::string, std::string> env = {}) {
    proc = std::make_unique<FennoProcess>(runner, args(extra), env);
    port = proc->announcedPort("dispatcher: listening on :");
    ASSERT_GT(port, 0) << proc->err();
    // The start-up checks (one GET /api/v1/user, one /healthz per slot) are
    // not what the tests count.
    ASSERT_TRUE(proc->waitForErr("dispatcher: start-up checks done")) << proc->err();
    forgejo.http().clearRequests();
  }

  void stop() {
    if (proc) {
      proc->signal(SIGTERM);
      proc->wait();
    }
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  HttpResponse post(const std::string& path, const std::string& body) const {
    auto r = client.postJSON(base() + path, body);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpResponse{};
  }
  HttpResponse get(const std::string& path) const {
    auto r = client.get(base() + path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpResponse{};
  }
  HttpResponse send(const std::string& method, const std::string& path, const std::string& body = "") const {
    HttpRequest req;
    req.method = method;
    req.url = base() + path;
    req.body = body;
    auto r = client.send(req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpResponse{};
  }

  // A relay-forwarded comment on pelmark/fenno.
  HttpResponse comment(int64_t issue, const std::string& text, const std::string& repo = "pelmark/fenno",
                       const std::string& user = "alice") const {
    Json e = Json::object();
    e["event"] = "issue_comment";
    e["repo"] = repo;
    e["issue"] = issue;
    e["title"] = "Issue " + std::to_string(issue);
    e["user"] = user;
    e["comment"] = text;
    return post("/wakeup", jsonEncode(e));
  }

  Json slotsJson() const {
    auto parsed = jsonParse(get("/slots").body);
    return parsed.ok() ? *parsed : Json();
  }
  Json slotJson(const std::string& name) const { return slotsJson()["slots"][name]; }

  // Waits until the dispatcher's log holds `text` `count` times.
  bool waitLog(const std::string& text, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (countLog(text) >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int countLog(const std::string& text) const {
    std::string err = proc->err();
    int n = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }

  FakeSlotListener& slot(std::size_t i) { return *slots[i]; }

  test::FennoRunner runner;
  const test::TempDir& home = runner.home();
  FakeRelay relay;
  FakeForgejo forgejo{FakeHttpServer::Mode::Http};
  std::vector<std::unique_ptr<FakeSlotListener>> slots;
  int listenPort = 0;  // --port
  int port = 0;        // the port bound, once started
  std::string stateFile;
  std::unique_ptr<FennoProcess> proc;
  HttpClient client{std::chrono::seconds(30)};
};

// A message to a slot or a state file with its assignment numbers taken
// out (they come from the clock); each must be there where a hand-out is.
inline std::string withoutAssignment(std::string text) {
  static const std::regex compact(R"re("assignment":[1-9][0-9]*,)re");
  static const std::regex stored(R"re(,\n *"(last_)?assignment": [1-9][0-9]*)re");
  return std::regex_replace(std::regex_replace(text, compact, ""), stored, "");
}
// A state file without what the comment sweeps keep (where the next one
// starts, what was handled), nor the assignment numbers.
inline std::string withoutSweepState(std::string text) {
  static const std::regex marks(R"re(,\n  "watermarks": \{[^}]*\})re");
  static const std::regex lists(R"re(,\n  "(handled|swept_prints|record_prints)": \[[^\]]*\])re");
  return std::regex_replace(std::regex_replace(withoutAssignment(std::move(text)), marks, ""), lists, "");
}

// The comment bodies Forgejo received, with the token each was posted with.
// Every acknowledgement carries the dispatcher's marker as its last line;
// the body here is what a reader sees, without it.
struct PostedComment {
  std::string path;
  std::string token;
  std::string body;
};
inline std::vector<PostedComment> postedComments(const FakeForgejo& f) {
  std::vector<PostedComment> out;
  for (const RecordedRequest& r : f.requests()) {
    if (r.method != "POST") continue;  // permission checks are no comments
    auto parsed = jsonParse(r.body);
    std::string body = parsed.ok() ? jsonString(*parsed, "body") : "";
    EXPECT_TRUE(isOwnAcknowledgement(body)) << body;
    EXPECT_TRUE(ackDecision(body).has_value()) << body;
    body = std::string(withoutAckMarker(body));
    const std::string auth = r.header("authorization");
    std::string token = auth.rfind("token ", 0) == 0 ? auth.substr(6) : auth;
    out.push_back({r.path, token, body});
  }
  return out;
}

}  // namespace fenno::test
