/*
 * Runs the dispatcher status command and checks its exit code, its output and its error text. Most
 * tests point it at a fake HTTP server that gives fixed answers for /slots and /queue. The table
 * test and the JSON test use the same two answers, so together they show what each format
 * shortens, fills in or leaves out. The failure test swaps in bad answers one after another and
 * finally stops the server. The last test asks a real dispatcher, so that the command is also held
 * against what a dispatcher truly sends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "blackbox/dispatcher/harness.h"
#include "support/fake_http_server.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

// Longer than the table's INTENT column, so it is cut there but must appear whole in the JSON
// output. The accented letters lie beyond the cut.
const std::string longIntent =
    "fix the build on ARM and then look at the flaky test in the listener, it fails once a day \u00e9t\u00e9";

// What a dispatcher with one busy slot, one free slot, one lost slot and
// two queued requests answers.
const char* const slotsBody = R"({
  "queue_length": 2,
  "slots": {
    "fenno-slot-1": {"Config": {"Name": "fenno-slot-1", "URL": "http://127.0.0.1:19999"}, "status": "busy",
                     "assigned_issue": 12, "assigned_repo": "pelmark/fenno",
                     "assigned_at": "2026-12-15T10:04:05.25+01:00", "assignment": 1765789445250},
    "fenno-slot-2": {"Config": {"Name": "fenno-slot-2", "URL": "http://127.0.0.1:20000"}, "status": "free",
                     "assigned_at": "0001-01-01T00:00:00Z", "opened_pr": 31},
    "fenno-slot-3": {"Config": {"Name": "fenno-slot-3", "URL": "http://127.0.0.1:20001"}, "status": "lost",
                     "assigned_at": "2026-12-15T09:00:00Z",
                     "lost": {"at": "2026-12-15T11:30:00+01:00", "issue": 9, "repo": "pelmark/fenno",
                              "assignment": 1765789000000}}
  }
}
)";

// Two requests of different kinds: the first has an issue, a title and a user, the second comes
// from a Matrix room and lacks all three. The second shows what the command puts in place of
// missing keys.
std::string queueBody() {
  Json q = Json::array({Json{{"evt",
                              {{"event", "issue_comment"},
                               {"repo", "pelmark/fenno"},
                               {"issue", 14},
                               {"title", "Größe"},
                               {"user", "alice"},
                               {"comment", "/claude " + longIntent}}},
                             {"intent", longIntent}},
                        Json{{"evt",
                              {{"event", "matrix_message"},
                               {"repo", ""},
                               {"matrix_room_id", "!room:chat.test"},
                               {"matrix_source", true}}},
                             {"intent", "say hi"}}});
  return jsonEncode(q) + "\n";
}

// GoogleTest builds a new fixture for each test, so the fake server's answers and its record of
// requests do not carry over from one test to the next.
class DispatcherStatus : public ::testing::Test {
 protected:
  RunResult status(std::vector<std::string> extra = {}) {
    // The address is given with a slash at its end. The command must not double it: the table test
    // expects the path /slots, not //slots.
    std::vector<std::string> args = {"dispatcher", "status", "--dispatcher", peer.url() + "/"};
    args.insert(args.end(), extra.begin(), extra.end());
    return fenno.run(args);
  }
  FakeHttpServer peer;
  FennoRunner fenno;
};

TEST_F(DispatcherStatus, TableOfSlotsThenQueue) {
  peer.on("GET", "/slots", FakeResponse::json(200, slotsBody));
  peer.on("GET", "/queue", FakeResponse::json(200, queueBody()));
  auto r = status();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A dash stands for a missing value, the zero time included. Times lose their fraction and
  // offset but keep their own clock: 10:04:05.25+01:00 is shown as 10:04:05. The lost slot's row
  // is filled from its "lost" object, so SINCE is 11:30:00 and not the 09:00:00 of assigned_at. A
  // request without a repo shows its Matrix room in that column. The long intent is cut to 57
  // characters plus three dots, 60 in all.
  EXPECT_EQ(
      r.out,
      "SLOT             STATUS   REPO                     ISSUE  ASSIGNMENT    SINCE               OPENED_PR INTENT\n" +
          std::string(114, '-') +
          "\n"
          "fenno-slot-1     busy     pelmark/fenno            12     1765789445250 2026-12-15 10:04:05 -\n"
          "fenno-slot-2     free     -                        -      -             -                   31\n"
          "fenno-slot-3     lost     pelmark/fenno            9      1765789000000 2026-12-15 11:30:00 -\n"
          "queued 1         queued   pelmark/fenno            14     -             -                   -         "
          "fix the build on ARM and then look at the flaky test in t...\n"
          "queued 2         queued   !room:chat.test          -      -             -                   -         "
          "say hi\n");
  std::vector<std::string> paths;
  for (const auto& req : peer.requests()) paths.push_back(req.method + " " + req.path);
  // Slots are read first, then the queue, once each. The failure cases rely on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /slots", "GET /queue"}));
}

TEST_F(DispatcherStatus, JsonHoldsWholeValues) {
  peer.on("GET", "/slots", FakeResponse::json(200, slotsBody));
  peer.on("GET", "/queue", FakeResponse::json(200, queueBody()));
  auto r = status({"--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = jsonParse(r.out);
  ASSERT_TRUE(out.ok()) << r.out;
  // Encoding the parsed output again must give the same bytes, which pins the indentation and the
  // single newline at the end.
  EXPECT_EQ(jsonEncodeIndent(*out) + "\n", r.out);
  // Each slot has the same keys whatever its state: a missing number becomes 0, a missing text
  // becomes empty, and the zero time and an absent "lost" become null. Unlike the table, the lost
  // slot keeps its own assigned_at, and the details of the lost work stay under "lost".
  EXPECT_EQ((*out)["slots"], Json::array({Json{{"name", "fenno-slot-1"},
                                               {"url", "http://127.0.0.1:19999"},
                                               {"status", "busy"},
                                               {"assigned_repo", "pelmark/fenno"},
                                               {"assigned_issue", 12},
                                               {"assigned_at", "2026-12-15T10:04:05.25+01:00"},
                                               {"opened_pr", 0},
                                               {"assignment", 1765789445250},
                                               {"lost", nullptr}},
                                          Json{{"name", "fenno-slot-2"},
                                               {"url", "http://127.0.0.1:20000"},
                                               {"status", "free"},
                                               {"assigned_repo", ""},
                                               {"assigned_issue", 0},
                                               {"assigned_at", nullptr},
                                               {"opened_pr", 31},
                                               {"assignment", 0},
                                               {"lost", nullptr}},
                                          Json{{"name", "fenno-slot-3"},
                                               {"url", "http://127.0.0.1:20001"},
                                               {"status", "lost"},
                                               {"assigned_repo", ""},
                                               {"assigned_issue", 0},
                                               {"assigned_at", "2026-12-15T09:00:00Z"},
                                               {"opened_pr", 0},
                                               {"assignment", 0},
                                               {"lost", {{"repo", "pelmark/fenno"},
                                                         {"issue", 9},
                                                         {"assignment", 1765789000000},
                                                         {"at", "2026-12-15T11:30:00+01:00"}}}}}));
  // The intent is whole here. The event, the comment and matrix_source are not passed on.
  EXPECT_EQ((*out)["queue"], Json::array({Json{{"repo", "pelmark/fenno"},
                                               {"issue", 14},
                                               {"intent", longIntent},
                                               {"title", "Größe"},
                                               {"user", "alice"},
                                               {"matrix_room_id", ""}},
                                          Json{{"repo", ""},
                                               {"issue", 0},
                                               {"intent", "say hi"},
                                               {"title", ""},
                                               {"user", ""},
                                               {"matrix_room_id", "!room:chat.test"}}}));
}

TEST_F(DispatcherStatus, Failures) {
  struct Case {
    std::string slots;
    int slotsStatus;
    std::string queue;
    std::string message;
  };
  // The first three cases fail on the slots, with a queue that would be fine. The last has valid
  // slots, so that the command gets as far as the bad queue. A wrong type inside the document is
  // reported with its path, here slots.s.status.
  const std::vector<Case> cases = {
      {"nope\n", 500, "[]", "reading slots: dispatcher returned HTTP 500: nope"},
      {"[]", 200, "[]", "reading /slots: expected an object, found an array"},
      {R"({"slots":{"s":{"status":3}}})", 200, "[]",
       "reading /slots: slots.s.status: expected a string, found the number 3"},
      {R"({"slots":{}})", 200, R"({"x":1})", "reading /queue: expected an array, found an object"},
  };
  for (const auto& c : cases) {
    peer.on("GET", "/slots", FakeResponse::json(c.slotsStatus, c.slots));
    peer.on("GET", "/queue", FakeResponse::json(200, c.queue));
    auto r = status();
    EXPECT_EQ(r.exitCode, 1);
    // This holds for the bad queue too, where the slots were read without trouble: nothing is
    // printed until both answers are in.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
  }
  peer.stop();
  auto r = status();
  EXPECT_EQ(r.exitCode, 1);
  // Only the start of the message is compared, since the cause after the URL comes from the failed
  // connection.
  EXPECT_NE(r.err.find("Error: reading slots: Get \"" + peer.url() + "/slots\""), std::string::npos) << r.err;
}

// Against a real dispatcher: two free slots and an empty queue.
TEST(DispatcherStatusLive, ReadsARunningDispatcher) {
  test::DispatcherHarness h;
  h.start();
  auto r = h.runner.run({"dispatcher", "status", "--dispatcher", h.base(), "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = jsonParse(r.out);
  ASSERT_TRUE(out.ok()) << r.out;
  ASSERT_EQ((*out)["slots"].size(), 2u);
  EXPECT_EQ((*out)["slots"][0]["name"], "fenno-slot-1");
  EXPECT_EQ((*out)["slots"][0]["status"], "free");
  // A slot that has never had work carries the zero time, which the command turns into null.
  EXPECT_TRUE((*out)["slots"][0]["assigned_at"].is_null());
  // An empty queue must come out as an empty array, not as null.
  EXPECT_EQ((*out)["queue"], Json::array());
}

}  // namespace
}  // namespace fenno::test
