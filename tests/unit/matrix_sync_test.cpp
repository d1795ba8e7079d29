// The Matrix sync loop against a fake homeserver.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "matrix/sync.h"
#include "support/fake_matrix.h"

namespace fenno {
namespace {

using test::FakeMatrix;

// Runs a syncer on its own thread and collects what it reports.
class SyncerRun {
 public:
  // Both callbacks capture this and run inside Run, on the thread that start() creates, so they
  // take mu before touching the vectors the test thread polls.
  SyncerRun(const std::string& url, const std::string& token, const std::string& mxid, bool watchAll) {
    syncer = newMatrixSyncer(
        newMatrixSyncClient(url, token), mxid, watchAll,
        [this](const std::string& room, const std::string& sender, const std::string& text) {
          std::lock_guard lock(mu);
          messages.push_back(room + "|" + sender + "|" + text);
        },
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          logs.push_back(line);
        });
    // Shortens the pause after a failed sync so that tests which provoke errors finish quickly.
    // The logged text does not follow this value: the expected lines still read "retrying in 5s".
    syncer->retryDelay = std::chrono::milliseconds(100);
  }
  // Joins before the members go away. An ASSERT that leaves a test early also ends here, and
  // destroying a std::thread that is still joinable would terminate the process.
  ~SyncerRun() { stop(); }
  void start() {
    // The thread writes result without holding mu, so a test may read it only after stop() has
    // joined.
    thread = std::thread([this] { result = syncer->Run(ctx); });
  }
  // Cancels first, since the join would otherwise wait on a loop that has no reason to end. A
  // second call, such as the destructor's after an explicit stop(), finds nothing joinable and
  // does nothing more.
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
  // Polls up to 500 times, 10 ms apart, so it gives up after about five seconds. The whole line
  // must match, and lines logged before the call count too, so the order in which a test waits for
  // lines does not matter.
  bool waitLog(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        for (const auto& l : logs)
          if (l == text) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Returns as soon as at least n messages are in, so the result can hold more than n. On timeout
  // it returns whatever has arrived, which is why callers check the size or the content. The lock
  // is dropped during each sleep so the callbacks can append.
  std::vector<std::string> waitMessages(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (messages.size() >= n) return messages;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    return messages;
  }

  std::shared_ptr<matrixSyncer> syncer;
  CancelContext ctx;
  std::thread thread;
  Error result;
  // Guards messages and logs while the loop's thread runs; after stop() they can be read without
  // it.
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> logs;
};

TEST(MatrixSync, WatchedRoomsOnlyWhenNotWatchingAll) {
  FakeMatrix hs("tok", "@me:ex.org");
  hs.joinedAtStart("!joined:ex.org");
  hs.invite("!invited:ex.org");
  hs.invite("!refused:ex.org");
  hs.failJoin("!refused:ex.org");
  // Sent before the loop starts, so the initial sync passes over it; it must not turn up among the
  // three expected messages.
  hs.addText("!joined:ex.org", "@a:ex.org", "before start");
  SyncerRun run(hs.url(), "tok", "@me:ex.org", false);
  run.start();
  ASSERT_TRUE(run.waitLog("matrix sync: initial sync complete, entering loop"));
  EXPECT_EQ(hs.whoamis().size(), 0u);  // the mxid was given
  EXPECT_TRUE(run.waitLog("matrix sync: running as @me:ex.org"));
  EXPECT_TRUE(run.waitLog("matrix sync: accepting pending invite to !invited:ex.org"));
  EXPECT_TRUE(
      run.waitLog("matrix sync: join !refused:ex.org failed: Matrix POST "
                  "/_matrix/client/v3/join/%21refused:ex.org: HTTP 403: "
                  "{\"errcode\":\"M_FORBIDDEN\"}"));

  hs.addText("!refused:ex.org", "@a:ex.org", "not watched");
  hs.joinElsewhere("!other:ex.org");  // joined, but not by this loop
  hs.addText("!other:ex.org", "@a:ex.org", "not watched either");
  hs.addText("!joined:ex.org", "@a:ex.org", "one");
  hs.addText("!invited:ex.org", "@b:ex.org", "two");
  // This event and the next two must not be reported: an m.emote is not plain text, a reaction is
  // not a room message, and the last one is sent by the syncer's own user.
  hs.addEvent("!joined:ex.org", "@a:ex.org", "m.room.message", R"({"msgtype":"m.emote","body":"waves"})");
  hs.addEvent("!joined:ex.org", "@a:ex.org", "m.reaction", R"({"body":"x"})");
  hs.addText("!joined:ex.org", "@me:ex.org", "mine");
  // Waiting for both messages here lets the earlier !other text go by while that room is still
  // unwatched. Added sooner, the room could have that text reported as well.
  auto msgs = run.waitMessages(2);
  run.syncer->AddRoom("!other:ex.org");
  // An empty room id must change nothing in what is reported.
  run.syncer->AddRoom("");
  hs.addText("!other:ex.org", "@c:ex.org", "three");
  msgs = run.waitMessages(3);
  run.stop();
  EXPECT_FALSE(run.result);
  // Rooms of one answer come in no fixed order.
  ASSERT_EQ(msgs.size(), 3u);
  // Only the first two can arrive in either order. The third was sent after both had been seen, so
  // its place is fixed and it stays out of the sort.
  std::sort(msgs.begin(), msgs.begin() + 2);
  EXPECT_EQ(msgs[0], "!invited:ex.org|@b:ex.org|two");
  EXPECT_EQ(msgs[1], "!joined:ex.org|@a:ex.org|one");
  EXPECT_EQ(msgs[2], "!other:ex.org|@c:ex.org|three");

  auto joins = hs.joins().all();
  // One request for each invite, the refused one included. AddRoom and joinElsewhere cause no join
  // request from the loop.
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].body, "{}");
  EXPECT_EQ(joins[0].contentType, "application/json");
  for (const auto& s : hs.syncs().all()) EXPECT_EQ(s.authorization, "Bearer tok");
  EXPECT_TRUE(run.syncer->shouldProcess("!joined:ex.org"));
  // A failed join leaves the room unwatched.
  EXPECT_FALSE(run.syncer->shouldProcess("!refused:ex.org"));
}

