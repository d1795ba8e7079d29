// The embedded Matrix loop as a second intake: "!claude" chat requests from
// other users become dispatches; nothing else does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "blackbox/dispatcher/harness.h"
#include "shell/credentials.h"
#include "support/fake_matrix.h"

namespace fenno::test {
namespace {

// The order matters here: one message goes in before the start, five that must be ignored follow
// once the loop runs, and the valid request comes last. When its dispatch arrives, the earlier
// ones have had their turn, so a total of one wakeup covers them all.
TEST(DispatcherMatrixIntake, ChatRequestsFromOthersBecomeDispatches) {
  FakeMatrix matrix("sync-tok", "@dispatcher:ex.org");
  matrix.joinedAtStart("!room:ex.org");
  matrix.addText("!room:ex.org", "@alice:ex.org", "!claude an old request");  // before the start
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  // Two tokens with separate jobs: the sync token, given through the environment, reads the rooms,
  // while the bot token is passed on to the agent in the dispatch.
  h.start({"--matrix-homeserver", matrix.url() + "/", "--matrix-bot-token", "bot-tok"},
          {{"MATRIX_SYNC_TOKEN", "sync-tok"}});
  EXPECT_TRUE(h.waitLog("dispatcher: matrix sync started homeserver=" + matrix.url() + "/"));
  ASSERT_TRUE(h.waitLog("matrix sync: running as @dispatcher:ex.org"));
  // Messages must not be added before this line appears: they could land in the initial sync,
  // whose contents start nothing, just like the old request above.
  ASSERT_TRUE(h.waitLog("matrix sync: initial sync complete, entering loop"));

  matrix.addText("!room:ex.org", "@dispatcher:ex.org", "!claude my own message");
  matrix.addEvent("!room:ex.org", "@alice:ex.org", "m.room.message",
                  R"({"msgtype":"m.notice","body":"!claude notice"})");
  matrix.addEvent("!room:ex.org", "@alice:ex.org", "m.room.message", R"({"msgtype":"m.text","body":""})");
  matrix.addEvent("!room:ex.org", "@alice:ex.org", "m.room.message", R"("not an object")");
  matrix.addText("!room:ex.org", "@alice:ex.org", "hello there");
  // Leading blanks and the capital C must not matter, and the intent comes out trimmed: "summarise
  // the thread".
  matrix.addText("!room:ex.org", "@alice:ex.org", "  !Claude summarise the thread  ");

  // Either slot may be chosen, so both are counted; an empty result for the first means the
  // message is read from the second.
  auto msgs = h.slot(0).wakeups().waitFor(1);
  std::size_t got = h.slot(1).wakeups().size();
  ASSERT_EQ(msgs.size() + got, 1u);
  Json m = *jsonParse(msgs.empty() ? h.slot(1).wakeups().all()[0].body : msgs[0].body);
  EXPECT_EQ(m["intent"], "summarise the thread");
  EXPECT_EQ(m["matrix_room_id"], "!room:ex.org");
  EXPECT_EQ(m["matrix_bot_token"], "bot-tok");
  EXPECT_EQ(m["title"], "Matrix message from @alice:ex.org");
  EXPECT_EQ(m["user"], "@alice:ex.org");
  EXPECT_EQ(m["repo"], "");
  EXPECT_TRUE(h.waitLog(
      "dispatcher: matrix_message room=!room:ex.org user=@alice:ex.org intent=\"summarise the thread\""));

  // The next chat request sticks to the same slot (no repo, issue 0).
  matrix.addText("!room:ex.org", "@bob:ex.org", "!claude");
  // Both requests have repo "" and issue 0, so they share one key even though the second comes
  // from another user and has no text after "!claude". The slot name is left open, as above.
  ASSERT_TRUE(h.waitLog("dispatcher: routed follow-up for issue=0 repo= to existing slot="));
  EXPECT_EQ(postedComments(h.forgejo).size(), 0u);  // chat requests get no comments
  EXPECT_EQ(h.countLog("old request"), 0);
  EXPECT_EQ(h.proc->err().find("sync-tok"), std::string::npos);
  for (const Recorded& s : matrix.syncs().all()) EXPECT_EQ(s.params.find("timeout")->second, "8000");
}

TEST(DispatcherMatrixIntake, TokenFromCredentialsAndInvitesAccepted) {
  FakeMatrix matrix("cred-tok", "@dispatcher:ex.org");
  matrix.invite("!new:ex.org");
  DispatcherHarness h({"fenno-slot-1"});
  // The credentials must be in the temporary HOME before the start, because no flag or variable
  // supplies a token here.
  std::filesystem::create_directories(h.home.file(".config/fenno"));
  writeFileText(h.home.file(".config/fenno/credentials.json"),
                R"({"fenno-dispatcher": {"matrix_token": "cred-tok", "matrix_mxid": "@dispatcher:ex.org"}})");
  h.start({"--matrix-homeserver", matrix.url()});
  EXPECT_TRUE(
      h.waitLog("dispatcher: matrix sync token auto-discovered from credentials.json (fenno-dispatcher)"));
  EXPECT_TRUE(h.waitLog("matrix sync: accepting pending invite to !new:ex.org"));
  // Wait for the join before writing to the room: a message sent earlier would count as history
  // and start nothing.
  auto joins = matrix.joins().waitFor(1);
  ASSERT_EQ(joins.size(), 1u);
  matrix.addText("!new:ex.org", "@carol:ex.org", "!claude do it");
  EXPECT_EQ(h.slot(0).wakeups().waitFor(1).size(), 1u);
}

// A room whose history members may read hands the dispatcher its earlier
// messages with the join; they, edits and late arrivals start nothing.
TEST(DispatcherMatrixIntake, HistoryEditsAndLateMessagesStartNothing) {
  FakeMatrix matrix("sync-tok", "@dispatcher:ex.org");
  matrix.joinedAtStart("!room:ex.org");
  matrix.shareHistory("!old:ex.org");
  matrix.addText("!old:ex.org", "@alice:ex.org", "!claude from last week");
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--matrix-homeserver", matrix.url()}, {{"MATRIX_SYNC_TOKEN", "sync-tok"}});
  ASSERT_TRUE(h.waitLog("matrix sync: initial sync complete, entering loop"));

  // Inviting only after the initial sync makes the room's history arrive in a later sync, where
  // skipping the initial one no longer helps.
  matrix.invite("!old:ex.org");
  ASSERT_EQ(matrix.joins().waitFor(1).size(), 1u);
  const std::string original = matrix.addText("!room:ex.org", "@alice:ex.org", "hello");
  matrix.addEdit("!room:ex.org", "@alice:ex.org", original, "!claude do it after all", "* !claude do it after all");
  // This edit's fallback body itself begins with "!claude", without the usual "* ", so the prefix
  // alone cannot rule it out.
  matrix.addEdit("!room:ex.org", "@alice:ex.org", original, "!claude sneaky", "!claude sneaky");
  FakeMatrix::Event late{"", "@alice:ex.org", "m.room.message", 0, R"({"msgtype":"m.text","body":"!claude stale"})"};
  // 25 * 3600 * 1000 is 90,000,000 ms, so the event arrives now but is stamped 25 hours ago.
  late.originServerTS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      25 * 3600 * 1000;
  matrix.addEvent("!room:ex.org", late);
  matrix.addText("!old:ex.org", "@alice:ex.org", "!claude new work");

  auto msgs = h.slot(0).wakeups().waitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].body.find("\"intent\":\"new work\""), std::string::npos) << msgs[0].body;
  // size() does not wait, so a wrongly accepted message gets time to show up first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.slot(0).wakeups().size(), 1u);
  for (const char* text : {"last week", "after all", "sneaky", "stale"}) EXPECT_EQ(h.countLog(text), 0) << text;
}

// The token is refused at the first whoami call; the health check comes after the loop's exit is
// logged, so it shows the dispatcher outliving it.
TEST(DispatcherMatrixIntake, WrongTokenEndsOnlyTheLoop) {
  FakeMatrix matrix("right", "@d:ex.org");
  DispatcherHarness h({"fenno-slot-1"});
  h.start({"--matrix-homeserver", matrix.url(), "--matrix-sync-token", "wrong"});
  EXPECT_TRUE(
      h.waitLog("dispatcher: matrix sync exited: whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP "
                "401: {\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid access token\"}"));
  EXPECT_EQ(h.get("/healthz").status, 200);
}

}  // namespace
}  // namespace fenno::test
