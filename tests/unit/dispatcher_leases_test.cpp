// Leases in the routing core: probe results and the clock decide when a slot
// is lost, when it is back and when a job's deadline ends it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher/core.h"
#include "dispatcher/leases.h"

namespace fenno {
namespace leases_test {

using namespace std::chrono_literals;

constexpr const char* kRepo = "o/r";

// Records each message as "slot<-event#issue" (plus the request and
// assignment it names); delivery to a slot in `down` is refused.
class Gateway : public SlotGateway {
 public:
  Error verifyIdentity(const SlotConfig& c) override {
    return down.count(c.Name) ? makeError("healthz unreachable: connecting to " + c.Name + ": connection refused") : Error();
  }
  Delivery deliver(const SlotConfig& c, const std::string& m) override {
    auto j = jsonParse(m);
    sent.push_back(c.Name + "<-" + jsonString(*j, "event") + "#" + std::to_string(j->value("issue", int64_t{0})));
    messages.push_back(*j);
    if (down.count(c.Name)) return Delivery::refusedWith(makeError("connecting: connection refused"));
    if (auto it = refusing.find(c.Name); it != refusing.end())
      return Delivery::refusedWithStatus(it->second, makeError("slot returned HTTP " + std::to_string(it->second)));
    return Delivery::ok();
  }
  std::set<std::string> down;
  std::map<std::string, int> refusing;  // answers with this status and takes nothing
  std::vector<std::string> sent;
  std::vector<Json> messages;
};

class Store : public StateStore {
 public:
  Result<std::string> read() override { return bytes; }
  Error write(const std::string& b) override {
    bytes = b;
    return {};
  }
  std::string bytes;
};

class Leases : public ::testing::Test {
 protected:
  void make(LeaseRules rules) {
    RoutingCore::Config c;
    c.selfURL = "http://d";
    c.slots = {{"s1", "http://s1", "", ""}, {"s2", "http://s2", "", ""}};
    c.leases = rules;
    core = std::make_unique<RoutingCore>(c, RoutingCore::Ports{&gw, &store, [this] { return Time::fromUnixMilli(nowMs); },
                                                               [](std::string_view) {}});
  }
  static LeaseRules probing(std::chrono::milliseconds lostAfter = 1000ms) {
    LeaseRules r;
    r.probes = true;
    r.lostAfter = lostAfter;
    r.lostAfterText = "1s";
    return r;
  }
  Effects request(int64_t issue, const std::string& id) {
    wakeupEvent e;
    e.Event = "issue_comment";
    e.Repo = kRepo;
    e.Issue = issue;
    e.User = "alice";
    e.Comment = "/claude work on " + std::to_string(issue);
    e.Request = id;
    return core->handle(RequestArrived{e});
  }
  // One round of the lease timer: every busy or lost slot, and every free
  // one that owns a pull request, probed now.
  Effects round() {
    LeaseCheck check;
    for (const auto& [name, s] : core->slots()) {
      if (s.Status == SlotStatus::free && s.OpenedPR == 0) continue;
      check.probes.push_back({name, s.Assignment, s.Status == SlotStatus::lost,
                              gw.down.count(name) ? "healthz unreachable: connection refused" : ""});
    }
    return core->handle(check);
  }
  void drain() { core->handle(DrainTick{}); }
  // `name` fails two rounds 0.6 s apart, answers one, then fails again: its
  // count of failures starts again at the last round, left down.
  void failAnswerFail(const std::string& name) {
    gw.down.insert(name);
    round();
    nowMs += 600;
    round();
    gw.down.erase(name);
    nowMs += 600;
    round();
    gw.down.insert(name);
    nowMs += 600;
    round();
  }
  const slotState& slot(const std::string& n) { return core->slots().at(n); }

