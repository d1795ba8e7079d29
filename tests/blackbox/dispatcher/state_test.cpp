// The state file: its exact layout, its atomic writes, and what a restarted
// dispatcher takes back from it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/time.h"
#include "blackbox/dispatcher/harness.h"

namespace fenno::test {
namespace {

// Replaces the RFC 3339 time of a busy slot so the file can be compared whole.
std::string maskBusyTime(std::string text) {
  text = withoutSweepState(std::move(text));
  const std::string key = "\"assigned_at\": \"";
  // The search goes on from just past the start of the last match. A replacement only touches text
  // after the key, so the position stays valid even though the text gets shorter.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    auto start = at + key.size();
    auto end = text.find('"', start);
    // The zero time of a free slot is left as it is, so the comparison still proves that exact
    // value. A time such as 2026-01-02T03:04:05Z becomes T, because it differs on each run.
    if (text.compare(start, end - start, "0001-01-01T00:00:00Z") != 0) text.replace(start, end - start, "T");
  }
  return text;
}

TEST(DispatcherState, ExactLayoutThroughQueueAndDrain) {
  // The slots are configured with b before a on purpose. The file lists them by name, a first,
  // while work is handed out in configuration order, b first, so the test can tell the two orders
  // apart.
  DispatcherHarness h({"fenno-slot-b", "fenno-slot-a"});
  h.start();
  ASSERT_EQ(h.post("/slot/opened-pr", R"({"slot":"fenno-slot-b","pr":57})").status, 200);
  // The file is read straight after the 200, without waiting, so the change must be saved before
  // the answer goes out. An unset opened_pr is left out altogether, an empty queue is written as
  // null, and no newline follows the last brace.
  EXPECT_EQ(readFileText(h.stateFile),
            "{\n"
            "  \"slots\": {\n"
            "    \"fenno-slot-a\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"fenno-slot-b\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"opened_pr\": 57\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");

  // The order of these three decides the expected text: 42 takes slot b, 43 takes slot a, and 44
  // finds no free slot and is queued.
  ASSERT_EQ(h.comment(42, "/claude one").status, 200);
  ASSERT_EQ(h.comment(43, "/claude two").status, 200);
  ASSERT_EQ(h.comment(44, "/claude <three> & more").status, 200);
  std::string busyA = readFileText(h.stateFile);
  // A busy slot keeps the request that began its work, to queue it again
  // should the slot be lost.
  EXPECT_EQ(maskBusyTime(busyA),
            "{\n"
            "  \"slots\": {\n"
            "    \"fenno-slot-a\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 43,\n"
            "      \"assigned_repo\": \"pelmark/fenno\",\n"
            "      \"assigned_at\": \"T\",\n"
            "      \"work\": {\n"
            "        \"evt\": {\n"
            "          \"event\": \"issue_comment\",\n"
            "          \"repo\": \"pelmark/fenno\",\n"
            "          \"issue\": 43,\n"
            "          \"title\": \"Issue 43\",\n"
            "          \"user\": \"alice\",\n"
            "          \"comment\": \"/claude two\"\n"
            "        },\n"
            "        \"intent\": \"two\"\n"
            "      }\n"
            "    },\n"
            "    \"fenno-slot-b\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 42,\n"
            "      \"assigned_repo\": \"pelmark/fenno\",\n"
            "      \"assigned_at\": \"T\",\n"
            "      \"opened_pr\": 57,\n"
            "      \"work\": {\n"
            "        \"evt\": {\n"
            "          \"event\": \"issue_comment\",\n"
            "          \"repo\": \"pelmark/fenno\",\n"
            "          \"issue\": 42,\n"
            "          \"title\": \"Issue 42\",\n"
            "          \"user\": \"alice\",\n"
            "          \"comment\": \"/claude one\"\n"
            "        },\n"
            "        \"intent\": \"one\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"queue\": [\n"
            "    {\n"
            "      \"evt\": {\n"
            "        \"event\": \"issue_comment\",\n"
            "        \"repo\": \"pelmark/fenno\",\n"
            "        \"issue\": 44,\n"
            "        \"title\": \"Issue 44\",\n"
            "        \"user\": \"alice\",\n"
            "        \"comment\": \"/claude \\u003cthree\\u003e \\u0026 more\"\n"
            "      },\n"
            "      \"intent\": \"\\u003cthree\\u003e \\u0026 more\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Assignment times are RFC 3339 with the local offset.
  auto pos = busyA.find("\"assigned_at\": \"") + 16;
  // The 16 added above is the length of the key with its colon, space and opening quote, so pos is
  // the first character of the time. The first match belongs to slot a, which is busy here and so
  // has a real time.
  auto parsed = parseRFC3339(busyA.substr(pos, busyA.find('"', pos) - pos));
  EXPECT_TRUE(parsed.ok());

  // Freeing slot a is what starts the drain: issue 44, the only queued request, moves into it.
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-a"})").status, 200);
  ASSERT_TRUE(h.waitLog("dispatcher: queue drain: assigned issue=44"));
  h.forgejo.waitFor(4);
  // The drain's pick-up comment is taken off the owed list by one more save.
  std::string after = readFileText(h.stateFile);
  // Gives up after 500 rounds of 10 ms, about five seconds, so a dispatcher that never settles
  // cannot hang the test.
  for (int i = 0; i < 500 && after.find("\"owed_acks\"") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = readFileText(h.stateFile);
  }
  EXPECT_NE(after.find("\"queue\": null"), std::string::npos) << after;
  EXPECT_NE(after.find("\"assigned_issue\": 44"), std::string::npos) << after;
  EXPECT_EQ(access((h.stateFile + ".tmp").c_str(), F_OK), -1);  // no leftover
  struct stat st {};
  ASSERT_EQ(stat(h.stateFile.c_str(), &st), 0);
  // Only the permission bits are compared, with the write bits of group and others masked out on
  // both sides. Modes 0644 and 0664 both come to 0644 and pass, while 0600 fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644u & ~0022);
}

