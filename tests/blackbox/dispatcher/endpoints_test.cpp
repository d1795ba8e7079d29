// The control endpoints: status codes, bodies and side effects.
#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "support/net.h"

namespace fenno::test {
namespace {

TEST(DispatcherEndpoints, ErrorAnswers) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  // The body is a std::string because one row builds it by concatenation; the answer is the
  // complete expected response body.
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* answer;
  };
  // Well-formed JSON is not enough: an issue given as a string, an array or null gets the same
  // answer as broken text, and so does the comment of 70000 characters. For the slot routes a
  // field of the wrong type, or a pr of 0, counts as missing and gives 400, while 404 is kept for
  // a name that is a string but matches no slot.
  const Case cases[] = {
      {"GET", "/wakeup", "", 405, "method not allowed\n"},
      {"POST", "/wakeup", "not json", 400, "invalid JSON\n"},
      {"POST", "/wakeup", "[1,2]", 400, "invalid JSON\n"},
      {"POST", "/wakeup", R"({"event":"issue_comment","issue":"7"})", 400, "invalid JSON\n"},
      {"POST", "/wakeup", "{\"event\":\"push\",\"comment\":\"" + std::string(70000, 'x') + "\"}", 400,
       "invalid JSON\n"},
      {"GET", "/slot/free", "", 405, "method not allowed\n"},
      {"POST", "/slot/free", "{}", 400, "slot is required\n"},
      {"POST", "/slot/free", "garbage", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":5})", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":"nope"})", 404, "unknown slot\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"fenno-slot-1","pr":0})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"fenno-slot-1","pr":"5"})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"pr":5})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"nope","pr":5})", 404, "unknown slot\n"},
      {"PUT", "/slot/opened-pr", "", 405, "method not allowed\n"},
      {"POST", "/slots", "", 405, "method not allowed\n"},
      {"DELETE", "/queue", "", 405, "method not allowed\n"},
      {"GET", "/broadcast", "", 405, "method not allowed\n"},
      {"POST", "/broadcast", "[1]", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "null", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "{", 400, "invalid JSON\n"},
      {"GET", "/healthz", "", 200, ""},
      {"POST", "/healthz", "x", 200, ""},
  };
  for (const Case& c : cases) {
    // The body is cut to 60 characters so that a failure in the long row does not flood the
    // output.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
    auto r = h.send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(h.send("GET", "/nothing-here").status, 404);
  // Sums up the table: no row, refused or not, led to a delivery.
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
}

TEST(DispatcherEndpoints, SlotsAndQueueListings) {
  // Given in reverse order to show that the listing sorts by name. The harness indexes slots as
  // given here, so slot(1) is fenno-slot-1 in the expected text.
  DispatcherHarness h({"fenno-slot-2", "fenno-slot-1"});
  h.start({"--slot-token", "fenno-slot-1=never-shown"});
  auto q = h.get("/queue");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "[]\n");
  EXPECT_EQ(q.header("content-type"), "application/json");

  auto s = h.get("/slots");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("content-type"), "application/json");
  // A free slot shows its configuration, its status and the zero time; the issue, repository and
  // pull request fields are absent rather than empty.
  EXPECT_EQ(
      s.body,
      "{\"queue_length\":0,\"slots\":{\"fenno-slot-1\":{\"Config\":{\"Name\":\"fenno-slot-1\",\"URL\":\"" +
          h.slot(1).url() +
          "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"},\"fenno-slot-2\":{"
          "\"Config\":{\"Name\":\"fenno-slot-2\",\"URL\":\"" +
          h.slot(0).url() + "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"}}}\n");
  EXPECT_EQ(s.body.find("never-shown"), std::string::npos);
}

