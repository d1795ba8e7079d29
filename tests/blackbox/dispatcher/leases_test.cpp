// Leases seen from outside, with short intervals: a slot whose machine dies
// gives its work back to the queue, and an agent that never says done is
// reminded, then stopped and its slot freed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/dispatcher/harness.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

// The events of the messages a slot received, in order.
std::vector<std::string> eventsOf(const FakeSlotListener& s) {
  std::vector<std::string> out;
  for (const Recorded& r : s.wakeups().all()) {
    auto j = jsonParse(r.body);
    out.push_back(j.ok() ? jsonString(*j, "event") + "#" + std::to_string(j->value("issue", int64_t{0})) : "?");
  }
  return out;
}

int countComments(const FakeForgejo& f, const std::string& text) {
  int n = 0;
  for (const PostedComment& c : postedComments(f)) n += c.body.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Comments are posted after the decision that asks for them: wait (bounded)
// until `text` has been posted at least `n` times, and give the count.
int waitComments(const FakeForgejo& f, const std::string& text, int n = 1) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int got = countComments(f, text);
  while (got < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    got = countComments(f, text);
  }
  return got;
}

TEST(DispatcherLeases, ASlotWhoseMachineDiesGivesItsWorkBackToTheQueue) {
  DispatcherHarness h;
  h.start({"--slot-probe-interval", "50ms", "--slot-lost-after", "300ms"});
  ASSERT_EQ(h.comment(5, "/claude fix the parser").status, 200);  // slot 1
  ASSERT_EQ(h.comment(6, "/claude write the docs").status, 200);  // slot 2
  ASSERT_EQ(h.comment(7, "/claude tidy up").status, 200);         // queued
  const int64_t old = h.slotJson("fenno-slot-1")["assignment"].get<int64_t>();
  // Busy slots are probed.
  const std::size_t healthBefore = h.slot(0).healthChecks().size();
  EXPECT_GT(h.slot(0).healthChecks().waitFor(healthBefore + 2).size(), healthBefore + 1);

  h.slot(0).stop();
  ASSERT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 lost: unreachable for 300ms")) << h.proc->err();
  Json s = h.slotJson("fenno-slot-1");
  EXPECT_EQ(s["status"], "lost");
  EXPECT_EQ(s["lost"]["issue"], 5);
  EXPECT_EQ(s["lost"]["assignment"], old);
  EXPECT_FALSE(s.contains("assigned_issue"));
  // Back at the head, before what waited already.
  auto queue = jsonParse(h.get("/queue").body);
  ASSERT_TRUE(queue.ok());
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0]["evt"]["issue"], 5);
  EXPECT_EQ((*queue)[0]["intent"], "fix the parser");
  EXPECT_EQ((*queue)[1]["evt"]["issue"], 7);
  EXPECT_TRUE(h.waitLog("dispatcher: stop signal to slot fenno-slot-1 failed"));
  // Operators see it.
  EXPECT_NE(h.get("/metrics").body.find("fenno_slots{state=\"lost\"} 1\n"), std::string::npos);
  EXPECT_NE(h.get("/").body.find(R"(<tr data-slot="fenno-slot-1" data-state="lost">)"), std::string::npos);

  // The old agent's late done changes nothing.
  auto late = h.post("/slot/free", R"({"slot":"fenno-slot-1","assignment":)" + std::to_string(old) + "}");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "lost");

  // The next slot to be free takes it.
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-2"})").status, 200);
  ASSERT_TRUE(h.waitLog("dispatcher: queue drain: assigned issue=5 repo=pelmark/fenno to slot=fenno-slot-2"));
  EXPECT_EQ(eventsOf(h.slot(1)), (std::vector<std::string>{"dispatch#6", "dispatch#5"}));
  auto msg = jsonParse(h.slot(1).wakeups().last().body);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ((*msg)["intent"], "fix the parser");

  EXPECT_EQ(waitComments(h.forgejo, "Picked up by **fenno-slot-2** — I'll get started on: fix the parser"), 1);
  EXPECT_EQ(countComments(h.forgejo, "**fenno-slot-1** stopped answering (unreachable for 300ms"), 1);
  EXPECT_EQ(countComments(h.forgejo, "back at the head of the queue"), 1);
  for (const PostedComment& c : postedComments(h.forgejo)) {
    if (c.body.find("stopped answering") != std::string::npos) {
      EXPECT_EQ(c.path, "/api/v1/repos/pelmark/fenno/issues/5/comments");
    }
  }
  EXPECT_EQ(countComments(h.forgejo, "Picked up by **fenno-slot-2** — I'll get started on: fix the parser"), 1);

  // A restart keeps the slot lost.
  h.stop();
  auto saved = jsonParse(readFileText(h.stateFile));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["slots"]["fenno-slot-1"]["status"], "lost");
}