  Gateway gw;
  Store store;
  int64_t nowMs = 1'000'000;
  std::unique_ptr<RoutingCore> core;
};

TEST_F(Leases, ALostSlotsWorkGoesBackToTheHeadOfTheQueueAndItsLateDoneChangesNothing) {
  make(probing());
  request(1, "c1");  // s1
  request(2, "c2");  // s2
  request(3, "c3");  // queued
  const int64_t old = slot("s1").Assignment;
  ASSERT_GT(old, 0);

  gw.down.insert("s1");
  nowMs += 100;
  EXPECT_TRUE(round().acks.empty());  // the first failure starts the count
  nowMs += 800;
  round();
  EXPECT_EQ(slot("s1").Status, SlotStatus::busy);  // 0.8 s unreachable: not yet
  gw.sent.clear();
  nowMs += 200;
  Effects fx = round();
  EXPECT_EQ(slot("s1").Status, SlotStatus::lost);
  EXPECT_EQ(gw.sent, std::vector<std::string>{"s1<-stop#1"});  // tried
  ASSERT_EQ(fx.acks.size(), 1u);
  EXPECT_EQ(fx.acks[0].issue, 1);
  EXPECT_NE(fx.acks[0].body.find("**s1** stopped answering (unreachable for 1s"), std::string::npos)
      << fx.acks[0].body;
  ASSERT_EQ(core->queue().size(), 2u);
  EXPECT_EQ(core->queue()[0].Evt.Issue, 1);
  EXPECT_EQ(core->queue()[0].Evt.Request, "c1");
  EXPECT_EQ(core->queue()[0].Intent, "work on 1");
  EXPECT_EQ(core->queue()[1].Evt.Issue, 3);
  EXPECT_EQ(fx.drains, 1);
  EXPECT_TRUE(core->checkInvariants().message().empty());

  // The old agent's done, late: ignored, with or without its number.
  EXPECT_EQ(core->handle(SlotFreed{"s1", old}).answer.status, 409);
  EXPECT_EQ(core->handle(SlotFreed{"s1", 0}).answer.status, 409);
  EXPECT_EQ(slot("s1").Status, SlotStatus::lost);

  // The next free slot takes it, under the same request id.
  gw.messages.clear();
  core->handle(SlotFreed{"s2", slot("s2").Assignment});
  drain();
  EXPECT_EQ(slot("s2").AssignedIssue, 1);
  EXPECT_EQ(slot("s2").Request, "c1");
  ASSERT_FALSE(gw.messages.empty());
  EXPECT_EQ(jsonString(gw.messages.back(), "request"), "c1");
  EXPECT_EQ(jsonString(gw.messages.back(), "intent"), "work on 1");
}

TEST_F(Leases, ALostSlotIsFreeOnceItAnswersAndItsAgentIsToldToStop) {
  make(probing());
  request(1, "c1");
  const int64_t old = slot("s1").Assignment;
  gw.down.insert("s1");
  round();
  nowMs += 1000;
  round();
  ASSERT_EQ(slot("s1").Status, SlotStatus::lost);
  drain();  // s2 takes issue 1
  ASSERT_EQ(slot("s2").AssignedIssue, 1);

  // Saved as lost; a restart keeps it so.
  auto doc = jsonParse(store.bytes);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["slots"]["s1"]["status"], "lost");
  EXPECT_EQ((*doc)["slots"]["s1"]["lost"]["issue"], 1);

