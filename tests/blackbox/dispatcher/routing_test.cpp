// /claude requests through the real binary: each routing outcome with its
// acknowledgement, its identity and what the slot receives.
#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "shell/relay.h"

namespace fenno::test {
namespace {

std::string selfURL(int port) {
  auto ip = lanIP();
  return "http://" + (ip.ok() ? *ip : std::string("?")) + ":" + std::to_string(port);
}

// Follows one request end to end: the wakeup the slot gets, the comment on the issue, the slot's
// state and the log. The slot has a token of its own, so that token, not the default one, must
// show up in both the wakeup and the comment.
TEST(DispatcherRouting, AssignsFreeSlotWithItsOwnIdentity) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--slot-token", "fenno-slot-1=slot1-tok"});

  // The command stands in mid-line with a second line after it. The intent is what follows /claude
  // up to the line end, so "Please" and "thanks" are both dropped and "fix the build" is left.
  auto resp = h.comment(12, "Please /claude fix the build\nthanks");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");

  // The relay's POST is answered only after delivery and acknowledgement.
  auto msgs = h.slot(0).wakeups().all();
  ASSERT_EQ(msgs.size(), 1u);
  // The whole body is compared as text, so an extra field or another key order fails here too.
  // Only the assignment is left out of the comparison.
  EXPECT_EQ(withoutAssignment(msgs[0].body),
            "{\"dispatcher_url\":\"" + selfURL(h.port) +
                "\",\"event\":\"dispatch\",\"forgejo_token\":\"slot1-tok\",\"intent\":\"fix the "
                "build\",\"issue\":12,\"repo\":\"pelmark/fenno\",\"title\":\"Issue 12\",\"user\":\"alice\"}");
  EXPECT_EQ(msgs[0].contentType, "application/json");
  // A minimum, not an exact count: the start-up checks ask /healthz as well, not just the routing.
  EXPECT_GE(h.slot(0).healthChecks().size(), 1u);

  auto comments = postedComments(h.forgejo);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].path, "/api/v1/repos/pelmark/fenno/issues/12/comments");
  EXPECT_EQ(comments[0].token, "slot1-tok");
  EXPECT_EQ(comments[0].body, "Picked up by **fenno-slot-1** — I'll get started on: fix the build");

  Json s = h.slotJson("fenno-slot-1");
  EXPECT_EQ(s["status"], "busy");
  EXPECT_EQ(s["assigned_issue"], 12);
  EXPECT_EQ(s["assigned_repo"], "pelmark/fenno");
  // Waiting for this line first makes sure the log already covers the assignment when it is
  // searched for the tokens below.
  EXPECT_TRUE(h.waitLog("dispatcher: assigned issue=12 repo=pelmark/fenno to slot=fenno-slot-1"));
  // The slot's token reaches only the slot: never a log line.
  EXPECT_EQ(h.proc->err().find("slot1-tok"), std::string::npos);
  EXPECT_EQ(h.proc->err().find(kDefaultToken), std::string::npos);
}

// An issue stays with the slot that works on it. The second comment on issue 7 must reach the same
// listener although the other slot is free, and is acknowledged as a follow-up, not as a new
// pick-up.
TEST(DispatcherRouting, FollowUpGoesToTheStickySlotEvenWithFreeSlots) {
  DispatcherHarness h;
  h.start();
  ASSERT_EQ(h.comment(7, "/claude first").status, 200);
  // The test does not presume which slot is chosen; it looks at who got the wakeup. The 1 - first
  // below holds for two slots only: 0 gives 1, and 1 gives 0.
  std::size_t first = h.slot(0).wakeups().size() == 1 ? 0 : 1;
  std::size_t other = 1 - first;

  // Nothing but blanks after the command is still a valid request. A fixed placeholder takes the
  // place of the intent, both in the wakeup and in the acknowledgement.
  ASSERT_EQ(h.comment(7, "/claude   ").status, 200);
  auto msgs = h.slot(first).wakeups().all();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[1].body.find("\"intent\":\"(no specific instructions)\""), std::string::npos);
  EXPECT_EQ(h.slot(other).wakeups().size(), 0u);

  auto comments = postedComments(h.forgejo);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[1].body,
            "**" + h.slot(first).name() + "** received your follow-up: (no specific instructions)");
  EXPECT_EQ(comments[1].token, kDefaultToken);  // no slot token: the default identity
  EXPECT_TRUE(h.waitLog("dispatcher: routed follow-up for issue=7 repo=pelmark/fenno to existing slot=" +
                        h.slot(first).name()));
}