TEST(DispatcherState, RestartRestoresOnlySlotsWhoseListenerStillAnswers) {
  // The drain tries free slots in configuration order: slot 4 first.
  DispatcherHarness h({"fenno-slot-4", "fenno-slot-1", "fenno-slot-2", "fenno-slot-3"});
  // Indexes follow the constructor's list, not the names. Index 0 is fenno-slot-4, and from there
  // 2 and 3 happen to be fenno-slot-2 and fenno-slot-3. The first of these answers under a wrong
  // name and the second does not answer at all.
  h.slot(2).reportName("fenno-slot-7");
  h.slot(3).stop();
  // Written before the start, because the state is loaded then. Each configured slot is a case of
  // its own: 1 is busy and answers, 2 is busy under another name, 3 is busy and silent, 4 is free.
  // The unknown slot and the unknown key "extra" must not make the load fail.
  writeFileText(h.stateFile, R"({
  "slots": {
    "fenno-slot-1": {"status": "busy", "assigned_issue": 11, "assigned_repo": "pelmark/fenno", "assigned_at": "2026-01-02T03:04:05.5+01:00"},
    "fenno-slot-2": {"status": "busy", "assigned_issue": 12, "assigned_repo": "pelmark/fenno", "assigned_at": "2026-01-02T03:04:05Z", "opened_pr": 70},
    "fenno-slot-3": {"status": "busy", "assigned_issue": 13, "assigned_repo": "pelmark/fenno", "assigned_at": "2026-01-02T03:04:05Z"},
    "fenno-slot-4": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z", "opened_pr": 57},
    "gone-slot": {"status": "busy", "assigned_issue": 1}
  },
  "queue": [{"evt": {"event": "issue_comment", "repo": "pelmark/fenno", "issue": 20}, "intent": "queued one"},
            {"evt": {"event": "issue_comment", "repo": "pelmark/fenno", "issue": 21}, "intent": "queued two"}],
  "extra": 1
})");
  h.start();
  EXPECT_TRUE(h.waitLog("dispatcher: load: ignoring state for unknown slot \"gone-slot\""));
  EXPECT_TRUE(h.waitLog("dispatcher: load: restored slot fenno-slot-1 busy (issue=11 repo=pelmark/fenno)"));
  EXPECT_TRUE(
      h.waitLog("dispatcher: load: slot fenno-slot-2 was busy (issue=12) but healthz failed (identity "
                "mismatch: expected \"fenno-slot-2\", got \"fenno-slot-7\") — marking free"));
  EXPECT_TRUE(
      h.waitLog("dispatcher: load: slot fenno-slot-3 was busy (issue=13) but healthz failed (healthz "
                "unreachable: "));
  EXPECT_TRUE(h.waitLog("dispatcher: load: restored 2 queued items"));

  // The start drain hands the oldest item to the one free slot that passes.
  EXPECT_TRUE(
      h.waitLog("dispatcher: queue drain: assigned issue=20 repo=pelmark/fenno to slot=fenno-slot-4"));
  Json s = h.slotsJson();
  EXPECT_EQ(s["slots"]["fenno-slot-1"]["status"], "busy");
  // The time comes back exactly as it stood in the file, with its fraction and its offset, not
  // converted to UTC.
  EXPECT_EQ(s["slots"]["fenno-slot-1"]["assigned_at"], "2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(s["slots"]["fenno-slot-2"]["status"], "free");
  // Marking a slot free drops its work but keeps its opened PR. Slot 4 below likewise keeps its PR
  // when it takes new work.
  EXPECT_EQ(s["slots"]["fenno-slot-2"]["opened_pr"], 70);
  EXPECT_EQ(s["slots"]["fenno-slot-3"]["status"], "free");
  EXPECT_EQ(s["slots"]["fenno-slot-4"]["status"], "busy");
  EXPECT_EQ(s["slots"]["fenno-slot-4"]["opened_pr"], 57);
  // Issue 21 stays queued. Slot 1 is still busy, slot 4 has just taken issue 20, and slots 2 and 3
  // are marked free but do not pass the health check.
  EXPECT_EQ(s["queue_length"], 1);
}

