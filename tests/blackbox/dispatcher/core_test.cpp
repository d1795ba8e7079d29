// The routing core seen from outside: the stop takes nothing it won't do,
// reads never wait for a decision, a bad state file never stops a start,
// and the control routes read only small bodies.
#include <csignal>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "support/fake_http_server.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

// A slot listener that passes the identity check and holds every delivery.
struct HoldingSlot {
  explicit HoldingSlot(const std::string& name) : name(name) {
    server.on("", "/healthz", FakeResponse::json(200, "{\"slot\":\"" + name + "\",\"status\":\"ok\"}"));
    FakeResponse stall = FakeResponse::text(200, "");
    stall.delay = 60s;
    server.on("POST", "/wakeup", stall);
  }
  std::string flag() const { return name + "=" + server.url(); }
  std::string name;
  FakeHttpServer server;
};

std::string commentBody(int64_t issue) {
  return fmt::format(R"({{"event":"issue_comment","repo":"pelmark/fenno","issue":{},"comment":"/claude go"}})",
                     issue);
}

// Sends in the background; the status, or 0 when the exchange failed.
std::future<int> postLater(const DispatcherHarness& h, std::string path, std::string body) {
  return std::async(std::launch::async, [url = h.base() + path, body = std::move(body)] {
    HttpClient c(30s);
    auto r = c.postJSON(url, body);
    return r.ok() ? r->status : 0;
  });
}

// Whether the saved state holds issue `n`, in a slot or in the queue.
bool savedHas(const Json& doc, int64_t n) {
  for (auto it = doc["slots"].begin(); it != doc["slots"].end(); ++it) {
    if (it.value().value("assigned_issue", int64_t{0}) == n) return true;
  }
  if (doc["queue"].is_array()) {
    for (const Json& w : doc["queue"]) {
      if (w["evt"].value("issue", int64_t{0}) == n) return true;
    }
  }
  return false;
}

// Before, /wakeup answered 200 for the whole time the registration was
// being withdrawn, and those requests were neither delivered nor saved.
TEST(DispatcherCore, AStopTakesNothingItWontDo) {
  DispatcherHarness h(std::vector<std::string>{});
  HoldingSlot slot("fenno-slot-1");
  FakeResponse slowWithdraw = FakeResponse::json(200, "");
  slowWithdraw.delay = 2s;
  h.relay.http().on("DELETE", "/register", slowWithdraw);
  h.start({"--slot", slot.flag()});
  slot.server.clearRequests();

  auto inFlight = postLater(h, "/wakeup", commentBody(1));
  ASSERT_TRUE(slot.server.waitForRequests(2));  // identity check, then the held delivery
  std::vector<std::future<int>> waiting;
  for (int64_t n = 2; n <= 4; ++n) waiting.push_back(postLater(h, "/wakeup", commentBody(n)));
  std::this_thread::sleep_for(200ms);  // let them reach the inbox

  h.proc->signal(SIGTERM);
  ASSERT_TRUE(h.waitLog("dispatcher: shutting down..."));
  std::vector<std::future<int>> late;
  for (int64_t n = 5; n <= 7; ++n) late.push_back(postLater(h, "/wakeup", commentBody(n)));
  for (auto& f : late) EXPECT_NE(f.get(), 200);
  EXPECT_EQ(h.proc->wait(10s), 0);

  auto saved = jsonParse(readFileText(h.stateFile));
  ASSERT_TRUE(saved.ok()) << readFileText(h.stateFile);
  EXPECT_TRUE(savedHas(*saved, 1));  // the hand-out the slot may have
  // Every 200 stands for work the saved state holds.
  int64_t n = 2;
  for (auto& f : waiting) {
    int status = f.get();
    if (status == 200) {
      EXPECT_TRUE(savedHas(*saved, n)) << n;
    }
    ++n;
  }
  int status = inFlight.get();
  EXPECT_TRUE(status != 200 || savedHas(*saved, 1));
}