TEST(DispatcherEndpoints, SlotFreeClearsAssignmentButKeepsOpenedPR) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  // Gives the slot an assignment first, so that freeing it has something to clear.
  ASSERT_EQ(h.comment(3, "/claude go").status, 200);
  // The unknown key is ignored, not refused.
  ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"fenno-slot-1","pr":58,"extra":true})").status, 200);
  Json busy = h.slotJson("fenno-slot-1");
  EXPECT_EQ(busy["status"], "busy");  // recording a PR changes nothing else
  EXPECT_EQ(busy["opened_pr"], 58);
  EXPECT_NE(busy["assigned_at"], "0001-01-01T00:00:00Z");

  // Text after the closing brace does not matter here, whereas a body with no object at all gets
  // 400 in the table above.
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1"} trailing)").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 marked free"));
  Json freed = h.slotJson("fenno-slot-1");
  EXPECT_EQ(freed["status"], "free");
  EXPECT_EQ(freed["assigned_at"], "0001-01-01T00:00:00Z");
  // The pull request outlives the assignment: 58 is still there, while the issue and repository
  // keys are gone altogether.
  EXPECT_EQ(freed["opened_pr"], 58);
  EXPECT_FALSE(freed.contains("assigned_issue"));
  EXPECT_FALSE(freed.contains("assigned_repo"));
}

TEST(DispatcherEndpoints, BroadcastReachesEverySlot) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2", "fenno-slot-3"});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude busy").status, 200);  // busy slots get it too

  // The message is re-encoded, not passed on byte for byte. Keys are sorted at both levels, angle
  // brackets are escaped, 1.0 becomes 1, and the 20-digit number is rounded to the precision of a
  // double, ending in 000. Having no event of its own, it is given "broadcast".
  auto r = h.post("/broadcast",
                  R"({"message":"hello <all>","n":1.0,"big":12345678901234567890,"z":{"b":1,"a":2}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"failed\":0,\"sent\":3}\n");
  EXPECT_EQ(r.header("content-type"), "application/json");
  for (std::size_t i = 0; i < 3; ++i) {
    // Slots may already hold the wakeup from the comment above, so only the last message is
    // compared. The check for emptiness must stop the test, since back() on an empty list is
    // undefined.
    auto msgs = h.slot(i).wakeups().all();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(
        msgs.back().body,
        R"({"big":12345678901234567000,"event":"broadcast","message":"hello \u003call\u003e","n":1,"z":{"a":2,"b":1}})");
  }
  EXPECT_TRUE(h.waitLog("dispatcher: broadcast sent=3 failed=0"));

  // An event named by the sender is kept instead of being replaced.
  r = h.post("/broadcast", R"({"event":"restart","message":"x"})");
  EXPECT_EQ(h.slot(0).wakeups().all().back().body, R"({"event":"restart","message":"x"})");

  // Index 1 is fenno-slot-2. Its failure is counted and logged but does not keep the message from
  // the other two, hence 1 failed and 2 sent.
  h.slot(1).stop();
  r = h.post("/broadcast", R"({"message":"again"})");
  EXPECT_EQ(r.body, "{\"failed\":1,\"sent\":2}\n");
  EXPECT_TRUE(h.waitLog("dispatcher: broadcast to slot fenno-slot-2 failed: "));
  EXPECT_TRUE(h.waitLog("dispatcher: broadcast sent=2 failed=1"));
}

// A client that stops sending before the end its Content-Length promised
// (it shuts its writing side) still hears why; no route acts on the part.
TEST(DispatcherEndpoints, ABodyCutBeforeItsLengthIsRefused) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  // Complete, valid JSON, but far shorter than the 500 bytes announced. A route that parsed what
  // had arrived would accept it on /wakeup, so only the length can be the reason for refusal.
  const std::string comment = R"({"event":"issue_comment","repo":"pelmark/fenno","issue":3,"comment":"/claude go"})";
  for (const std::string path : {"/wakeup", "/slot/free"}) {
    SCOPED_TRACE(path);
    std::string answer = sendAndHalfClose(
        h.port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" + comment);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    // The blank line before the text ends the headers, so this compares the whole body.
    EXPECT_TRUE(answer.ends_with("\r\n\r\nfailed to read body\n")) << answer;
  }
  // Had the part been acted on, its /claude request would have reached the only slot.
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
  EXPECT_EQ(h.get("/healthz").status, 200);
}

}  // namespace
}  // namespace fenno::test
