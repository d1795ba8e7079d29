// Stopping while a routing decision waits for a slot that never answers:
// the dispatcher exits at once, and the hand-out that may have reached the
// slot is kept as made.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "support/fake_http_server.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

// A slot listener that passes the identity check and then holds every
// delivery for a minute.
struct StalledSlot {
  explicit StalledSlot(const std::string& name) : name(name) {
    server.on("", "/healthz", test::FakeResponse::json(200, "{\"slot\":\"" + name + "\",\"status\":\"ok\"}"));
    test::FakeResponse stall = test::FakeResponse::text(200, "");
    stall.delay = 60s;
    server.on("POST", "/wakeup", stall);
  }
  std::string flag() const { return name + "=" + server.url(); }
  std::string name;
  test::FakeHttpServer server;
};

TEST(DispatcherStop, EndsAtOnceWhileADeliveryHangs) {
  for (int stalled : {1, 2}) {
    SCOPED_TRACE(stalled);
    DispatcherHarness h(std::vector<std::string>{});
    std::vector<std::unique_ptr<StalledSlot>> slots;
    std::vector<std::string> extra;
    for (int i = 1; i <= stalled; ++i) {
      slots.push_back(std::make_unique<StalledSlot>("fenno-slot-" + std::to_string(i)));
      extra.insert(extra.end(), {"--slot", slots.back()->flag()});
    }
    h.start(extra);
    for (auto& s : slots) s->server.clearRequests();  // the start-up check's /healthz
    std::thread request([&] {
      HttpClient c(30s);
      (void)c.postJSON(
          h.base() + "/wakeup",
          R"({"event":"issue_comment","repo":"pelmark/fenno","issue":3,"comment":"/claude go"})");
    });
    ASSERT_TRUE(slots[0]->server.waitForRequests(2));  // identity check, then the stalled delivery

    h.proc->signal(SIGTERM);
    // Before, the exit waited for the delivery's 5-second limit per slot.
    EXPECT_EQ(h.proc->wait(3s), 0);
    request.join();
    EXPECT_EQ(h.countLog("dispatcher: shutting down..."), 1);
    // Before, the slot that had the message was left free and nothing was
    // saved: after a restart it got new work while its agent was busy.
    EXPECT_EQ(h.countLog("assigned issue=3 repo=pelmark/fenno to slot=fenno-slot-1"), 1);
    EXPECT_EQ(h.countLog("queued issue="), 0);
    EXPECT_TRUE(postedComments(h.forgejo).empty());
    auto saved = jsonParse(readFileText(h.stateFile));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ((*saved)["slots"]["fenno-slot-1"]["status"], "busy");
    EXPECT_EQ((*saved)["slots"]["fenno-slot-1"]["assigned_issue"], 3);
    EXPECT_EQ(h.relay.requests().back().method, "DELETE");
  }
}

}  // namespace
}  // namespace fenno::test
