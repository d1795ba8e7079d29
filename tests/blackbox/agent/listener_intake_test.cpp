// What the listener does with the dispatcher's messages beyond writing
// them: it drops a redelivered request, keeps what was not taken across a
// restart (even a SIGKILL), and knows the slot's current assignment.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/json.h"
#include "support/fake_http_server.h"
#include "support/listener_fixture.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

class ListenerIntake : public ListenerTest {
 protected:
  void start() {
    proc = runner.start({"agent", "wakeup", "--relay", relay.url(), "--all", "--port", "0", "--url",
                         "http://192.0.2.1:1/wakeup", "--slot", "fenno-slot-3", "--log-file", log});
    port = proc->announcedPort("wakeup listener ready on :", 10s);
    ASSERT_GT(port, 0) << proc->err();
  }
  void post(const std::string& body) {
    auto r = client.postJSON(base() + "/wakeup", body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  std::string get(const std::string& path) {
    auto r = client.get(base() + path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->body : "";
  }
  Json health() {
    auto parsed = jsonParse(get("/healthz"));
    return parsed.ok() ? *parsed : Json();
  }
  int wakeupLines() {
    const std::string text = runner.home().read("slot.log");
    int n = 0;
    for (std::size_t at = text.find("WAKEUP "); at != std::string::npos; at = text.find("WAKEUP ", at + 1))
      ++n;
    return n;
  }

  std::string log = runner.home().file("slot.log");
  std::unique_ptr<BackgroundProcess> proc;
};

const std::string dispatchA =
    R"({"assignment":4,"event":"dispatch","intent":"fix","issue":12,"repo":"o/r","request":"901"})";

TEST_F(ListenerIntake, RedeliveredRequestReachesTheAgentOnce) {
  start();
  post(dispatchA);
  post(dispatchA);  // the dispatcher crashed before saving the hand-out
  post(R"({"assignment":4,"event":"dispatch","intent":"more","issue":12,"repo":"o/r","request":"902"})");
  // The same request handed out anew (its slot was lost and came back).
  post(R"({"assignment":5,"event":"dispatch","intent":"fix","issue":12,"repo":"o/r","request":"901"})");
  post(R"({"event":"broadcast","message":"no request id"})");
  post(R"({"event":"broadcast","message":"no request id"})");
  auto pending = jsonParse(get("/pending"));
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 5u) << pending->dump();
  EXPECT_EQ((*pending)[1]["request"], "902");
  EXPECT_EQ((*pending)[2]["assignment"], 5);
  EXPECT_EQ(wakeupLines(), 5);
}

TEST_F(ListenerIntake, KnowsTheCurrentAssignmentUntilItsStop) {
  start();
  EXPECT_EQ(get("/healthz"), "{\"slot\":\"fenno-slot-3\",\"status\":\"ok\"}\n");
  post(dispatchA);
  Json h = health();
  EXPECT_EQ(h["slot"], "fenno-slot-3");
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["assignment"], 4);
  EXPECT_EQ(h["assigned_repo"], "o/r");
  EXPECT_EQ(h["assigned_issue"], 12);
  EXPECT_EQ(h["request"], "901");
  EXPECT_TRUE(parseRFC3339(h["assigned_at"].get<std::string>()).ok()) << h.dump();
  // A follow-up keeps the assignment and its start; a stop for another
  // assignment changes nothing; its own stop ends it.
  const std::string since = h["assigned_at"];
  post(R"({"assignment":4,"event":"dispatch","intent":"more","issue":12,"repo":"o/r","request":"903"})");
  EXPECT_EQ(health()["assigned_at"], since);
  post(R"({"assignment":3,"event":"stop","issue":12,"repo":"o/r","request":"s1"})");
  EXPECT_EQ(health()["assignment"], 4);
  post(R"({"assignment":4,"event":"stop","issue":12,"repo":"o/r","request":"s2"})");
  EXPECT_FALSE(health().contains("assignment")) << health().dump();
}

TEST_F(ListenerIntake, RestartKeepsWhatWasNotTaken) {
  start();
  post(R"({"event":"action_run","status":"failure"})");
  EXPECT_EQ(get("/pending"), "[{\"event\":\"action_run\",\"status\":\"failure\"}]\n");
  post(dispatchA);
  post("not json\nat all");
  proc->signal(SIGKILL);
  proc->wait(10s);

  start();
  EXPECT_NE(proc->err().find("restored 2 pending notifications from " + log + ".pending"), std::string::npos)
      << proc->err();
  EXPECT_EQ(health()["assignment"], 4);
  post(dispatchA);  // what it passed on before the restart still counts
  EXPECT_EQ(get("/pending"), "[" + dispatchA + ",\"not json\\nat all\"]\n");
  proc->signal(SIGTERM);
  proc->wait(10s);

  start();  // taken means gone
  EXPECT_EQ(proc->err().find("restored"), std::string::npos) << proc->err();
  EXPECT_EQ(get("/pending"), "[]\n");
  EXPECT_EQ(health()["assignment"], 4);
}

// Once the dispatcher took the agent's done (or had moved on: 409), the
// listener no longer reports that assignment, not even after a restart: a
// dispatcher rebuilding its slots from /healthz would take it for work.
TEST_F(ListenerIntake, AgentDoneEndsTheAssignmentForGood) {
  FakeHttpServer dispatcher;
  auto done = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"agent",          "done",           "--slot",    "fenno-slot-3",
                                  "--dispatcher-url", dispatcher.url(), "--listener-url", base(),
                                  "--retry-for",      "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return runner.run(a);
  };
  start();
  post(dispatchA);