// A sticky slot whose listener says the assignment is over (a stop or a
// done the dispatcher lost in a crash) is free: the follow-up is new work,
// and the slot does not stay busy with work nobody does.
TEST(DispatcherRouting, ASlotWhoseAssignmentIsOverIsFreedAndTheRequestRoutedAnew) {
  DispatcherHarness h;
  h.start();
  ASSERT_EQ(h.comment(7, "/claude first").status, 200);
  const std::size_t first = h.slot(0).wakeups().size() == 1 ? 0 : 1;
  const std::size_t other = 1 - first;
  // Set only now, so that the first hand-out succeeds and the slot is busy. 410 is treated unlike
  // other errors: it frees the slot and routes the request again, while a 500 from a sticky slot
  // drops the request.
  h.slot(first).answerWakeup(410, "the assignment is over: its agent was stopped or is done\n");

  ASSERT_EQ(h.comment(7, "/claude again").status, 200);
  // The text stops before the assignment number, which the test does not know.
  EXPECT_TRUE(h.waitLog("dispatcher: slot " + h.slot(first).name() + " says assignment"));
  ASSERT_EQ(h.slot(other).wakeups().size(), 1u);
  EXPECT_NE(h.slot(other).wakeups().all()[0].body.find("\"intent\":\"again\""), std::string::npos);
  const Json slots = h.slotsJson()["slots"];
  // Both sides of the move are checked: the old slot no longer holds issue 7, and the new one
  // does. Delivery alone would not show that the old slot was let go.
  EXPECT_EQ(slots[h.slot(first).name()]["status"], "free");
  EXPECT_EQ(slots[h.slot(other).name()]["assigned_issue"], 7);
}

// Two ways to fail the identity check, a wrong name and an HTTP error, each pass the request on to
// the next slot. Slots are indexed from 0 but named from 1, so slot(2) is fenno-slot-3.
TEST(DispatcherRouting, IdentityFailuresAreSkippedThenQueued) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2", "fenno-slot-3"});
  h.slot(0).reportName("fenno-slot-9");
  h.slot(1).setHealthz(FakeSlotListener::Healthz::status500);
  h.start();

  // Slot 3 passes and takes the request.
  ASSERT_EQ(h.comment(1, "/claude one").status, 200);
  EXPECT_EQ(h.slot(2).wakeups().size(), 1u);
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
  EXPECT_TRUE(
      h.waitLog("dispatcher: slot fenno-slot-1 identity check failed: identity mismatch: expected "
                "\"fenno-slot-1\", got "
                "\"fenno-slot-9\""));
  EXPECT_TRUE(h.waitLog("dispatcher: slot fenno-slot-2 identity check failed: healthz returned 500"));

  // Nobody else passes: the next request waits in the queue.
  ASSERT_EQ(h.comment(2, "/claude two").status, 200);
  // Slot 3 is busy with issue 1 and the other two still fail their check. The request is kept, so
  // the sender gets 200 rather than an error.
  EXPECT_TRUE(h.waitLog("dispatcher: queued issue=2 repo=pelmark/fenno (queue len=1)"));
  auto comments = postedComments(h.forgejo);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(
      comments[1].body,
      "All slots are currently busy — your request has been queued and will be picked up when one becomes "
      "available.");
  EXPECT_EQ(comments[1].path, "/api/v1/repos/pelmark/fenno/issues/2/comments");
}

// Here the identity check passes and the wakeup itself fails, on both slots in turn. With no slot
// left to try, the request ends up in the queue.
TEST(DispatcherRouting, DeliveryFailureTriesTheNextSlot) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.slot(0).answerWakeup(500, "boom\n");
  h.slot(1).answerWakeup(500, "boom\n");
  // A /healthz answer that names no slot, be it empty or not JSON, passes the check. What fails it
  // in these tests is a different name, an error status or no answer.
  h.slot(0).setHealthz(FakeSlotListener::Healthz::emptyBody);  // accepted
  h.slot(1).setHealthz(FakeSlotListener::Healthz::notJson);    // accepted
  h.start();
  ASSERT_EQ(h.comment(3, "/claude x").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 unreachable: slot returned HTTP 500: boom"));
  EXPECT_TRUE(h.waitLog("dispatcher: slot fenno-slot-2 unreachable: slot returned HTTP 500: boom"));
  EXPECT_TRUE(h.waitLog("dispatcher: queued issue=3"));
  // A slot becomes busy only through a delivery that worked; after a failed one it can be tried
  // again.
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
}