// The first sync after a join brings the room's history in rooms that let
// members read it; only what follows the join is new. Edits restate a
// message and are never reported; neither is a message sent before the
// catch-up window, however late it arrives.
TEST(MatrixSync, HistoryEditsAndOldMessagesAreNotReported) {
  FakeMatrix hs("tok", "@me:ex.org");
  hs.joinedAtStart("!a:ex.org");
  hs.shareHistory("!h:ex.org");
  hs.addText("!h:ex.org", "@x:ex.org", "history");
  SyncerRun run(hs.url(), "tok", "@me:ex.org", false);
  // Set before start(), so the loop's thread sees it from the beginning. With one hour, the event
  // dated two hours back falls outside the window.
  run.syncer->catchUpWindow = std::chrono::hours(1);
  run.start();
  ASSERT_TRUE(run.waitLog("matrix sync: initial sync complete, entering loop"));

  // Inviting after the loop is entered exercises the loop's own invite handling, which logs
  // "accepting invite" where the startup path logs "accepting pending invite".
  hs.invite("!h:ex.org");
  ASSERT_TRUE(run.waitLog("matrix sync: accepting invite to !h:ex.org"));
  // Holds the test until the join request has reached the server, so that the later !h text really
  // follows the join.
  ASSERT_EQ(hs.joins().waitFor(1).size(), 1u);
  const std::string first = hs.addText("!a:ex.org", "@x:ex.org", "one");
  hs.addEdit("!a:ex.org", "@x:ex.org", first, "one, edited", "* one, edited");
  // The second edit has no "* " prefix in its body, so an edit must be recognised by something
  // other than the star.
  hs.addEdit("!a:ex.org", "@x:ex.org", first, "no star", "no star");
  FakeMatrix::Event old{"", "@x:ex.org", "m.room.message", 0, R"({"msgtype":"m.text","body":"two hours ago"})"};
  // Server timestamps are milliseconds since the epoch; two hours are 2 * 3600 * 1000 = 7,200,000
  // of them.
  old.originServerTS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      2 * 3600 * 1000;
  hs.addEvent("!a:ex.org", old);
  hs.addText("!h:ex.org", "@x:ex.org", "after the join");
  auto msgs = run.waitMessages(2);
  // waitMessages returns once two messages are in, so this extra pause gives an unwanted third one
  // time to show up before the list is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.stop();
  {
    std::lock_guard lock(run.mu);
    msgs = run.messages;
  }
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{"!a:ex.org|@x:ex.org|one", "!h:ex.org|@x:ex.org|after the join"}));
}