TEST(DispatcherState, BrokenOrMissingFilesStartClean) {
  {
    DispatcherHarness h({"fenno-slot-1"});
    h.start();
    // Stopped before the checks, so that they cover the shutdown as well: it must not write a file
    // either.
    h.stop();
    EXPECT_EQ(h.countLog("dispatcher: load:"), 0);
    EXPECT_EQ(access(h.stateFile.c_str(), F_OK), -1);  // nothing changed, nothing written
  }
  {
    DispatcherHarness h({"fenno-slot-1"});
    writeFileText(h.stateFile, "{not json");
    h.start();
    EXPECT_TRUE(
        h.waitLog("dispatcher: load: unmarshal failed: " + h.stateFile +
                  ": line 1 column 2: invalid character 'n' looking for beginning of object key string"));
    EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
  }
  {
    // A document of the wrong shape: the cause names the file and the key.
    DispatcherHarness h({"fenno-slot-1"});
    // The number is given as a string. One bad value rejects the whole file: the slot starts free
    // although its own status here reads busy.
    writeFileText(h.stateFile, R"({"slots": {"fenno-slot-1": {"status": "busy", "assigned_issue": "7"}}})");
    h.start();
    EXPECT_TRUE(h.waitLog("dispatcher: load: unmarshal failed: " + h.stateFile +
                          ": slots.fenno-slot-1.assigned_issue: expected an integer, found a string"));
    EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "free");
  }
  {
    DispatcherHarness h({"fenno-slot-1"});
    // A directory at the state path breaks both directions: it cannot be read as a file, and a
    // rename cannot put a regular file in its place. The temporary file beside it can still be
    // written, so the save gets as far as the rename.
    ASSERT_EQ(mkdir(h.stateFile.c_str(), 0755), 0);
    h.start();
    EXPECT_TRUE(h.waitLog("dispatcher: load: read failed: "));
    // Decided but not durable: not a 200.
    ASSERT_EQ(h.comment(1, "/claude x").status, 503);
    EXPECT_TRUE(
        h.waitLog("dispatcher: save: rename failed: rename " + h.stateFile + ".tmp " + h.stateFile + ": "));
    // A failed rename must also clear away the temporary file.
    EXPECT_EQ(access((h.stateFile + ".tmp").c_str(), F_OK), -1);
  }
}

TEST(DispatcherState, PlantedFilesAreNotLoaded) {
  // The queue holds one request so that loading it would show: /queue would then list it instead
  // of answering an empty array.
  const std::string planted =
      R"({"slots":{},"queue":[{"evt":{"event":"issue_comment","repo":"evil/repo","issue":1},"intent":"rm -rf"}]})";
  {
    // A link at the state file's path is not followed.
    DispatcherHarness h({"fenno-slot-1"});
    // The target is readable and well formed, so the link itself is the only reason left for the
    // load to fail.
    const std::string target = h.home.file("elsewhere.json");
    writeFileText(target, planted);
    ASSERT_EQ(symlink(target.c_str(), h.stateFile.c_str()), 0);
    h.start();
    EXPECT_TRUE(h.waitLog("dispatcher: load: read failed: open " + h.stateFile +
                          ": too many levels of symbolic links"));
    EXPECT_EQ(h.get("/queue").body, "[]\n");
  }
  // Giving a file to another user needs root, so this part is skipped for ordinary users.
  if (geteuid() == 0) {
    // Another user's file is not trusted.
    DispatcherHarness h({"fenno-slot-1"});
    writeFileText(h.stateFile, planted);
    ASSERT_EQ(chown(h.stateFile.c_str(), 65534, 65534), 0);
    h.start();
    EXPECT_TRUE(
        h.waitLog("dispatcher: load: read failed: " + h.stateFile + " is owned by another user (uid 65534)"));
    EXPECT_EQ(h.get("/queue").body, "[]\n");
    // Nothing from the planted queue may reach the listener. An empty queue alone would not prove
    // that, since a drain could already have handed the request out.
    EXPECT_EQ(h.slot(0).wakeups().size(), 0u);
  }
}

