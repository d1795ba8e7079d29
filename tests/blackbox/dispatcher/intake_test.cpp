// Requests that come back through the relay: the dispatcher's own
// acknowledgements echo the intent and must never be read as requests,
// while an agent's bot account can still hand work on.
#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "support/netns.h"

namespace fenno::test {
namespace {

// The last comment body as Forgejo received it, marker and all.
std::string lastRawComment(const FakeForgejo& f) {
  std::string body;
  for (const RecordedRequest& r : f.requests()) {
    if (r.method != "POST") continue;
    auto parsed = jsonParse(r.body);
    if (parsed.ok()) body = jsonString(*parsed, "body");
  }
  return body;
}

TEST(DispatcherIntake, OwnAcknowledgementEchoIsNoRequest) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.start();
  const char* intents[] = {"document the /claude stop command", "explain why we need /claude stop"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(intents[i]);
    const int64_t issue = 30 + i;
    ASSERT_EQ(h.comment(issue, std::string("/claude ") + intents[i]).status, 200);
    const std::string slot = h.slot(i).name();
    ASSERT_EQ(h.slot(i).wakeups().size(), 1u);
    const std::string ack = lastRawComment(h.forgejo);
    ASSERT_NE(ack.find(intents[i]), std::string::npos) << ack;
    const std::size_t commentsBefore = postedComments(h.forgejo).size();

    // The relay brings the acknowledgement back, posted by the slot's bot.
    ASSERT_EQ(h.comment(issue, ack, "pelmark/fenno", slot + "-bot").status, 200);
    EXPECT_EQ(h.slot(i).wakeups().size(), 1u);  // no phantom follow-up, no stop
    EXPECT_EQ(postedComments(h.forgejo).size(), commentsBefore);
    EXPECT_EQ(h.slotJson(slot)["status"], "busy");
    EXPECT_EQ(h.slotJson(slot)["assigned_issue"], issue);
  }
}

TEST(DispatcherIntake, AgentBotCanHandWorkOn) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.start();
  ASSERT_EQ(h.comment(40, "/claude fix the parser").status, 200);
  ASSERT_EQ(h.slot(0).wakeups().size(), 1u);
  // The agent of slot 1 asks for help on another issue with its own account.
  ASSERT_EQ(h.comment(41, "/claude write the tests for #40", "pelmark/fenno", "fenno-slot-1-bot").status,
            200);
  auto msgs = h.slot(1).wakeups().all();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].body.find("\"intent\":\"write the tests for #40\""), std::string::npos) << msgs[0].body;
  EXPECT_EQ(h.slotJson("fenno-slot-2")["assigned_issue"], 41);
}

// A relay that restarted has forgotten the registration: the renewal is
// what brings it back, sooner when it fails.
TEST(DispatcherIntake, RegistrationRenewedAndRetriedAfterFailure) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--relay-refresh-interval", "300ms"});
  ASSERT_TRUE(h.waitLog("dispatcher: relay registration refreshed relay=" + h.relay.url()));
  h.relay.answer(503, "restarting");
  ASSERT_TRUE(h.waitLog("dispatcher: relay re-register failed: relay returned HTTP 503: restarting", 3));
  h.relay.answer(200, "");
  const int before = h.countLog("dispatcher: relay registration refreshed");
  ASSERT_TRUE(h.waitLog("dispatcher: relay registration refreshed", before + 1));
  for (const auto& r : h.relay.requests()) {
    EXPECT_EQ(r.method + " " + r.path, "POST /register");  // the same registration, never withdrawn
    EXPECT_EQ(r.body, h.relay.requests()[0].body);
  }
}

TEST(DispatcherIntake, RefreshIntervalMustBePositive) {
  DispatcherHarness h({"fenno-slot-1"});
  for (const char* bad : {"0", "-1s", "soon"}) {
    auto r = h.runner.run(h.args({"--relay-refresh-interval", bad}));
    EXPECT_EQ(r.exitCode, 1) << bad;
    EXPECT_NE(r.err.find("invalid --relay-refresh-interval"), std::string::npos) << r.err;
  }
  EXPECT_EQ(h.relay.requestCount(), 0u);
}

// The assignment a message to the slot names.
int64_t assignmentOf(const std::string& message) {
  auto parsed = jsonParse(message);
  return parsed.ok() ? jsonInt(*parsed, "assignment") : 0;
}

// A done retried across a restart, or sent late, must not free the slot's
// next assignment.
TEST(DispatcherIntake, StaleDoneChangesNothing) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude first").status, 200);
  const int64_t first = assignmentOf(h.slot(0).wakeups().all().back().body);
  ASSERT_GT(first, 0);
  EXPECT_EQ(h.slotJson("fenno-slot-1")["assignment"], first);
  auto done = [&](int64_t a) {
    return h.post("/slot/free", "{\"assignment\":" + std::to_string(a) + ",\"slot\":\"fenno-slot-1\"}");
  };
  EXPECT_EQ(done(first).status, 200);
  ASSERT_EQ(h.comment(2, "/claude second").status, 200);
  const int64_t second = assignmentOf(h.slot(0).wakeups().all().back().body);
  EXPECT_GT(second, first);

  auto stale = done(first);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, "assignment " + std::to_string(first) + " is not the slot's current one\n");
  auto pr = h.post("/slot/opened-pr",
                   "{\"assignment\":" + std::to_string(first) + ",\"pr\":5,\"slot\":\"fenno-slot-1\"}");
  EXPECT_EQ(pr.status, 409);
  Json s = h.slotJson("fenno-slot-1");
  EXPECT_EQ(s["status"], "busy");
  EXPECT_EQ(s["assigned_issue"], 2);
  EXPECT_FALSE(s.contains("opened_pr"));

  EXPECT_EQ(done(second).status, 200);
  EXPECT_EQ(done(second).status, 200);  // its retry, once the answer was lost
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
  // Without a number, as agents did before: the slot is freed.
  ASSERT_EQ(h.comment(3, "/claude third").status, 200);
  EXPECT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1"})").status, 200);
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
  EXPECT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1","assignment":-1})").status, 400);
}

// With a Matrix allow-list, the homeserver vouches for chat senders: a
// matrix_message record, which anyone could write, is taken only from this
// host.
void chatRecordsOnlyFromThisHost() {
  const std::string other = "192.0.2.1";
  ASSERT_EQ(setUpNetnsLoopback(other), "");
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--url", "http://" + other + ":1", "--allow-matrix-user", "@alice:ex.org"});
  const std::string record =
      R"({"event":"matrix_message","user":"@alice:ex.org","comment":"do it","matrix_room_id":"!r:ex.org","matrix_source":true})";
  auto far =
      rawRequest(other, other, h.port, "POST", "/wakeup", {{"Content-Type", "application/json"}}, record);
  EXPECT_EQ(far.status, 403) << far.error;
  EXPECT_TRUE(h.waitLog("dispatcher: refused a matrix_message record from " + other));
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
  ASSERT_EQ(h.post("/wakeup", record).status, 200);  // from loopback
  EXPECT_EQ(h.slot(0).wakeups().size(), 1u);
}

TEST(DispatcherIntake, ChatRecordsOnlyFromThisHostWithAnAllowList) {
  runInOwnNetns(chatRecordsOnlyFromThisHost);
}

}  // namespace
}  // namespace fenno::test