  // Not taken: the work goes on.
  dispatcher.on("POST", "/slot/free", FakeResponse::text(503, "stopping"));
  EXPECT_EQ(done().exitCode, 1);
  EXPECT_EQ(health()["assignment"], 4);

  dispatcher.on("POST", "/slot/free", FakeResponse::json(200, R"({"status":"ok"})"));
  auto ok = done();
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "slot fenno-slot-3 marked free\n");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(dispatcher.requests().back().body, R"({"assignment":4,"slot":"fenno-slot-3"})");
  EXPECT_FALSE(health().contains("assignment")) << health().dump();
  proc->signal(SIGKILL);
  proc->wait(10s);
  start();
  EXPECT_FALSE(health().contains("assignment")) << health().dump();

  // Stale: over as well, and still told as an error.
  post(R"({"assignment":6,"event":"dispatch","intent":"fix","issue":13,"repo":"o/r","request":"910"})");
  dispatcher.on("POST", "/slot/free", FakeResponse::text(409, "assignment 6 is not the slot's current one"));
  auto stale = done();
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_TRUE(stale.err.starts_with("Error: notifying dispatcher: HTTP 409: assignment 6 is not the slot's current one\n"))
      << stale.err;
  EXPECT_FALSE(health().contains("assignment")) << health().dump();

  // Only its own number ends it.
  post(R"({"assignment":7,"event":"dispatch","intent":"fix","issue":14,"repo":"o/r","request":"911"})");
  for (const char* body : {R"({"assignment":6})", R"({"assignment":"7"})", "{}"}) {
    auto r = client.postJSON(base() + "/assignment/done", body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(health()["assignment"], 7) << body;
  }

  // A listener that is gone leaves done as it was, and says so.
  proc->signal(SIGTERM);
  proc->wait(10s);
  dispatcher.on("POST", "/slot/free", FakeResponse::json(200, R"({"status":"ok"})"));
  auto gone = done({"--assignment", "7"});
  EXPECT_EQ(gone.exitCode, 0) << gone.err;
  EXPECT_EQ(gone.out, "slot fenno-slot-3 marked free\n");
  EXPECT_NE(gone.err.find("warning: telling listener that assignment 7 is done: Post \"" + base() +
                          "/assignment/done\": "),
            std::string::npos)
      << gone.err;
}

// From the moment `agent done` begins, a follow-up under its assignment
// would reach an agent that stopped reading: the listener refuses it (409,
// no WAKEUP line, not remembered), so the dispatcher keeps the request and
// hands it on as new work once the slot is free. Stops and new work pass.
TEST_F(ListenerIntake, AFollowUpAfterDoneBeganIsRefused) {
  FakeHttpServer dispatcher;
  dispatcher.on("POST", "/slot/free", FakeResponse::text(503, "restarting"));
  start();
  post(dispatchA);
  auto r = runner.run({"agent", "done", "--slot", "fenno-slot-3", "--dispatcher-url", dispatcher.url(),
                       "--listener-url", base(), "--retry-for", "0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(health()["assignment"], 4);  // not over until the dispatcher takes the done

  const std::string followUp =
      R"({"assignment":4,"event":"dispatch","intent":"more","issue":12,"repo":"o/r","request":"904"})";
  for (int i = 0; i < 2; ++i) {
    auto refused = client.postJSON(base() + "/wakeup", followUp);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 409) << refused->body;
  }
  EXPECT_EQ(wakeupLines(), 1);
  post(R"({"assignment":4,"event":"stop","issue":12,"repo":"o/r","request":"s3"})");
  post(R"({"assignment":8,"event":"dispatch","intent":"more","issue":12,"repo":"o/r","request":"904"})");
  EXPECT_EQ(wakeupLines(), 3);
  EXPECT_EQ(health()["assignment"], 8);
  // Only the current assignment can begin to finish.
  auto other = client.postJSON(base() + "/assignment/finishing", R"({"assignment":4})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->body, "{\"finishing\":false}\n");
  post(R"({"assignment":8,"event":"dispatch","intent":"again","issue":12,"repo":"o/r","request":"905"})");
  EXPECT_EQ(wakeupLines(), 4);
}

}  // namespace
}  // namespace fenno::test