TEST(DispatcherLeases, ALostSlotThatAnswersAgainIsFreeAndToldToStop) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--slot-probe-interval", "50ms", "--slot-lost-after", "200ms"});
  ASSERT_EQ(h.comment(5, "/claude fix the parser").status, 200);
  h.slot(0).setHealthz(FakeSlotListener::Healthz::status500);
  ASSERT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 lost"));
  // Its /wakeup still answers: the stop is delivered.
  ASSERT_EQ(eventsOf(h.slot(0)), (std::vector<std::string>{"dispatch#5", "stop#5"}));

  h.slot(0).setHealthz(FakeSlotListener::Healthz::named);
  ASSERT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 answers again — marked free"));
  // Told to stop again, then handed the queued work.
  ASSERT_TRUE(h.waitLog("dispatcher: queue drain: assigned issue=5 repo=pelmark/fenno to slot=fenno-slot-1"));
  EXPECT_EQ(eventsOf(h.slot(0)), (std::vector<std::string>{"dispatch#5", "stop#5", "stop#5", "dispatch#5"}));
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "busy");
}

TEST(DispatcherLeases, AnAgentThatNeverSaysDoneIsRemindedThenStopped) {
  DispatcherHarness h;
  h.start({"--job-deadline", "600ms", "--slot-probe-interval", "50ms"});
  ASSERT_EQ(h.comment(8, "/claude refactor everything").status, 200);  // slot 1
  const int64_t old = h.slotJson("fenno-slot-1")["assignment"].get<int64_t>();
  ASSERT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 marked free: no done within the job deadline of 600ms"));
  EXPECT_EQ(eventsOf(h.slot(0)), (std::vector<std::string>{"dispatch#8", "reminder#8", "stop#8"}));
  auto reminder = jsonParse(h.slot(0).wakeups().all()[1].body);
  ASSERT_TRUE(reminder.ok());
  EXPECT_EQ((*reminder)["assignment"], old);
  EXPECT_TRUE(parseRFC3339(jsonString(*reminder, "deadline")).ok()) << *reminder;
  EXPECT_LT(h.slot(0).wakeups().all()[1].at, h.slot(0).wakeups().all()[2].at);
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");

  EXPECT_EQ(waitComments(h.forgejo, "**fenno-slot-1** did not report done within the job deadline of 600ms"), 1);
  // Its done, when it comes, changes nothing; the slot takes new work.
  EXPECT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1","assignment":)" + std::to_string(old) + "}").status,
            200);
  ASSERT_EQ(h.comment(9, "/claude next").status, 200);
  EXPECT_EQ(h.slotJson("fenno-slot-1")["assigned_issue"], 9);
  EXPECT_EQ(countComments(h.forgejo, "job deadline"), 1);
}

TEST(DispatcherLeases, BadDurationsStopTheStart) {
  for (const auto& [flag, value] : std::vector<std::pair<std::string, std::string>>{
           {"--slot-probe-interval", "often"}, {"--slot-lost-after", "-1s"}, {"--job-deadline", "2"}}) {
    DispatcherHarness h;
    auto r = h.runner.run(h.args({flag, value}));
    EXPECT_EQ(r.exitCode, 1) << flag;
    EXPECT_NE(r.err.find("invalid " + flag), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace fenno::test