// The first sync asks for one timeline event per room and nothing the loop
// does not read; the loop's syncs ask for no filter.
TEST(MatrixSync, FirstSyncAsksForASmallTimeline) {
  FakeMatrix hs("tok", "@me:ex.org");
  hs.joinedAtStart("!a:ex.org");
  for (int i = 0; i < 20; ++i) hs.addText("!a:ex.org", "@x:ex.org", "old " + std::to_string(i));
  SyncerRun run(hs.url(), "tok", "@me:ex.org", true);
  run.start();
  ASSERT_TRUE(run.waitLog("matrix sync: initial sync complete, entering loop"));
  hs.addText("!a:ex.org", "@x:ex.org", "new");
  // Exactly one message: none of the 20 old ones may be reported, even though this syncer watches
  // all rooms.
  ASSERT_EQ(run.waitMessages(1).size(), 1u);
  run.stop();
  auto syncs = hs.syncs().all();
  // The initial sync and at least one loop sync, the one that delivered "new".
  ASSERT_GE(syncs.size(), 2u);
  auto sent = syncs[0].params.find("filter");
  ASSERT_NE(sent, syncs[0].params.end());
  auto filter = jsonParse(sent->second);
  ASSERT_TRUE(filter.ok()) << sent->second;
  EXPECT_EQ((*filter)["room"]["timeline"]["limit"], 1);
  EXPECT_EQ((*filter)["room"]["state"]["lazy_load_members"], true);
  for (std::size_t i = 1; i < syncs.size(); ++i) EXPECT_EQ(syncs[i].params.count("filter"), 0u);
}

TEST(MatrixSync, FailedSyncsAreRetriedWithTheSameToken) {
  FakeMatrix hs("tok", "@me:ex.org");
  hs.joinedAtStart("!r:ex.org");
  // The trailing slashes test how the URL is joined with the paths, and the empty mxid makes the
  // syncer ask whoami for its user, once.
  SyncerRun run(hs.url() + "//", "tok", "", true);
  run.start();
  ASSERT_TRUE(run.waitLog("matrix sync: initial sync complete, entering loop"));
  EXPECT_EQ(hs.whoamis().size(), 1u);
  hs.failNextSyncs(2);
  hs.addText("!r:ex.org", "@a:ex.org", "after the errors");
  auto msgs = run.waitMessages(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "!r:ex.org|@a:ex.org|after the errors");
  EXPECT_TRUE(
      run.waitLog("matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: "
                  "{\"errcode\":\"M_UNKNOWN\"} — retrying in "
                  "5s"));
  // The since token of a failed call is reused; paths never double the slash.
  std::vector<std::string> sinces;
  for (const auto& s : hs.syncs().all()) {
    EXPECT_EQ(s.path, "/_matrix/client/v3/sync");
    auto it = s.params.find("since");
    sinces.push_back(it == s.params.end() ? "" : it->second);
  }
  // Entry 0 is the initial sync, which has no token. Entries 1 and 2 are the two failures and
  // entry 3 the retry that succeeds, and these three must carry the same token.
  ASSERT_GE(sinces.size(), 4u);
  EXPECT_EQ(sinces[0], "");
  EXPECT_EQ(sinces[1], sinces[2]);
  EXPECT_EQ(sinces[2], sinces[3]);
}