// The queue holds one entry per issue. A second request for a queued issue replaces the intent and
// keeps the place, and a freed slot takes one entry from the head.
TEST(DispatcherRouting, QueueIsDeduplicatedAndDrainedOnFree) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude busy work").status, 200);
  ASSERT_EQ(h.comment(7, "/claude first intent").status, 200);
  // Replaces the entry made just above. Issue 7 stays ahead of issue 8, and the queue has two
  // entries after three waiting requests.
  ASSERT_EQ(h.comment(7, "/claude second intent").status, 200);
  ASSERT_EQ(h.comment(8, "/claude other").status, 200);

  Json q = *jsonParse(h.get("/queue").body);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["intent"], "second intent");
  EXPECT_EQ(q[0]["evt"]["issue"], 7);
  EXPECT_EQ(q[0]["evt"]["comment"], "/claude second intent");
  EXPECT_EQ(q[1]["evt"]["issue"], 8);
  EXPECT_EQ(h.slotsJson()["queue_length"], 2);
  EXPECT_TRUE(h.waitLog("dispatcher: updated queued intent for issue=7 repo=pelmark/fenno"));
  auto comments = postedComments(h.forgejo);
  // In order: the pick-up of issue 1, "queued" for 7, "updated" for 7 and "queued" for 8. That is
  // why the update is at index 2.
  ASSERT_EQ(comments.size(), 4u);
  EXPECT_EQ(comments[2].body, "Your request is already queued — updated the intent to: second intent");
  EXPECT_EQ(comments[2].token, kDefaultToken);

  // Freeing the slot hands out the oldest item, and only one.
  auto freed = h.post("/slot/free", R"({"slot":"fenno-slot-1"})");
  EXPECT_EQ(freed.status, 200);
  EXPECT_EQ(freed.body, "");
  // The first wakeup is issue 1 and the second is the drained item. It is waited for because the
  // answer to /slot/free need not come after the drain.
  auto msgs = h.slot(0).wakeups().waitFor(2);
  ASSERT_EQ(msgs.size(), 2u);
  // Intent and issue are matched as one piece of text, which ties the new intent to issue 7 in the
  // same message.
  EXPECT_NE(msgs[1].body.find("\"intent\":\"second intent\",\"issue\":7"), std::string::npos);
  EXPECT_TRUE(h.waitLog("dispatcher: queue drain: assigned issue=7 repo=pelmark/fenno to slot=fenno-slot-1"));
  // The pick-up goes out after the drain's log line: the sweeps' reads are
  // requests too, so the comments themselves are waited for.
  for (int i = 0; i < 1000 && postedComments(h.forgejo).size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  comments = postedComments(h.forgejo);
  ASSERT_EQ(comments.size(), 5u);
  EXPECT_EQ(comments[4].body, "Picked up by **fenno-slot-1** — I'll get started on: second intent");
  EXPECT_EQ(comments[4].path, "/api/v1/repos/pelmark/fenno/issues/7/comments");
  // The slot is busy again with issue 7, so issue 8 has to wait for the next time it is freed.
  q = *jsonParse(h.get("/queue").body);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["evt"]["issue"], 8);
}

// A failed hand-out from the queue must not lose the item or move it behind others: issue 2 stays
// ahead of issue 3.
TEST(DispatcherRouting, DrainFailureKeepsTheItemAtTheHead) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude a").status, 200);
  ASSERT_EQ(h.comment(2, "/claude b").status, 200);
  ASSERT_EQ(h.comment(3, "/claude c").status, 200);
  // Set after issue 1 was delivered, since that hand-out has to succeed to make the slot busy. The
  // blanks before "busy" show that the body is trimmed before it is logged.
  h.slot(0).answerWakeup(503, "  busy  ");
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1"})").status, 200);
  EXPECT_TRUE(
      h.waitLog("dispatcher: queue drain: slot fenno-slot-1 unreachable: slot returned HTTP 503: busy"));
  Json q = *jsonParse(h.get("/queue").body);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["evt"]["issue"], 2);
  EXPECT_EQ(q[1]["evt"]["issue"], 3);
  // The slot is left free after the failure, so a later drain can offer it the same item.
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
}