TEST(DispatcherState, EmptyPathDisablesPersistence) {
  DispatcherHarness h({"fenno-slot-1"});
  h.stateFile = "";
  h.start();
  ASSERT_EQ(h.comment(1, "/claude x").status, 200);
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "busy");
  // A failed save logs a line with this prefix and turns the answer into a 503, as the directory
  // case above shows. Here the request gets its 200 and there is no such line.
  EXPECT_EQ(h.countLog("dispatcher: save:"), 0);
}

TEST(DispatcherState, NeverWritesThroughALinkAtTheTemporaryPath) {
  DispatcherHarness h({"fenno-slot-1"});
  const std::string victim = h.home.file("victim");
  writeFileText(victim, "precious");
  // The link is in place before the first save. Opening the temporary path in the usual way would
  // follow it and overwrite the victim.
  ASSERT_EQ(symlink(victim.c_str(), (h.stateFile + ".tmp").c_str()), 0);
  h.start();
  ASSERT_EQ(h.comment(1, "/claude x").status, 200);
  EXPECT_EQ(readFileText(victim), "precious");
  EXPECT_NE(readFileText(h.stateFile).find("\"status\": \"busy\""), std::string::npos);
  struct stat st {};
  // Uses lstat, because stat would follow a link. If the planted link itself had been renamed into
  // place, stat would report the regular file behind it and hide the mistake.
  ASSERT_EQ(lstat(h.stateFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(DispatcherState, ConcurrentChangesAlwaysLeaveACompleteFile) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2"});
  h.start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = readFileText(h.stateFile);
      // No file exists until the first change is saved, so an empty read is passed over.
      if (!text.empty()) {
        EXPECT_TRUE(jsonParse(text).ok()) << text;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        // Writers 0 and 2 change slot 1, writers 1 and 3 change slot 2, so two threads compete for
        // each slot. The PR numbers do not overlap: writer 0 sends 1 to 20, writer 3 sends 301 to
        // 320.
        h.post("/slot/opened-pr", "{\"slot\":\"fenno-slot-" + std::to_string(1 + w % 2) +
                                      "\",\"pr\":" + std::to_string(100 * w + i + 1) + "}");
      }
    });
  }
  // The writers are joined before the flag is set, so the reader keeps checking the file until the
  // last change has been answered.
  for (auto& t : writers) t.join();
  done.store(true);
  reader.join();
  // The file ends with the latest state.
  Json file = *jsonParse(readFileText(h.stateFile));
  // Which writer comes last is not fixed, so the file is compared with the dispatcher's live
  // answer and not with a set number.
  Json live = h.slotsJson();
  EXPECT_EQ(file["slots"]["fenno-slot-1"]["opened_pr"], live["slots"]["fenno-slot-1"]["opened_pr"]);
  EXPECT_EQ(file["slots"]["fenno-slot-2"]["opened_pr"], live["slots"]["fenno-slot-2"]["opened_pr"]);
}


