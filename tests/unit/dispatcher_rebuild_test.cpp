// A start without the state file in the routing core: what the slots'
// listeners report becomes their work, once per issue, its request is
// handled, and the sweep's copy of it completes the work and its pick-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher/core.h"
#include "os/files.h"

namespace fenno {
namespace rebuild_test {

class Gateway : public SlotGateway {
 public:
  Error verifyIdentity(const SlotConfig&) override { return {}; }
  Delivery deliver(const SlotConfig& c, const std::string&) override {
    sent.push_back(c.Name);
    return Delivery::ok();
  }
  std::vector<std::string> sent;
};

// No file until the first write.
class Store : public StateStore {
 public:
  Result<std::string> read() override {
    if (bytes.empty()) return pathError("open", "state.json", ENOENT);
    return bytes;
  }
  Error write(const std::string& b) override {
    bytes = b;
    return {};
  }
  std::string bytes;
};

// A sweep's copy of the comment `request` on `issue`.
wakeupEvent comment(int64_t issue, const char* request) {
  wakeupEvent evt;
  evt.Event = "issue_comment";
  evt.Repo = "o/r";
  evt.Issue = issue;
  evt.User = "alice";
  evt.Comment = "/claude fix it";
  evt.Request = request;
  return evt;
}

TEST(DispatcherRebuild, ReportsBecomeWorkOncePerIssue) {
  Gateway gw;
  Store store;
  RoutingCore::Config c;
  c.selfURL = "http://d";
  c.slots = {{"s1", "http://s1", "", ""}, {"s2", "http://s2", "", ""}, {"s3", "http://s3", "", ""},
             {"s4", "http://s4", "", ""}, {"s5", "http://s5", "", ""}, {"s6", "http://s6", "", ""}};
  RoutingCore core(c, RoutingCore::Ports{&gw, &store, [] { return Time::fromUnixMilli(1000); },
                                         [](std::string_view) {}});
  core.load();
  ASSERT_TRUE(core.startedWithoutState());
  core.restoreFromSlots({
      // The same issue under an older hand-out (a listener that kept it
      // after its agent finished), reported first: the newest is at work.
      {"s2", SlotReport{37, "502", "o/r", 3, "2027-01-02T10:00:01Z"}},
      {"s1", SlotReport{40, "501", "o/r", 3, "2027-01-02T10:00:00Z"}},
      {"s3", Result<SlotReport>(makeError("healthz unreachable: connecting: connection refused"))},
      {"s4", SlotReport{}},  // nothing at work
      {"s5", SlotReport{39, "505", "o/r", 5, "2027-01-02T09:00:00Z"}},
      {"s6", SlotReport{38, "", "o/r", 6, ""}},  // handed out from a record that did not name its comment
  });
  EXPECT_EQ(core.slots().at("s1").Status, SlotStatus::busy);
  EXPECT_EQ(core.slots().at("s1").Assignment, 40);
  EXPECT_EQ(core.slots().at("s1").Request, "501");
  EXPECT_EQ(core.slots().at("s5").Status, SlotStatus::busy);
  EXPECT_EQ(core.slots().at("s6").Status, SlotStatus::busy);
  EXPECT_EQ(core.slots().at("s6").AssignedIssue, 6);
  for (const char* free : {"s2", "s3", "s4"}) EXPECT_EQ(core.slots().at(free).Status, SlotStatus::free) << free;
  EXPECT_TRUE(core.handled("501"));
  ASSERT_FALSE(store.bytes.empty()) << "saved";
  EXPECT_EQ(jsonParse(store.bytes)->value("last_assignment", int64_t{0}), 40);

  // The sweep brings the request: handled, not handed out again.
  const wakeupEvent evt = comment(3, "501");
  // It is unanswered there, so its pick-up comment was never posted: now
  // it is, once, and the slot has the request's intent for a requeue.
  for (int time = 0; time < 2; ++time) {
    Effects fx = core.handle(RequestArrived{evt, ""});
    EXPECT_TRUE(gw.sent.empty());
    ASSERT_EQ(fx.decisions.size(), 1u);
    EXPECT_EQ(fx.decisions[0].outcome, DecisionOutcome::ignored);
    ASSERT_EQ(fx.acks.size(), time == 0 ? 1u : 0u);
    if (time == 0) {
      EXPECT_EQ(fx.acks[0].body, pickUpText("s1", "fix it"));
    }
  }
  ASSERT_TRUE(core.slots().at("s1").Work);
  EXPECT_EQ(core.slots().at("s1").Work->Intent, "fix it");
  EXPECT_EQ(core.owedAcks().size(), 1u);

  // Done before the sweep came: the pick-up is still the request's mark on
  // Forgejo; the free slot takes no work.
  core.handle(SlotFreed{"s5", 39});
  Effects late = core.handle(RequestArrived{comment(5, "505"), ""});
  ASSERT_EQ(late.acks.size(), 1u);
  EXPECT_EQ(late.acks[0].body, pickUpText("s5", "fix it"));
  EXPECT_EQ(core.slots().at("s5").Status, SlotStatus::free);
  EXPECT_FALSE(core.slots().at("s5").Work);
  EXPECT_TRUE(gw.sent.empty());

  // Only a start without state is rebuilt.
  RoutingCore again(c, RoutingCore::Ports{&gw, &store, [] { return Time::fromUnixMilli(1000); },
                                          [](std::string_view) {}});
  again.load();
  EXPECT_FALSE(again.startedWithoutState());
  again.restoreFromSlots({{"s4", SlotReport{50, "503", "o/r", 4, ""}}});
  EXPECT_EQ(again.slots().at("s4").Status, SlotStatus::free);
}

// A restored request already answered on Forgejo: the sweep's copy gives
// the slot its intent, so that a lost slot can queue it, and posts nothing.
TEST(DispatcherRebuild, AnAnsweredCopyGivesTheRestoredSlotItsIntent) {
  Gateway gw;
  Store store;
  RoutingCore::Config c;
  c.selfURL = "http://d";
  c.slots = {{"s1", "http://s1", "", ""}};
  RoutingCore core(c, RoutingCore::Ports{&gw, &store, [] { return Time::fromUnixMilli(1000); },
                                         [](std::string_view) {}});
  core.load();
  core.restoreFromSlots({{"s1", SlotReport{40, "501", "o/r", 3, ""}}});
  ASSERT_FALSE(core.slots().at("s1").Work);
  const wakeupEvent evt = comment(3, "501");
  Effects fx = core.handle(RequestArrived{evt, "", true});
  EXPECT_TRUE(fx.acks.empty());
  ASSERT_TRUE(core.slots().at("s1").Work);
  EXPECT_EQ(core.slots().at("s1").Work->Intent, "fix it");
  EXPECT_NE(store.bytes.find("fix it"), std::string::npos) << "saved";
  // Its record coming late owes no pick-up: one was posted.
  EXPECT_TRUE(core.handle(RequestArrived{evt, ""}).acks.empty());
  EXPECT_TRUE(gw.sent.empty());
}

// What the rebuild learnt outlives the next start from the file: a slot
// done before the sweep came still owes its pick-up, and one whose listener
// is gone at that start has its request run anew, not picked up.
TEST(DispatcherRebuild, ARestartFromTheFileKeepsWhatThePickUpsAwait) {
  class Gone : public Gateway {
   public:
    Result<SlotReport> currentWork(const SlotConfig& slot) override {
      if (slot.Name == "s2") return makeError("identity mismatch: expected s2, got other");
      return SlotReport{};
    }
  } gw;
  Store store;
  RoutingCore::Config c;
  c.selfURL = "http://d";
  c.slots = {{"s1", "http://s1", "", ""}, {"s2", "http://s2", "", ""}};
  auto start = [&] {
    auto core = std::make_unique<RoutingCore>(
        c, RoutingCore::Ports{&gw, &store, [] { return Time::fromUnixMilli(1000); }, [](std::string_view) {}});
    core->load();
    return core;
  };
  auto first = start();
  first->restoreFromSlots({{"s1", SlotReport{40, "501", "o/r", 3, ""}}, {"s2", SlotReport{41, "502", "o/r", 4, ""}}});
  first->handle(SlotFreed{"s1", 40});
  first.reset();

  auto core = start();
  ASSERT_FALSE(core->startedWithoutState());
  Effects done = core->handle(RequestArrived{comment(3, "501"), ""});
  ASSERT_EQ(done.acks.size(), 1u);
  EXPECT_EQ(done.acks[0].body, pickUpText("s1", "fix it"));
  EXPECT_TRUE(gw.sent.empty());

  Effects gone = core->handle(RequestArrived{comment(4, "502"), ""});
  ASSERT_EQ(gw.sent.size(), 1u) << "handed out again";
  ASSERT_EQ(gone.acks.size(), 1u);
  EXPECT_NE(gone.acks[0].body, pickUpText("s2", "fix it"));
}

}  // namespace rebuild_test
}  // namespace fenno