// A free slot that fails its check is passed over: one whose listener is
// gone must not hold the queue while another slot is free.
TEST(DispatcherRouting, DrainPassesOverAFreeSlotThatFailsItsCheck) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude a").status, 200);
  ASSERT_EQ(h.comment(2, "/claude b").status, 200);
  ASSERT_EQ(h.comment(3, "/claude c").status, 200);
  // The steps below depend on who holds what, so the test stops here if the two slots were not
  // filled in order.
  ASSERT_EQ(h.slotJson("fenno-slot-1")["assigned_issue"], 1);
  ASSERT_EQ(h.slotJson("fenno-slot-2")["assigned_issue"], 2);
  // Broken only once both slots are busy; an earlier failure would have kept issue 1 away from
  // this slot.
  h.slot(0).setHealthz(FakeSlotListener::Healthz::status500);
  // At this point slot 1 is the only free slot and it fails its check, so issue 3 stays queued.
  // Freeing slot 2 next gives the drain a slot that passes.
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1"})").status, 200);
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-2"})").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: queue drain: slot fenno-slot-1 identity check failed: "));
  EXPECT_TRUE(h.waitLog("dispatcher: queue drain: assigned issue=3 repo=pelmark/fenno to slot=fenno-slot-2"));
  EXPECT_EQ(h.slotJson("fenno-slot-2")["assigned_issue"], 3);
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
  EXPECT_EQ(jsonParse(h.get("/queue").body)->size(), 0u);
}

// A comment on a pull request goes to the slot that reported opening it, even when that slot is
// free and another free slot comes earlier in the list.
TEST(DispatcherRouting, PullRequestOwnerGetsCommentsOnItsPR) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.start();
  ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"fenno-slot-2","pr":57})").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: slot fenno-slot-2 recorded opened PR #57"));
  EXPECT_EQ(h.slotJson("fenno-slot-2")["opened_pr"], 57);

  ASSERT_EQ(h.comment(57, "/claude address the review").status, 200);
  EXPECT_EQ(h.slot(1).wakeups().size(), 1u);
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
  Json s = h.slotJson("fenno-slot-2");
  EXPECT_EQ(s["status"], "busy");
  EXPECT_EQ(s["assigned_issue"], 57);
  // Taking the work clears the recorded pull request; the slot is now tied to 57 through
  // assigned_issue instead.
  EXPECT_FALSE(s.contains("opened_pr"));
  EXPECT_TRUE(h.waitLog(
      "dispatcher: routed PR follow-up for issue=57 repo=pelmark/fenno to PR-owner slot=fenno-slot-2"));
  auto comments = postedComments(h.forgejo);
  ASSERT_EQ(comments.size(), 1u);
  // The owner was free, so this counts as a new pick-up and uses that wording, not the one for
  // follow-ups.
  EXPECT_EQ(comments[0].body, "Picked up by **fenno-slot-2** — I'll get started on: address the review");
}

// Work for a pull request is neither handed to another slot nor queued when its owner cannot be
// reached. The sender gets 503 with Retry-After, and nothing is posted on the issue.
TEST(DispatcherRouting, PullRequestOwnerDownDropsTheRequest) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.start();
  ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"fenno-slot-2","pr":57})").status, 200);
  h.slot(1).stop();
  // Nobody has the work: the sender is told so, not 200.
  HttpResponse refused = h.comment(57, "/claude again");
  ASSERT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "5");
  // The reason after the colon is left out of the match, as it comes from the failed connection.
  EXPECT_TRUE(
      h.waitLog("dispatcher: PR-owner slot fenno-slot-2 identity check failed: healthz unreachable: "));
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
  // Compared with an empty array, so a null answer from /queue would fail as well.
  EXPECT_EQ(*jsonParse(h.get("/queue").body), Json::array());
  EXPECT_EQ(postedComments(h.forgejo).size(), 0u);
  EXPECT_EQ(h.countLog("dispatcher: queued"), 0);
}

