// The listener's memory of what it passed on, and the file that keeps it:
// repeats by (event, request, assignment), the current assignment, and a
// journal that survives a torn last record.
#include <gtest/gtest.h>

#include "agent/inbox.h"
#include "agent/pending_journal.h"
#include "agent/request_tracker.h"
#include "support/temp_dir.h"

namespace fenno {
namespace {

TEST(RequestTracker, KeepsTheLastIdsAndTheCurrentAssignment) {
  RequestTracker t(3);
  const char* d1 = R"({"event":"dispatch","request":"1","assignment":1,"repo":"o/r","issue":5})";
  EXPECT_TRUE(t.observe(d1, "T1"));
  EXPECT_FALSE(t.observe(d1, "T2"));
  EXPECT_TRUE(t.observe(R"({"event":"stop","request":"1","assignment":1,"repo":"o/r","issue":5})", "T3"));
  EXPECT_FALSE(t.current().has_value());
  for (const char* id : {"2", "3", "4"}) {
    EXPECT_TRUE(
        t.observe(std::string(R"({"event":"dispatch","assignment":2,"request":")") + id + "\"}", "T"));
  }
  // Forgotten, as only the last three are kept, yet refused: its
  // assignment was stopped. Handed out again under a new one, it passes.
  EXPECT_EQ(t.classify(d1, [] { return "T4"; }), RequestTracker::Seen::over);
  // So is a follow-up from a record that names no comment: it has no request.
  EXPECT_EQ(t.classify(R"({"event":"dispatch","assignment":1,"repo":"o/r","issue":5})", [] { return "T4"; }),
            RequestTracker::Seen::over);
  EXPECT_EQ(t.current()->id, 2);
  EXPECT_TRUE(t.observe(R"({"event":"dispatch","request":"1","assignment":5,"repo":"o/r","issue":5})", "T4"));
  EXPECT_EQ(t.current()->id, 5);
  EXPECT_EQ(t.current()->since, "T4");
  // Not JSON, no request, a request that is no string: never a repeat.
  for (const char* body : {"junk", R"({"event":"dispatch"})", R"({"event":"dispatch","request":7})"}) {
    EXPECT_TRUE(t.observe(body, "T"));
    EXPECT_TRUE(t.observe(body, "T"));
  }
  // A stop from a dispatcher that names no assignment ends the work it names.
  EXPECT_TRUE(t.observe(R"({"event":"stop","repo":"o/r","issue":4})", "T"));
  EXPECT_EQ(t.current()->id, 5);
  EXPECT_TRUE(t.observe(R"({"event":"stop","repo":"o/r","issue":5})", "T"));
  EXPECT_FALSE(t.current().has_value());

  RequestTracker back(3);
  const char* d9 = R"({"event":"dispatch","request":"9","assignment":9,"repo":"o/r","issue":6})";
  EXPECT_TRUE(t.observe(d9, "T9"));
  back.restore(t.snapshot());
  EXPECT_FALSE(back.observe(d9, "T"));
  ASSERT_TRUE(back.current().has_value());
  EXPECT_EQ(back.current()->repo, "o/r");
  EXPECT_EQ(back.snapshot(), t.snapshot());
}

// Bodies are looked at as JSON, not as bytes: a key or a value spelled with
// escapes counts the same.
TEST(RequestTracker, EscapedKeysCount) {
  RequestTracker t;
  const char* d = R"({"event":"dispatch","\u0072equest":"5","\u0061ssignment":3})";
  EXPECT_TRUE(t.observe(d, "T"));
  EXPECT_FALSE(t.observe(d, "T"));
  ASSERT_TRUE(t.current().has_value());
  EXPECT_EQ(t.current()->id, 3);
  EXPECT_TRUE(t.observe(R"({"event":"sto\u0070","repo":"","issue":0})", "T"));
  EXPECT_FALSE(t.current().has_value());
}

// Each record's sum is its CRC-32C, the same whichever way it is reckoned
// (the CPU's instruction or the table): files written by either load.
TEST(PendingJournal, SumsAreCrc32c) {
  EXPECT_EQ(encodeJournalBody("abcdefghijklmnopqrstuvwxyz"),
            "body 26\nabcdefghijklmnopqrstuvwxyz\nsum 8\n0f87a338\n");
}

// Records are written in place into zeros: the zeros end them, and a torn
// write (cut short, or with any piece of it still zeros, as sectors reach
// the disk in any order) loses what it carried and never loads as another
// record.
TEST(PendingJournal, LoadsWholeRecordsUpToTheZeros) {
  const std::deque<std::string> bodies = {"{\"a\":1}", std::string("bin\0\xff\n", 6), ""};
  const Json state = Json::object({{"seen", Json::array({"x"})}});
  const std::string kept = encodeJournal(state, bodies);
  const std::string late = encodeJournalBody("late");
  const std::string zeros(600, '\0');
  auto all = parseJournal(kept + late + zeros);
  EXPECT_FALSE(all.torn);
  EXPECT_EQ(all.state, state);
  ASSERT_EQ(all.bodies.size(), 4u);
  EXPECT_EQ(all.bodies[1], bodies[1]);
  EXPECT_EQ(all.bodies[3], "late");
  for (std::size_t i = 1; i < late.size(); ++i) {
    std::string hole = late;
    hole[i - 1] = '\0';
    for (const std::string& torn : {late.substr(0, i), std::string(i, '\0') + late.substr(i), hole}) {
      auto part = parseJournal(kept + torn + zeros);
      EXPECT_TRUE(part.torn) << i;
      EXPECT_EQ(part.bodies.size(), 3u) << i;
    }
  }
  EXPECT_EQ(parseJournal(kept).bodies.size(), 3u);  // no zeros at all
  EXPECT_TRUE(parseJournal("something else\n").torn);
  EXPECT_TRUE(parseJournal("").bodies.empty());
}

// A file from before the sums and the zeros loads as it did.
TEST(PendingJournal, OlderFileWithoutSums) {
  const std::string old = "fenno-pending 1\nstate 7\n{\"n\":1}\nbody 3\nabc\nbody 2\nde\n";
  auto all = parseJournal(old);
  EXPECT_FALSE(all.torn);
  EXPECT_EQ(all.state, Json::object({{"n", 1}}));
  EXPECT_EQ(all.bodies, (std::deque<std::string>{"abc", "de"}));
  auto cut = parseJournal(old.substr(0, old.size() - 1));
  EXPECT_TRUE(cut.torn);
  EXPECT_EQ(cut.bodies, (std::deque<std::string>{"abc"}));
}

TEST(ListenerInbox, FileFollowsTheQueue) {
  test::TempDir dir;
  const std::string path = dir.file("slot.log.pending");
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };
  {
    ListenerInbox inbox(10, 1 << 20, warn);
    EXPECT_EQ(inbox.keepIn(path), 0u);
    EXPECT_TRUE(inbox.accept(R"({"event":"dispatch","request":"7","assignment":2})"));
    EXPECT_FALSE(inbox.accept(R"({"event":"dispatch","request":"7","assignment":2})"));
    EXPECT_TRUE(inbox.accept("two"));
  }
  // A crash in the middle of a write into the zeros past the records.
  std::string file = dir.read("slot.log.pending");
  file.replace(file.find_last_not_of('\0') + 1, 11, "body 99\nhal");
  dir.write("slot.log.pending", file);
  {
    ListenerInbox inbox(10, 1 << 20, warn);
    EXPECT_EQ(inbox.keepIn(path), 2u);
    EXPECT_EQ(inbox.current()->id, 2);
    EXPECT_TRUE(inbox.accept("three"));
    EXPECT_EQ(inbox.takeAll().size(), 3u);
  }
  ListenerInbox inbox(10, 1 << 20, warn);
  EXPECT_EQ(inbox.keepIn(path), 0u);
  EXPECT_FALSE(inbox.accept(R"({"event":"dispatch","request":"7","assignment":2})"));
  EXPECT_TRUE(warnings.empty());
}

// An agent saying done refuses follow-ups to that work, also from a
// listener restarted before the done got through.
TEST(ListenerInbox, FinishingOutlivesARestart) {
  test::TempDir dir;
  const std::string path = dir.file("slot.log.pending");
  auto warn = [](const std::string& w) { ADD_FAILURE() << w; };
  const char* followUp = R"({"event":"dispatch","request":"8","assignment":2})";
  {
    ListenerInbox inbox(10, 1 << 20, warn);
    inbox.keepIn(path);
    EXPECT_TRUE(inbox.accept(R"({"event":"dispatch","request":"7","assignment":2})"));
    EXPECT_FALSE(inbox.beginFinishing(3));
    EXPECT_TRUE(inbox.beginFinishing(2));
  }
  {
    ListenerInbox inbox(10, 1 << 20, warn);
    inbox.keepIn(path);
    EXPECT_FALSE(inbox.acceptUnsynced(followUp).refused.empty());
    EXPECT_TRUE(inbox.finish(2));
  }
  ListenerInbox inbox(10, 1 << 20, warn);
  inbox.keepIn(path);
  EXPECT_FALSE(inbox.current().has_value());
  EXPECT_TRUE(inbox.accept(R"({"event":"dispatch","request":"9","assignment":3})"));
}

// Work a stop ended takes no follow-up: a dispatcher that lost the stop in a
// crash still routes them here, and its next stop, a repeat, would be
// dropped while the agent worked on. Also after a restart.
TEST(ListenerInbox, StoppedWorkTakesNoFollowUp) {
  test::TempDir dir;
  const std::string path = dir.file("slot.log.pending");
  auto warn = [](const std::string& w) { ADD_FAILURE() << w; };
  const char* stop = R"({"event":"stop","repo":"o/r","issue":5,"request":"7","assignment":2})";
  const char* followUp = R"({"event":"dispatch","repo":"o/r","issue":5,"request":"8","assignment":2})";
  {
    ListenerInbox inbox(10, 1 << 20, warn);
    inbox.keepIn(path);
    EXPECT_TRUE(inbox.accept(R"({"event":"dispatch","repo":"o/r","issue":5,"request":"7","assignment":2})"));
    EXPECT_TRUE(inbox.accept(stop));
    EXPECT_FALSE(inbox.current().has_value());
    const auto refused = inbox.acceptUnsynced(followUp);
    EXPECT_EQ(refused.refused, "the assignment is over: its agent was stopped or is done");
    EXPECT_EQ(refused.refusedStatus, 410);
    EXPECT_FALSE(refused.passOn);
  }
  ListenerInbox inbox(10, 1 << 20, warn);
  inbox.keepIn(path);
  EXPECT_FALSE(inbox.acceptUnsynced(followUp).refused.empty());
  EXPECT_FALSE(inbox.accept(stop));  // a repeat
  EXPECT_TRUE(inbox.accept(R"({"event":"dispatch","repo":"o/r","issue":5,"request":"8","assignment":3})"));
  EXPECT_EQ(inbox.current()->id, 3);
  EXPECT_EQ(inbox.takeAll().size(), 3u);  // the first dispatch, the stop and the new one
}

// Records wait in memory for the syncer's flush; a rewrite in between takes
// their place, so none is lost, doubled or brought back after being taken.
TEST(ListenerInbox, StagedRecordsReachTheFileOnce) {
  test::TempDir dir;
  const std::string path = dir.file("slot.log.pending");
  ListenerInbox inbox(10, 1 << 20, [](const std::string& w) { ADD_FAILURE() << w; });
  inbox.keepIn(path);
  auto bodies = [&] { return parseJournal(dir.read("slot.log.pending")).bodies; };

  const auto one = inbox.acceptUnsynced("one");
  const auto two = inbox.acceptUnsynced("two");
  ASSERT_NE(one.syncThrough, 0u);
  inbox.sync(one.syncThrough);  // one flush takes both
  EXPECT_EQ(bodies(), (std::deque<std::string>{"one", "two"}));
  inbox.sync(two.syncThrough);
  EXPECT_EQ(bodies().size(), 2u);

  const auto three = inbox.acceptUnsynced("three");
  EXPECT_EQ(inbox.takeAll().size(), 3u);
  inbox.sync(three.syncThrough);
  EXPECT_TRUE(bodies().empty());

  const auto four = inbox.acceptUnsynced("four");
  // A new assignment rewrites the file whole, with what was staged.
  EXPECT_EQ(inbox.acceptUnsynced(R"({"event":"dispatch","request":"9","assignment":3})").syncThrough, 0u);
  inbox.sync(four.syncThrough);
  inbox.sync(inbox.acceptUnsynced("five").syncThrough);
  EXPECT_EQ(bodies(),
            (std::deque<std::string>{"four", R"({"event":"dispatch","request":"9","assignment":3})", "five"}));
}

// A record goes into the zeros written ahead without changing the file's
// size; records past their end get more; a file an older version left is
// taken up.
TEST(ListenerInbox, RecordsGoIntoZerosWrittenAhead) {
  test::TempDir dir;
  const std::string path = dir.write("slot.log.pending", "fenno-pending 1\nstate 2\n{}\nbody 3\nold\n");
  ListenerInbox inbox(10000, 64 << 20, [](const std::string& w) { ADD_FAILURE() << w; });
  EXPECT_EQ(inbox.keepIn(path), 1u);
  const std::size_t size = dir.read("slot.log.pending").size();
  EXPECT_EQ(size % 4096, 0u);
  EXPECT_TRUE(inbox.accept("one"));
  // One at a time, across block ends: each write sends the last block's
  // records again with the new ones.
  for (int i = 0; i < 60; i++) EXPECT_TRUE(inbox.accept(std::string(100, static_cast<char>('a' + i % 26))));
  EXPECT_EQ(dir.read("slot.log.pending").size(), size);

  // Half a megabyte in one write: past the zeros' end.
  std::uint64_t through = 0;
  for (int i = 0; i < 2000; i++) through = inbox.acceptUnsynced(std::string(250, 'x')).syncThrough;
  inbox.sync(through);
  const std::string file = dir.read("slot.log.pending");
  EXPECT_GT(file.size(), size);
  EXPECT_EQ(file.size() % 4096, 0u);
  auto contents = parseJournal(file);
  EXPECT_FALSE(contents.torn);
  ASSERT_EQ(contents.bodies.size(), 2062u);
  EXPECT_EQ(contents.bodies[0], "old");
  EXPECT_EQ(contents.bodies[1], "one");
  for (int i = 0; i < 60; i++) EXPECT_EQ(contents.bodies[2 + i], std::string(100, static_cast<char>('a' + i % 26))) << i;
  EXPECT_EQ(contents.bodies[2061], std::string(250, 'x'));
}

}  // namespace
}  // namespace fenno