  nowMs += 500;
  round();  // still down
  EXPECT_EQ(slot("s1").Status, SlotStatus::lost);
  gw.down.erase("s1");
  gw.messages.clear();
  Effects fx = round();
  EXPECT_EQ(slot("s1").Status, SlotStatus::free);
  ASSERT_EQ(gw.messages.size(), 1u);
  EXPECT_EQ(jsonString(gw.messages[0], "event"), "stop");
  EXPECT_EQ(gw.messages[0].value("assignment", int64_t{0}), old);
  EXPECT_EQ(jsonString(gw.messages[0], "request"), "c1");
  EXPECT_TRUE(fx.acks.empty());
  EXPECT_EQ(slot("s2").AssignedIssue, 1);  // the work stays where it went
  request(2, "c2");
  EXPECT_EQ(slot("s1").AssignedIssue, 2);  // and the slot takes new work
}

TEST_F(Leases, AProbeForAnEarlierAssignmentOrAnAnsweringSlotEndsNoLease) {
  make(probing());
  request(1, "c1");
  const int64_t first = slot("s1").Assignment;
  failAnswerFail("s1");
  EXPECT_EQ(slot("s1").Status, SlotStatus::busy);

  // The agent finished and the slot took new work while a probe of the
  // old hand-out was on its way.
  core->handle(SlotFreed{"s1", first});
  gw.down.erase("s1");
  request(2, "c2");
  nowMs += 5000;
  core->handle(LeaseCheck{{{"s1", first, false, "healthz unreachable: timed out"}}});
  core->handle(LeaseCheck{{{"s1", slot("s1").Assignment, false, "healthz unreachable: timed out"}}});
  EXPECT_EQ(slot("s1").Status, SlotStatus::busy);
  EXPECT_EQ(slot("s1").AssignedIssue, 2);
}

// A slot whose probes fail but whose listener answers the stop (if only to
// refuse it) is there, and its agent may be at work: it is not lost, and
// its work is not handed on. Another slot's listener at its address is.
TEST_F(Leases, ASlotWhoseListenerAnswersTheStopIsNotLost) {
  make(probing());
  request(1, "c1");
  const int64_t a = slot("s1").Assignment;
  gw.refusing["s1"] = 503;
  auto failing = [&](const char* why) { return core->handle(LeaseCheck{{{"s1", a, false, why}}}); };
  failing("healthz unreachable: timed out");
  nowMs += 1500;
  Effects kept = failing("healthz returned 500");
  EXPECT_EQ(slot("s1").Status, SlotStatus::busy);
  EXPECT_TRUE(core->queue().empty());
  EXPECT_TRUE(kept.acks.empty());
  EXPECT_EQ(gw.sent.back(), "s1<-stop#1");
  nowMs += 500;  // the count started again at the refused stop
  failing("healthz unreachable: timed out");
  EXPECT_EQ(slot("s1").Status, SlotStatus::busy);

  nowMs += 1000;
  failing("identity mismatch: expected \"s1\", got \"s9\"");
  EXPECT_EQ(slot("s1").Status, SlotStatus::lost);
  ASSERT_EQ(core->queue().size(), 1u);
  EXPECT_EQ(core->queue().front().Evt.Request, "c1");

  // A server that has no /wakeup is no listener.
  drain();
  ASSERT_EQ(slot("s2").Status, SlotStatus::busy);
  const int64_t b = slot("s2").Assignment;
  gw.refusing["s2"] = 404;
  core->handle(LeaseCheck{{{"s2", b, false, "healthz returned 404"}}});
  nowMs += 1500;
  core->handle(LeaseCheck{{{"s2", b, false, "healthz returned 404"}}});
  EXPECT_EQ(slot("s2").Status, SlotStatus::lost);
}

// The free slot that opened a pull request has its follow-ups, refused
// while it fails its check; once it has failed its probes for the lease
// time, the pull request is no longer its own.
TEST_F(Leases, AFreePullRequestOwnerGoneForTheLeaseTimeLetsItsFollowUpsGoElsewhere) {
  make(probing());
  request(1, "c1");  // s1
  core->handle(PROpened{"s1", 57});
  core->handle(SlotFreed{"s1", slot("s1").Assignment});
  ASSERT_EQ(slot("s1").OpenedPR, 57);

  failAnswerFail("s1");
  EXPECT_EQ(request(57, "c2").answer.status, 503);  // may be back soon
  EXPECT_EQ(slot("s1").OpenedPR, 57);
  nowMs += 500;
  round();
  EXPECT_EQ(slot("s1").OpenedPR, 57);  // 0.5 s since it failed again
  nowMs += 500;
  round();
  EXPECT_EQ(slot("s1").OpenedPR, 0);
  EXPECT_NE(store.bytes.find("\"s1\""), std::string::npos);
  EXPECT_EQ(store.bytes.find("opened_pr"), std::string::npos) << "saved";

  gw.sent.clear();
  EXPECT_EQ(request(57, "c3").answer.status, 200);
  EXPECT_EQ(slot("s2").AssignedIssue, 57);
  EXPECT_EQ(slot("s1").Status, SlotStatus::free);
}

TEST_F(Leases, ADeadlineRemindsFirstThenStopsAndFreesWithOneComment) {
  LeaseRules r;
  r.jobDeadline = 10000ms;
  r.jobDeadlineText = "10s";
  make(r);
  request(1, "c1");
  const int64_t old = slot("s1").Assignment;
  gw.sent.clear();
  nowMs += 8999;
  EXPECT_FALSE(core->handle(LeaseCheck{}).changed);
  EXPECT_TRUE(gw.sent.empty());
  nowMs += 1;  // 9 s: the reminder
  Effects fx = core->handle(LeaseCheck{});
  EXPECT_EQ(gw.sent, std::vector<std::string>{"s1<-reminder#1"});
  EXPECT_EQ(gw.messages.back().value("assignment", int64_t{0}), old);
  EXPECT_FALSE(jsonString(gw.messages.back(), "deadline").empty());
  EXPECT_TRUE(fx.acks.empty());
  core->handle(LeaseCheck{});  // not again
  EXPECT_EQ(gw.sent.size(), 1u);

  nowMs += 1000;
  fx = core->handle(LeaseCheck{});
  EXPECT_EQ(gw.sent, (std::vector<std::string>{"s1<-reminder#1", "s1<-stop#1"}));
  EXPECT_EQ(slot("s1").Status, SlotStatus::free);
  ASSERT_EQ(fx.acks.size(), 1u);
  EXPECT_NE(fx.acks[0].body.find("did not report done within the job deadline of 10s"), std::string::npos);
  EXPECT_EQ(fx.drains, 1);
  core->handle(LeaseCheck{});
  EXPECT_EQ(gw.sent.size(), 2u);
  // Its agent's done comes late: nothing more happens.
  EXPECT_EQ(core->handle(SlotFreed{"s1", old}).answer.status, 200);
  EXPECT_TRUE(core->queue().empty());
}

TEST_F(Leases, ADeadlineDueAtOnceStillRemindsBeforeItStops) {
  LeaseRules r;
  r.jobDeadline = 1000ms;
  make(r);
  request(1, "c1");
  gw.sent.clear();
  nowMs += 5000;  // the check comes late
  core->handle(LeaseCheck{});
  EXPECT_EQ(slot("s1").Status, SlotStatus::busy);
  nowMs += 1;
  core->handle(LeaseCheck{});
  EXPECT_EQ(gw.sent, (std::vector<std::string>{"s1<-reminder#1", "s1<-stop#1"}));
  EXPECT_EQ(slot("s1").Status, SlotStatus::free);
}

TEST_F(Leases, AStoredLostSlotIsFreeWithoutProbes) {
  store.bytes = R"({"slots":{"s1":{"status":"lost","assigned_at":"0001-01-01T00:00:00Z",)"
                R"("lost":{"at":"2026-01-01T00:00:00Z","issue":4,"repo":"o/r","assignment":7}}},"queue":null})";
  make(probing());
  core->load();
  EXPECT_EQ(slot("s1").Status, SlotStatus::lost);
  ASSERT_TRUE(slot("s1").Lost.has_value());
  EXPECT_EQ(slot("s1").Lost->assignment, 7);
  make(LeaseRules{});
  core->load();
  EXPECT_EQ(slot("s1").Status, SlotStatus::free);
}

// A restart used to free a slot whose listener was gone and forget its work.
TEST_F(Leases, AtStartTheWorkOfASlotThatIsGoneGoesBackToTheHeadOfTheQueue) {
  make(probing());
  request(1, "c1");  // s1
  request(2, "c2");  // s2
  request(3, "c3");  // queued
  gw.down.insert("s1");
  make(probing());
  core->load();
  EXPECT_EQ(slot("s1").Status, SlotStatus::free);
  ASSERT_EQ(core->queue().size(), 2u);
  EXPECT_EQ(core->queue()[0].Evt.Request, "c1");
  EXPECT_EQ(core->queue()[0].Intent, "work on 1");
  EXPECT_EQ(core->queue()[1].Evt.Issue, 3);
  EXPECT_EQ(slot("s2").AssignedIssue, 2);
  EXPECT_TRUE(core->checkInvariants().message().empty());
}

// A round's probes run side by side, a bounded number at a time: slots
// whose machines are gone cost the round one timeout, not one each. Each
// check here waits (up to 10 s) until as many are in flight as the bound
// allows, so probes made one after another would show as one at a time.
TEST(LeaseProbes, ARoundProbesItsSlotsSideBySideAndBounded) {
  for (const std::size_t busy : {3u, 11u}) {
    SCOPED_TRACE(busy);
    std::vector<slotState> slots;
    for (std::size_t i = 0; i < busy + 2; ++i) {
      slotState s{{fmt::format("s{}", i), fmt::format("http://s{}", i), ""}};
      s.Status = i == 0 ? SlotStatus::free : i == 1 ? SlotStatus::lost : SlotStatus::busy;
      s.Assignment = static_cast<int64_t>(100 + i);
      slots.push_back(s);
    }
    const std::size_t probed = busy + 1;  // every slot but the free one
    const std::size_t bound = std::min(probed, parallelProbes);
    std::mutex mu;
    std::condition_variable cv;
    std::size_t inFlight = 0, most = 0;
    auto verify = [&](const SlotConfig& c) {
      std::unique_lock lock(mu);
      most = std::max(most, ++inFlight);
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return most >= bound; });
      --inFlight;
      return c.Name == "s2" ? makeError("healthz unreachable: timed out") : Error();
    };
    std::vector<SlotProbe> probes = probeSlots(slots, verify);
    EXPECT_EQ(most, bound);
    ASSERT_EQ(probes.size(), probed);
    EXPECT_EQ(probes[0].slot, "s1");
    EXPECT_TRUE(probes[0].lost);
    EXPECT_EQ(probes[1].slot, "s2");
    EXPECT_EQ(probes[1].assignment, 102);
    EXPECT_EQ(probes[1].error, "healthz unreachable: timed out");
    for (std::size_t i = 2; i < probes.size(); ++i) EXPECT_EQ(probes[i].error, "") << probes[i].slot;
  }
}

}  // namespace leases_test
}  // namespace fenno