TEST(MatrixSync, StartFailuresReturnErrors) {
  FakeMatrix hs("tok", "@me:ex.org");
  {
    SyncerRun run(hs.url(), "bad", "", true);
    // Run is called directly on the test's thread, since a failure at startup returns instead of
    // retrying. With no mxid given, whoami is the first request to meet the bad token.
    Error err = run.syncer->Run(run.ctx);
    ASSERT_TRUE(err);
    // rfind with position 0 is a prefix test, so the server's error body after the status is left
    // out of the comparison.
    EXPECT_EQ(err.message().rfind("whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: ", 0), 0u);
  }
  {
    // With the mxid given, whoami is skipped and the bad token first fails at the initial sync.
    SyncerRun run(hs.url(), "bad", "@me:ex.org", true);
    Error err = run.syncer->Run(run.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("initial sync: Matrix GET /_matrix/client/v3/sync: HTTP 401: ", 0), 0u);
  }
}

TEST(MatrixSync, CancellationDuringTheRetryPauseEndsAtOnce) {
  FakeMatrix hs("tok", "@me:ex.org");
  SyncerRun run(hs.url(), "tok", "@me:ex.org", true);
  // Far longer than the five seconds allowed below, so stop() can only pass by breaking into the
  // pause, not by waiting it out.
  run.syncer->retryDelay = std::chrono::seconds(30);
  run.start();
  ASSERT_TRUE(run.waitLog("matrix sync: initial sync complete, entering loop"));
  hs.failNextSyncs(1000);
  hs.addText("!r:ex.org", "@a:ex.org", "wake the poll");
  ASSERT_TRUE(
      run.waitLog("matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 500: "
                  "{\"errcode\":\"M_UNKNOWN\"} — retrying in "
                  "5s"));
  auto t0 = std::chrono::steady_clock::now();
  run.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Ending by cancellation is not an error.
  EXPECT_FALSE(run.result);
}

TEST(MatrixSync, Decodes) {
  // A next_batch that is a number, not a string, must be refused.
  auto bad = decodeSyncResponse(R"({"next_batch": 5})");
  EXPECT_FALSE(bad.ok());
  auto ok = decodeSyncResponse(R"({"next_batch":"n","rooms":{"join":{"!a":{"timeline":{"events":[
      {"type":"m.room.message","sender":"@x","content":{"msgtype":"m.text","body":"hi"}}]}}},"invite":{"!b":{}}}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->NextBatch, "n");
  ASSERT_EQ(ok->Join.size(), 1u);
  // Join holds pairs of a room id and its timeline events, so second[0] is the room's first event.
  // Invite holds only room ids.
  EXPECT_EQ(ok->Join[0].second[0].Sender, "@x");
  ASSERT_EQ(ok->Invite.size(), 1u);
  EXPECT_EQ(ok->Invite[0], "!b");
}