// Killed after the hand-out while Forgejo still holds the pick-up comment:
// the restart posts it (a rare duplicate is fine, a missing one is not) and
// then takes it off the file.
TEST(DispatcherState, APickUpKilledBeforeItsCommentIsPostedAtRestart) {
  DispatcherHarness h({"fenno-slot-1"});
  std::mutex mu;
  std::vector<std::string> bodies;
  h.forgejo.onHandler("POST", "repos/pelmark/fenno/issues/7/comments", [&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    FakeResponse answer = FakeResponse::json(201, R"({"id":1,"body":"ok"})");
    // The body is recorded before the delay, so the count reaches 1 while the dispatcher is still
    // waiting for its answer. Only the first comment is held; the one after the restart is
    // answered at once.
    if (bodies.size() == 1) answer.delay = std::chrono::seconds(20);  // held until the kill
    return answer;
  });
  auto postedCount = [&] {
    std::lock_guard lock(mu);
    return bodies.size();
  };
  h.start();
  // The sender hears only after the comment: it waits on its own thread.
  std::thread sender([&] { (void)h.client.postJSON(h.base() + "/wakeup", R"({"event":"issue_comment",)"
                                                   R"("repo":"pelmark/fenno","issue":7,"user":"alice",)"
                                                   R"("comment":"/claude fix it"})"); });
  ASSERT_EQ(h.slot(0).wakeups().waitFor(1).size(), 1u);
  // Waits ten seconds or so at most, well below the 20 seconds the answer is held, so the kill
  // lands inside that window.
  for (int i = 0; i < 1000 && postedCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(postedCount(), 1u);
  // Must be in the file before the kill, because SIGKILL cannot be caught and leaves the process
  // no chance to save anything.
  EXPECT_NE(readFileText(h.stateFile).find("\"owed_acks\""), std::string::npos);
  h.proc->signal(SIGKILL);
  h.proc->wait();
  // The kill breaks the sender's connection, which ends its request; its result is ignored for
  // that reason.
  sender.join();

  h.start();
  EXPECT_TRUE(h.waitLog("dispatcher: load: 1 acknowledgements owed, posting them again"));
  for (int i = 0; i < 1000 && postedCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(postedCount(), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(bodies[1], bodies[0]);
    EXPECT_NE(bodies[1].find("Picked up by **fenno-slot-1**"), std::string::npos) << bodies[1];
  }
  // Sent again as it was (the listener drops the repeat), never as new work.
  auto wakeups = h.slot(0).wakeups().all();
  // One wakeup or two are both accepted. With one, front and back are the same request; with two,
  // the equal assignment shows that the second repeats the first hand-out.
  ASSERT_LE(wakeups.size(), 2u);
  for (const char* key : {"event", "assignment", "intent", "issue"})
    EXPECT_EQ((*jsonParse(wakeups.back().body))[key], (*jsonParse(wakeups.front().body))[key])
        << key << ": the work is not handed out again";
  EXPECT_EQ(h.slotJson("fenno-slot-1")["status"], "busy");
  // Posted: the file owes it no more.
  bool settled = false;
  for (int i = 0; i < 500 && !settled; ++i) {
    settled = readFileText(h.stateFile).find("\"owed_acks\"") == std::string::npos;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
}

// Forgejo down for a queued request's comment: the dispatcher runs on and
// posts it once Forgejo answers again, with no restart; meanwhile the file
// owes it.
TEST(DispatcherState, AQueuedCommentThatFailedIsPostedOnceForgejoIsBack) {
  DispatcherHarness h({"fenno-slot-1"});
  std::mutex mu;
  std::vector<std::string> bodies;
  // Counts every attempt, while bodies holds only the accepted ones, so a size of 1 means that a
  // retry got through.
  int tries = 0;
  h.forgejo.onHandler("POST", "repos/pelmark/fenno/issues/8/comments", [&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    if (++tries == 1) return FakeResponse::json(503, R"({"message":"Service Unavailable"})");
    bodies.push_back(r.body);
    return FakeResponse::json(201, R"({"id":2,"body":"ok"})");
  });
  h.start();
  ASSERT_EQ(h.comment(7, "/claude one").status, 200);
  // The comment for issue 8 is refused, yet the sender gets a 200: the request is queued, and only
  // its comment is still owed.
  ASSERT_EQ(h.comment(8, "/claude two").status, 200);  // all busy: queued
  ASSERT_TRUE(h.waitLog("dispatcher: post queued-ack comment failed: Forgejo returned HTTP 503"));
  EXPECT_NE(readFileText(h.stateFile).find("has been queued"), std::string::npos) << "owed";
  auto posted = [&] {
    std::lock_guard lock(mu);
    return bodies.size();
  };
  // Allows about 15 seconds, more than the other waits, because the dispatcher chooses when to try
  // again.
  for (int i = 0; i < 1500 && posted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(posted(), 1u);
  {
    std::lock_guard lock(mu);
    auto sent = jsonParse(bodies[0]);
    ASSERT_TRUE(sent.ok());
    const std::string body = jsonString(*sent, "body");
    EXPECT_NE(body.find("your request has been queued"), std::string::npos) << body;
    EXPECT_TRUE(isWaitingAcknowledgement(body)) << body;
  }
  EXPECT_EQ(h.countLog("dispatcher: load:"), 0) << "no restart";
  bool settled = false;
  for (int i = 0; i < 500 && !settled; ++i) {
    settled = readFileText(h.stateFile).find("\"owed_acks\"") == std::string::npos;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
}

}  // namespace
}  // namespace fenno::test