// The same rule for a slot that is busy with the issue: if its wakeup fails with a 500, the
// request is refused with 503 and the free slot does not get it.
TEST(DispatcherRouting, StickySlotUnreachableDropsTheRequest) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.start();
  ASSERT_EQ(h.comment(5, "/claude a").status, 200);
  std::size_t busy = h.slot(0).wakeups().size() == 1 ? 0 : 1;
  h.slot(busy).answerWakeup(500, "down");
  ASSERT_EQ(h.comment(5, "/claude b").status, 503);
  EXPECT_TRUE(h.waitLog("dispatcher: sticky slot " + h.slot(busy).name() +
                        " unreachable: slot returned HTTP 500: down"));
  EXPECT_EQ(h.slot(1 - busy).wakeups().size(), 0u);
  EXPECT_EQ(postedComments(h.forgejo).size(), 1u);  // only the first pick-up
}

// A stop is sent to the slot working on the issue, which is then marked free. Its acknowledgement
// uses the default token even though this slot has its own.
TEST(DispatcherRouting, StopFreesTheSlotAndAcknowledges) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--slot-token", "fenno-slot-1=slot1-tok"});
  ASSERT_EQ(h.comment(9, "/claude work").status, 200);
  // The word is matched whatever its case, and the line after it does not count, so "STOP\nplease"
  // is a stop and not an intent.
  ASSERT_EQ(h.comment(9, "/claude STOP\nplease").status, 200);

  auto msgs = h.slot(0).wakeups().all();
  ASSERT_EQ(msgs.size(), 2u);
  // Apart from the assignment, a stop carries just these three fields: no token, no intent and no
  // dispatcher URL.
  EXPECT_EQ(withoutAssignment(msgs[1].body), R"({"event":"stop","issue":9,"repo":"pelmark/fenno"})");
  EXPECT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 marked free after stop"));
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
  auto comments = postedComments(h.forgejo);
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[1].body, "Stopping work on this issue.");
  EXPECT_EQ(comments[1].token, kDefaultToken);

  // A stop for an issue nobody works on is still acknowledged.
  ASSERT_EQ(h.comment(10, "/claude cancel").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: no busy slot found for stop: repo=pelmark/fenno issue=10"));
  EXPECT_EQ(postedComments(h.forgejo).size(), 3u);
}

// Freeing the slot does not depend on the listener accepting the stop. The freed slot then starts
// a drain, which fails here because the listener still answers 500.
TEST(DispatcherRouting, StopThatCannotBeDeliveredStillFreesAndDrains) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  ASSERT_EQ(h.comment(1, "/claude a").status, 200);
  ASSERT_EQ(h.comment(2, "/claude b").status, 200);  // queued
  h.slot(0).answerWakeup(500, "nope");
  ASSERT_EQ(h.comment(1, "/claude stop").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: stop signal to slot fenno-slot-1 failed: slot returned HTTP 500: nope"));
  EXPECT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 marked free after stop"));
  // The drain tried (and failed) to hand out issue 2.
  EXPECT_TRUE(h.waitLog("dispatcher: queue drain: slot fenno-slot-1 unreachable"));
  // Once the listener accepts wakeups again, posting /slot/free for a slot that is already free is
  // enough to start another drain. Issue 2 is still there, as the failed attempt kept it.
  h.slot(0).answerWakeup(200, "");
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1"})").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: queue drain: assigned issue=2 repo=pelmark/fenno to slot=fenno-slot-1"));
}

// A closed or merged pull request has the same effect on its slot as a stop comment, but no
// acknowledgement is posted.
TEST(DispatcherRouting, ClosedPullRequestStopsItsSlotWithoutComment) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  ASSERT_EQ(h.comment(57, "/claude work").status, 200);
  ASSERT_EQ(h.post("/wakeup",
                   R"({"event":"pull_request_closed","repo":"pelmark/fenno","issue":57,"status":"merged"})")
                .status,
            200);
  EXPECT_TRUE(h.waitLog("dispatcher: PR#57 merged in repo=pelmark/fenno — stopping any assigned slot"));
  EXPECT_EQ(withoutAssignment(h.slot(0).wakeups().all().back().body),
            R"({"event":"stop","issue":57,"repo":"pelmark/fenno"})");
  // The one comment is the pick-up from the start of the test.
  EXPECT_EQ(postedComments(h.forgejo).size(), 1u);

  ASSERT_EQ(h.post("/wakeup",
                   R"({"event":"pull_request_closed","repo":"pelmark/fenno","issue":99,"status":"closed"})")
                .status,
            200);
  // The status from the event appears in the log line, "merged" above and "closed" here. An event
  // for a pull request no slot works on is still answered with 200.
  EXPECT_TRUE(h.waitLog("dispatcher: PR#99 closed in repo=pelmark/fenno — stopping any assigned slot"));
  EXPECT_TRUE(h.waitLog("dispatcher: no busy slot found for stop: repo=pelmark/fenno issue=99"));
}