// A restarted loop resumes from its saved position: what was sent while it
// was down is reported, once, unless older than the catch-up window.
TEST(MatrixSync, ResumesFromTheSavedPosition) {
  FakeMatrix hs("tok", "@me:ex.org");
  hs.joinedAtStart("!r:ex.org");
  hs.addText("!r:ex.org", "@al:ex.org", "before the first start");
  std::vector<std::string> positions;
  std::mutex posMu;
  {
    SyncerRun run(hs.url(), "tok", "@me:ex.org", true);
    // Called from the loop's thread, so the positions need their own lock. It must be set before
    // start() for the first position to be recorded.
    run.syncer->onPosition = [&](const std::string& p) {
      std::lock_guard lock(posMu);
      positions.push_back(p);
    };
    run.start();
    ASSERT_TRUE(run.waitLog("matrix sync: initial sync complete, entering loop"));
    hs.addText("!r:ex.org", "@al:ex.org", "while up");
    ASSERT_EQ(run.waitMessages(1), std::vector<std::string>{"!r:ex.org|@al:ex.org|while up"});
  }
  std::string saved;
  {
    std::lock_guard lock(posMu);
    // The block above has joined the first loop, so the list is final: one position from the
    // initial sync and at least one from the sync that brought "while up". Resuming from the last
    // keeps that message from being reported again.
    ASSERT_GE(positions.size(), 2u);
    saved = positions.back();
  }
  hs.addText("!r:ex.org", "@al:ex.org", "while down");
  const int64_t hourAgo = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                              .count();
  // Sent while no loop runs and dated an hour back, so the ten-minute window set below must drop
  // it although it comes after the saved position.
  hs.addEvent("!r:ex.org",
              {"$old", "@al:ex.org", "m.room.message", hourAgo, R"({"msgtype":"m.text","body":"stale"})"});

  SyncerRun again(hs.url(), "tok", "@me:ex.org", true);
  again.syncer->resumeFrom = saved;
  again.syncer->catchUpWindow = std::chrono::minutes(10);
  again.start();
  ASSERT_TRUE(again.waitLog("matrix sync: resuming from the saved position"));
  EXPECT_EQ(again.waitMessages(1), std::vector<std::string>{"!r:ex.org|@al:ex.org|while down"});
  again.stop();
  EXPECT_EQ(again.messages.size(), 1u);
  // Only the first run ever synced without a position.
  int fresh = 0;
  for (const auto& r : hs.syncs().all()) fresh += r.params.count("since") == 0 ? 1 : 0;
  EXPECT_EQ(fresh, 1);
}

// A resume after downtime (or a burst within one poll) gets a cut timeline;
// what it left out is paged in from /messages, so every message is
// reported once and in order, even when the first try to read it fails.
TEST(MatrixSync, ACutTimelineIsFilledFromTheRoomsHistory) {
  for (const int missed : {25, 250}) {
    SCOPED_TRACE(missed);
    FakeMatrix hs("tok", "@me:ex.org");
    hs.joinedAtStart("!r:ex.org");
    hs.joinedAtStart("!quiet:ex.org");
    std::string saved;
    std::mutex posMu;
    {
      SyncerRun run(hs.url(), "tok", "@me:ex.org", true);
      run.syncer->onPosition = [&](const std::string& p) {
        std::lock_guard lock(posMu);
        // Each call overwrites the last, so once the block ends and the loop is joined, saved
        // holds the final position.
        saved = p;
      };
      run.start();
      ASSERT_TRUE(run.waitLog("matrix sync: initial sync complete, entering loop"));
    }
    std::vector<std::string> want;
    for (int i = 0; i < missed; ++i) {
      hs.addText("!r:ex.org", "@al:ex.org", fmt::format("m{}", i));
      want.push_back(fmt::format("!r:ex.org|@al:ex.org|m{}", i));
    }
    // A second room with a single message checks that filling the gap in !r neither loses nor
    // repeats what another room brings.
    hs.addText("!quiet:ex.org", "@al:ex.org", "one");
    want.push_back("!quiet:ex.org|@al:ex.org|one");
    // Makes the first history read fail. The log check below proves the failure happened, and the
    // final comparison that it cost no message.
    hs.failNextMessages(1);

    SyncerRun again(hs.url(), "tok", "@me:ex.org", true);
    {
      std::lock_guard lock(posMu);
      again.syncer->resumeFrom = saved;
    }
    again.start();
    auto got = again.waitMessages(want.size());
    again.stop();
    EXPECT_TRUE(std::any_of(again.logs.begin(), again.logs.end(), [](const std::string& l) {
      return l.find("matrix sync: reading the messages missed in !r:ex.org failed: ") == 0;
    }));
    // Rooms of one answer come in no fixed order.
    std::stable_partition(got.begin(), got.end(), [](const std::string& m) { return m.rfind("!r:", 0) == 0; });
    // stable_partition moves the !r messages to the front but keeps their relative order, so this
    // still checks that m0, m1 and so on came in sequence, each once.
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace fenno
