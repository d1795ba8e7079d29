// A dispatcher that lost its state file asks the slots' listeners what they
// work on before its first sweep: a hand-out whose pick-up comment was never
// posted is then not handed out a second time.
#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include <fmt/format.h>

namespace fenno::test {
namespace {

std::vector<std::string> handOutsTo(FakeSlotListener& slot) {
  std::vector<std::string> out;
  for (const auto& w : slot.wakeups().all()) {
    if (w.body.find("\"event\":\"dispatch\"") != std::string::npos) out.push_back(w.body);
  }
  return out;
}

// Above any number the clock gives today: the next hand-out must still
// come after it.
constexpr int64_t kReportedAssignment = 9'000'000'000'000;

TEST(DispatcherRebuild, WithoutAStateFileTheSlotsSayWhatTheyWorkOn) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2", "fenno-slot-3"});
  // Handed to slot 1, which has it; the dispatcher and its disk went before
  // the pick-up comment, so Forgejo shows the request unanswered.
  const int64_t id = h.forgejo.addComment("pelmark/fenno", 21, "alice", "/claude fix the flaky test");
  h.slot(0).reportAssignment(kReportedAssignment, std::to_string(id), "pelmark/fenno", 21, "2027-01-02T10:00:00Z");
  h.slot(2).stop();
  h.start();
  EXPECT_TRUE(h.waitLog(fmt::format("dispatcher: load: no state file; restored slot fenno-slot-1 busy (issue=21 "
                                    "repo=pelmark/fenno assignment={} request={}) from its listener",
                                    kReportedAssignment, id)));
  EXPECT_TRUE(h.waitLog("dispatcher: load: no state file; slot fenno-slot-3 could not say what it works on "
                        "(healthz unreachable: "));
  // A record rings the bell: the sweep runs first and finds the request handled.
  ASSERT_EQ(h.comment(22, "/claude unrelated").status, 200);
  EXPECT_EQ(handOutsTo(h.slot(0)).size(), 0u);
  const auto toSlot2 = handOutsTo(h.slot(1));
  ASSERT_EQ(toSlot2.size(), 1u);
  EXPECT_NE(toSlot2[0].find("\"issue\":22"), std::string::npos) << toSlot2[0];

  Json s = h.slotsJson()["slots"];
  EXPECT_EQ(s["fenno-slot-1"]["status"], "busy");
  EXPECT_EQ(s["fenno-slot-1"]["assigned_issue"], 21);
  EXPECT_EQ(s["fenno-slot-1"]["assignment"], kReportedAssignment);
  EXPECT_EQ(s["fenno-slot-1"]["request"], std::to_string(id));
  EXPECT_EQ(s["fenno-slot-1"]["assigned_at"], "2027-01-02T10:00:00Z");
  EXPECT_GT(s["fenno-slot-2"]["assignment"].get<int64_t>(), kReportedAssignment);
  EXPECT_EQ(s["fenno-slot-3"]["status"], "free");
  // Forgejo showed the request unanswered: its pick-up comment comes now.
  int pickUps = 0;
  for (int i = 0; i < 500 && pickUps == 0; ++i) {
    for (const auto& c : h.forgejo.storedComments())
      pickUps += c.issue == 21 && c.body.starts_with("Picked up by **fenno-slot-1** — I'll get started on: fix the flaky test");
    if (pickUps == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pickUps, 1);

  // Saved: the next start takes it from the file.
  h.stop();
  h.start();
  EXPECT_TRUE(h.waitLog("dispatcher: load: restored slot fenno-slot-1 busy (issue=21 repo=pelmark/fenno)"));
  EXPECT_EQ(h.countLog("no state file"), 0);
  EXPECT_EQ(handOutsTo(h.slot(0)).size(), 0u);
}

TEST(DispatcherRebuild, AnEmptyFileIsAMissingOne) {
  DispatcherHarness h({"fenno-slot-1"});
  writeFileText(h.stateFile, "");
  h.slot(0).reportAssignment(kReportedAssignment, "77", "pelmark/fenno", 21, "2027-01-02T10:00:00Z");
  h.start();
  EXPECT_TRUE(h.waitLog("dispatcher: load: " + h.stateFile + " is empty"));
  EXPECT_TRUE(h.waitLog("dispatcher: load: no state file; restored slot fenno-slot-1 busy (issue=21"));
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "busy");
  EXPECT_NE(readFileText(h.stateFile).find("\"assigned_issue\": 21"), std::string::npos);
}

TEST(DispatcherRebuild, AFileThatCannotBeReadIsNoMissingOne) {
  DispatcherHarness h({"fenno-slot-1"});
  writeFileText(h.stateFile, "{not json");
  h.slot(0).reportAssignment(kReportedAssignment, "77", "pelmark/fenno", 21, "2027-01-02T10:00:00Z");
  h.start();
  EXPECT_TRUE(h.waitLog("dispatcher: load: unmarshal failed: "));
  EXPECT_EQ(h.countLog("no state file"), 0);
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
}

}  // namespace
}  // namespace fenno::test