// A Matrix message is routed as new work without a /claude prefix. With no issue behind it, issue
// is 0, repo and title are empty, and there is nowhere to post a comment.
TEST(DispatcherRouting, MatrixMessagesCarryTheBotTokenAndGetNoComment) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--matrix-bot-token", "bot-sekrit"});
  // "  stop  " is trimmed to "stop" but stays an intent: the event sent to the slot is a dispatch.
  // The stop words apply to issue comments.
  ASSERT_EQ(h.post("/wakeup", R"({"event":"matrix_message","user":"@bob:ex.org","comment":"  stop  ",)"
                              R"("matrix_room_id":"!r:ex.org","matrix_source":true})")
                .status,
            200);
  auto msgs = h.slot(0).wakeups().all();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(withoutAssignment(msgs[0].body),
            "{\"dispatcher_url\":\"" + selfURL(h.port) +
                "\",\"event\":\"dispatch\",\"intent\":\"stop\",\"issue\":0,\"matrix_bot_token\":\"bot-"
                "sekrit\",\"matrix_room_id\":\"!r:ex.org\",\"matrix_source\":true,\"repo\":\"\","
                "\"title\":\"\",\"user\":\"@bob:ex.org\"}");
  EXPECT_TRUE(h.waitLog("dispatcher: matrix_message room=!r:ex.org user=@bob:ex.org intent=\"stop\""));
  EXPECT_EQ(postedComments(h.forgejo).size(), 0u);
  EXPECT_EQ(h.proc->err().find("bot-sekrit"), std::string::npos);
}

TEST(DispatcherRouting, OtherEventsAreLoggedOnly) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  EXPECT_EQ(
      h.post("/wakeup", R"({"event":"action_run","repo":"pelmark/fenno","branch":"main","status":"failure"})")
          .status,
      200);
  EXPECT_EQ(h.post("/wakeup", R"({"event":"push","repo":"pelmark/fenno"})").status, 200);
  EXPECT_EQ(
      h.post("/wakeup", R"({"event":"issue_comment","repo":"pelmark/fenno","issue":4,"comment":"lgtm"})")
          .status,
      200);
  EXPECT_TRUE(
      h.waitLog("dispatcher: action_run event repo=pelmark/fenno branch=main status=failure (no action)"));
  EXPECT_TRUE(h.waitLog("dispatcher: ignoring event type \"push\""));
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
  // A comment without /claude is dropped without a log line, unlike the other two events, which
  // each leave one.
  EXPECT_EQ(h.countLog("issue=4"), 0);
}

// The repo name becomes part of the API path for comments, so a value that is not an owner/name
// pair gets no comment at all. Routing does not depend on this and goes ahead.
TEST(DispatcherRouting, RepoThatIsNotAPlainPairNeverReachesTheCommentURL) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  ASSERT_EQ(h.comment(3, "/claude go", "../../admin/users?x=").status, 200);
  EXPECT_EQ(h.slot(0).wakeups().size(), 1u);  // the work itself is routed
  EXPECT_TRUE(h.waitLog(
      "dispatcher: not commenting on issue=3: repo \"../../admin/users?x=\" is not an owner/name pair"));
  EXPECT_EQ(postedComments(h.forgejo).size(), 0u);
}

// Delivery and acknowledgement are separate: the slot already has the work when the comment is
// rejected, so it stays busy and the sender still gets 200.
TEST(DispatcherRouting, RejectedCommentIsLoggedAndTheSlotStaysBusy) {
  DispatcherHarness h({"fenno-slot-1"});
  h.forgejo.answerAll(403, "  {\"message\":\"forbidden\"}\n ");
  h.start();
  ASSERT_EQ(h.comment(4, "/claude go").status, 200);
  // The rejected answer is logged without the blanks around it.
  EXPECT_TRUE(h.waitLog(
      "dispatcher: post ack comment failed: Forgejo returned HTTP 403: {\"message\":\"forbidden\"}"));
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "busy");
}

}  // namespace
}  // namespace fenno::test
