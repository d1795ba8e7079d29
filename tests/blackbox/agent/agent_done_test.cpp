// `agent done` and `agent opened-pr` name the assignment they are about,
// learn it from the slot's listener when not told, and ride out a
// dispatcher that is restarting.
#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_http_server.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

class AgentDone : public ::testing::Test {
 protected:
  std::vector<std::string> done(std::vector<std::string> extra) const {
    std::vector<std::string> a = {
        "agent",          "done",           "--slot",      "fenno-slot-2", "--dispatcher-url",
        dispatcher.url(), "--listener-url", listener.url()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  FennoRunner runner;
  FakeHttpServer dispatcher;
  FakeHttpServer listener;
};

TEST_F(AgentDone, NamesTheAssignmentGivenOrTheListenersCurrentOne) {
  dispatcher.on("POST", "/slot/free", FakeResponse::json(200, R"({"status":"ok"})"));
  dispatcher.on("POST", "/slot/opened-pr", FakeResponse::json(200, R"({"status":"ok"})"));
  listener.on("GET", "/healthz",
              FakeResponse::json(200, R"({"slot":"fenno-slot-2","status":"ok","assignment":9})"));
  const struct {
    std::vector<std::string> extra;
    std::string body;
  } cases[] = {
      {{"--assignment", "7"}, R"({"assignment":7,"slot":"fenno-slot-2"})"},
      {{}, R"({"assignment":9,"slot":"fenno-slot-2"})"},
  };
  for (const auto& c : cases) {
    dispatcher.clearRequests();
    auto r = runner.run(done(c.extra));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "slot fenno-slot-2 marked free\n");
    ASSERT_EQ(dispatcher.requestCount(), 1u);
    EXPECT_EQ(dispatcher.requests()[0].body, c.body);
  }
  dispatcher.clearRequests();
  auto pr = runner.run({"agent", "opened-pr", "180", "--slot", "fenno-slot-2", "--dispatcher-url",
                        dispatcher.url(), "--listener-url", listener.url()});
  EXPECT_EQ(pr.exitCode, 0) << pr.err;
  ASSERT_EQ(dispatcher.requestCount(), 1u);
  EXPECT_EQ(dispatcher.requests()[0].body, R"({"assignment":9,"pr":180,"slot":"fenno-slot-2"})");

  // A listener that knows no assignment, reports another slot, or is not
  // there: the notice is sent as before, naming only the slot.
  for (const char* health :
       {R"({"slot":"fenno-slot-2","status":"ok"})", R"({"slot":"fenno-slot-5","assignment":3})"}) {
    listener.on("GET", "/healthz", FakeResponse::json(200, health));
    dispatcher.clearRequests();
    EXPECT_EQ(runner.run(done({})).exitCode, 0);
    ASSERT_EQ(dispatcher.requestCount(), 1u);
    EXPECT_EQ(dispatcher.requests()[0].body, R"({"slot":"fenno-slot-2"})") << health;
  }
  listener.stop();
  dispatcher.clearRequests();
  EXPECT_EQ(runner.run(done({})).exitCode, 0);
  EXPECT_EQ(dispatcher.requests()[0].body, R"({"slot":"fenno-slot-2"})");

  auto bad = runner.run(done({"--assignment", "-2"}));
  EXPECT_TRUE(bad.err.starts_with("Error: --assignment must be a positive integer, got -2\n")) << bad.err;
}

// A listener that is not told keeps offering the finished work as the
// slot's current one: the done goes through, with a warning per notice.
TEST_F(AgentDone, WarnsWhenTheListenerIsNotTold) {
  dispatcher.on("POST", "/slot/free", FakeResponse::json(200, R"({"status":"ok"})"));
  const std::string at = listener.url();
  const std::string told = "Post \"" + at + "/assignment/";
  const struct {
    const char* name;
    FakeResponse answer;
    std::string cause;  // after the route's quoted URL; empty: no warning
  } cases[] = {
      {"told", FakeResponse::json(200, R"({"finished":false})"), ""},
      {"refused", FakeResponse::text(403, "forbidden: loopback only\n"), ": HTTP 403: forbidden: loopback only"},
      {"no route", FakeResponse::text(404, "404 page not found\n"), ": HTTP 404: 404 page not found"},
  };
  for (const auto& c : cases) {
    listener.on("POST", "/assignment/finishing", c.answer);
    listener.on("POST", "/assignment/done", c.answer);
    auto r = runner.run(done({"--assignment", "7"}));
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, "slot fenno-slot-2 marked free\n") << c.name;
    const std::string want =
        c.cause.empty() ? ""
                        : "warning: telling listener that assignment 7 is finishing: " + told + "finishing\"" +
                              c.cause + "\nwarning: telling listener that assignment 7 is done: " + told + "done\"" +
                              c.cause + "\n";
    EXPECT_EQ(r.err, want) << c.name;
  }

  listener.stop();
  auto r = runner.run(done({"--assignment", "7"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot fenno-slot-2 marked free\n");
  EXPECT_TRUE(r.err.starts_with("warning: telling listener that assignment 7 is finishing: " + told +
                                "finishing\": connecting to "))
      << r.err;
  EXPECT_NE(r.err.find("\nwarning: telling listener that assignment 7 is done: " + told + "done\": connecting to "),
            std::string::npos)
      << r.err;
}

TEST_F(AgentDone, RetriesWhileTheDispatcherRestarts) {
  std::atomic<int> calls{0};
  dispatcher.onHandler("POST", "/slot/free", [&](const RecordedRequest&) {
    return ++calls <= 2 ? FakeResponse::text(503, "stopping") : FakeResponse::json(200, R"({"status":"ok"})");
  });
  listener.stop();
  auto r = runner.run(done({"--retry-for", "20s"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(calls.load(), 3);
  EXPECT_NE(r.err.find("warning: notifying dispatcher: HTTP 503; trying again in 250ms\n"), std::string::npos)
      << r.err;

  // A refusal that is no outage is not tried again: a stale assignment.
  dispatcher.on("POST", "/slot/opened-pr",
                FakeResponse::text(409, "assignment 3 is not the slot's current one"));
  auto stale = runner.run({"agent", "opened-pr", "5", "--slot", "fenno-slot-2", "--assignment", "3",
                           "--dispatcher-url", dispatcher.url(), "--retry-for", "20s"});
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_TRUE(stale.err.starts_with("Error: HTTP 409: assignment 3 is not the slot's current one\n"))
      << stale.err;

  // Down for good: the time given is spent, then the last failure is told.
  const std::string gone = dispatcher.url();
  dispatcher.stop();
  auto down = runner.run({"agent", "done", "--slot", "s", "--dispatcher-url", gone, "--retry-for", "1200ms"});
  EXPECT_EQ(down.exitCode, 1);
  // (What the last try met varies: the freed port may be another test's by then.)
  EXPECT_NE(down.err.find("Error: notifying dispatcher: Post \"" + gone + "/slot/free\": "), std::string::npos)
      << down.err;
  EXPECT_NE(down.err.find("trying again in 500ms"), std::string::npos) << down.err;
  EXPECT_FALSE(down.timedOut);  // the tries stop by themselves
}

}  // namespace
}  // namespace fenno::test