// Before, /slots waited for the model lock that a decision held across its
// delivery, and /slot/free overtook or starved behind waiting requests.
TEST(DispatcherCore, ReadsAnswerWhileADecisionWaits) {
  DispatcherHarness h(std::vector<std::string>{});
  HoldingSlot slot("fenno-slot-1");
  h.start({"--slot", slot.flag()});
  slot.server.clearRequests();
  auto held = postLater(h, "/wakeup", commentBody(1));
  ASSERT_TRUE(slot.server.waitForRequests(2));

  HttpClient quick(2s);  // a decision holds its delivery for a minute
  for (const char* path : {"/healthz", "/slots", "/queue"}) {
    auto r = quick.get(h.base() + path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << path;
  }
  auto slots = jsonParse(quick.get(h.base() + "/slots")->body);
  EXPECT_EQ((*slots)["slots"]["fenno-slot-1"]["status"], "free");  // nothing decided yet
  h.stop();
  (void)held.get();
}

// Before, waiting requests queued without limit on the handler pool.
TEST(DispatcherCore, TheBacklogIsBounded) {
  DispatcherHarness h(std::vector<std::string>{});
  HoldingSlot slot("fenno-slot-1");
  h.start({"--slot", slot.flag(), "--max-backlog", "2"});
  slot.server.clearRequests();
  auto held = postLater(h, "/wakeup", commentBody(1));
  ASSERT_TRUE(slot.server.waitForRequests(2));
  auto w1 = postLater(h, "/wakeup", commentBody(2));
  auto w2 = postLater(h, "/wakeup", commentBody(3));
  // Both wait in the inbox once the metrics say so.
  bool full = false;
  for (int i = 0; i < 500 && !full; ++i) {
    full = h.get("/metrics").body.find("\nfenno_intake_backlog 2\n") != std::string::npos;
    if (!full) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(full) << h.get("/metrics").body;
  HttpResponse over = h.post("/wakeup", commentBody(4));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.header("retry-after"), "1");
  EXPECT_TRUE(h.waitLog("dispatcher: 2 requests wait for a decision; answered 503 to a request event"));
  h.stop();
  (void)held.get();
  (void)w1.get();
  (void)w2.get();
}

// Such a file (an issue both in a slot and in the queue) used to abort
// every start at the first drain.
TEST(DispatcherCore, AStateFileThatBreaksTheRulesIsRepaired) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  writeFileText(h.stateFile, R"({"slots": {
    "fenno-slot-1": {"status": "busy", "assigned_issue": 3, "assigned_repo": "pelmark/fenno"},
    "fenno-slot-2": {"status": "free"}},
  "queue": [{"evt": {"event": "issue_comment", "repo": "pelmark/fenno", "issue": 3}, "intent": "again"},
            {"evt": {"event": "issue_comment", "repo": "pelmark/fenno", "issue": 4}, "intent": "next"}]})");
  h.start();
  EXPECT_TRUE(h.waitLog("dispatcher: queue drain: assigned issue=4 repo=pelmark/fenno to slot=fenno-slot-2"));
  EXPECT_EQ(h.countLog("dispatcher: load: dropping queue entry issue=3 repo=pelmark/fenno: a slot already "
                       "works on it"),
            1);
  EXPECT_EQ(h.get("/healthz").status, 200);
  // The line is logged as the decision is made, the snapshot published after.
  std::string queue;
  for (int i = 0; i < 500 && (queue = h.get("/queue").body) != "[]\n"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue, "[]\n");
  EXPECT_EQ(h.countLog("internal error"), 0);
}

// Before, each control route took up to 8 MiB.
TEST(DispatcherCore, ControlRoutesReadSmallBodies) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  const std::string big = R"({"slot":"fenno-slot-1","pr":5,"pad":")" + std::string(70 * 1024, 'x') + "\"}";
  for (const char* path : {"/slot/free", "/slot/opened-pr"}) {
    auto r = h.post(path, big);
    EXPECT_EQ(r.status, 413) << path;
    EXPECT_EQ(r.body, "request body too large\n") << path;
  }
  EXPECT_EQ(h.slotJson("fenno-slot-1").value("opened_pr", int64_t{0}), 0);
  EXPECT_EQ(h.post("/slot/opened-pr", R"({"slot":"fenno-slot-1","pr":5})").status, 200);
}

}  // namespace
}  // namespace fenno::test
