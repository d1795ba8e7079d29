/*
 * Runs the matrix-send and matrix-read commands as processes against a fake homeserver, then
 * checks exit code, output and the requests and events the server recorded. The fixture's run adds
 * the server address to each command line, and RunOptions carries environment, working directory
 * and stdin in that order. Events reach a room either by sending or by planting them with addEvent
 * and addText, which gives the read tests fixed senders and times. Recorded requests pile up
 * within a test, so loops look at the last one or compare with an earlier count. After failWith
 * the server gives the set answer until another is set.
 */
#include <gtest/gtest.h>

#include "base/json.h"

#include <regex>
#include <string>
#include <vector>

#include "support/fake_matrix.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace fenno::test {
namespace {

// The room ID's exclamation mark is escaped as %21 while the colon stays as it is. What follows
// the last slash is the transaction ID, which differs from send to send.
constexpr const char* sendPathPrefix = "/_matrix/client/v3/rooms/%21abc:chat.test/send/m.room.message/";

// Demands exit code 1, an empty stdout, and a stderr whose last line ends with the message. The
// search finds the "Error: " line; the comparison then makes sure nothing, such as a usage text,
// follows it.
void msExpectFailure(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: " + message + "\n"), std::string::npos) << r.err;
  // The size test comes first because the start position, size minus message length minus 1, would
  // wrap around for a shorter stderr.
  EXPECT_TRUE(r.err.size() > message.size() &&
              r.err.compare(r.err.size() - message.size() - 1, std::string::npos, message + "\n") == 0)
      << r.err;
}

// Three accounts with a token each let a test tell from the bearer header which source a token
// came from. MATRIX_TOKEN is set for all runs; a test that needs another source overrides it with
// an empty value, which counts as not set.
class MatrixSendRead : public ::testing::Test {
 protected:
  void SetUp() override {
    matrix.addToken("tok-env", "@env:chat.test");
    matrix.addToken("tok-slot", "@slot:chat.test");
    matrix.addToken("tok-bot", "@bot:chat.test");
    fenno.setEnv("MATRIX_TOKEN", "tok-env");
  }
  // Takes the arguments by value, since it appends the server address to its own copy.
  RunResult run(std::vector<std::string> args, const RunOptions& opts = {}) {
    args.push_back("--homeserver");
    args.push_back(matrix.url() + "//");  // trailing slashes are dropped
    return fenno.run(args, opts);
  }

  FakeMatrix matrix;
  FennoRunner fenno;
};

TEST_F(MatrixSendRead, SendPutsOneTextMessage) {
  RunResult r = run({"matrix-send", "!abc:chat.test", "--body", "Hello <world> & \"you\""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto stored = matrix.events("!abc:chat.test");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(r.out, stored[0].eventID + "\n");
  EXPECT_EQ(r.err, "");

  auto reqs = matrix.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // must hold before the prefix is cut off below.
  ASSERT_EQ(reqs[0].rawPath.rfind(sendPathPrefix, 0), 0u) << reqs[0].rawPath;
  // The whole rest of the path must be 19 digits; an extra path segment would fail the match.
  EXPECT_TRUE(
      std::regex_match(reqs[0].rawPath.substr(std::string(sendPathPrefix).size()), std::regex("[0-9]{19}")))
      << reqs[0].rawPath;
  EXPECT_EQ(reqs[0].rawQuery, "");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-env");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Angle brackets and the ampersand go out as JSON escapes, and body comes before msgtype.
  EXPECT_EQ(reqs[0].body, R"({"body":"Hello \u003cworld\u003e \u0026 \"you\"","msgtype":"m.text"})");
}

// The room endpoints take room IDs only: an alias is looked up in the
// room directory first, escaped as one path segment.
TEST_F(MatrixSendRead, AliasIsResolvedFirstAndStdinKeepsItsLineBreak) {
  matrix.addAlias("#team/ops:chat.test", "!ops:chat.test");
  RunResult r =
      run({"matrix-send", "#team/ops:chat.test", "--stdin"}, RunOptions{{}, "", "line one\nline two\n"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto reqs = matrix.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The slash inside the alias must become %2F, or the server would see two path segments. The #
  // becomes %23, as it would otherwise start a fragment.
  EXPECT_EQ(reqs[0].rawPath, "/_matrix/client/v3/directory/room/%23team%2Fops:chat.test");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-env");
  EXPECT_EQ(reqs[1].rawPath.rfind("/_matrix/client/v3/rooms/%21ops:chat.test/send/m.room.message/", 0), 0u)
      << reqs[1].rawPath;
  // Both line breaks are kept, including the one at the end of the input.
  EXPECT_EQ(reqs[1].body, R"({"body":"line one\nline two\n","msgtype":"m.text"})");
  ASSERT_EQ(matrix.events("!ops:chat.test").size(), 1u);
  EXPECT_EQ(r.out, matrix.events("!ops:chat.test")[0].eventID + "\n");

  matrix.addText("!ops:chat.test", "@alice:chat.test", "hi");
  r = run({"matrix-read", "#team/ops:chat.test"}, RunOptions{{{"TZ", "UTC"}}, "", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The test sets no times for these events, so only the text after the time prefix is looked for.
  EXPECT_NE(r.out.find("@alice:chat.test: hi\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("@env:chat.test: line one\n"), std::string::npos) << r.out;
}

// An unknown alias gets a message of its own, while another failure of the lookup is reported with
// the status and the server's reply.
TEST_F(MatrixSendRead, AliasFailures) {
  msExpectFailure(run({"matrix-send", "#nowhere:chat.test", "--body", "x"}),
                  "room alias \"#nowhere:chat.test\" not found");
  msExpectFailure(run({"matrix-read", "#nowhere:chat.test"}), "room alias \"#nowhere:chat.test\" not found");
  // One lookup for each of the two commands.
  EXPECT_EQ(matrix.requests().size(), 2u);  // nothing sent or read after the lookup

  matrix.failWith(500, R"({"errcode":"M_UNKNOWN"})");
  msExpectFailure(run({"matrix-read", "#ops:chat.test"}),
                  "resolving room alias \"#ops:chat.test\": Matrix returned HTTP 500: {\"errcode\":\"M_UNKNOWN\"}");
}

// A Matrix server treats a repeated transaction ID from the same client as a retry and stores no
// second event. Runs in quick succession with equal text must therefore still get different IDs,
// or messages would be lost.
TEST_F(MatrixSendRead, QuickSendsNeverShareATransactionID) {
  for (int i = 0; i < 3; ++i) {
    RunResult r = run({"matrix-send", "!abc:chat.test", "--body", "same text"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  auto reqs = matrix.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].rawPath, reqs[1].rawPath);
  EXPECT_NE(reqs[1].rawPath, reqs[2].rawPath);
  // Neighbours being different does not rule out that the first and third are equal, so that pair
  // is compared as well.
  EXPECT_NE(reqs[0].rawPath, reqs[2].rawPath);
  EXPECT_EQ(matrix.events("!abc:chat.test").size(), 3u);
}

// Shows the order of token sources by taking away the winner each time: MATRIX_TOKEN, then the
// credentials entry of the slot the command runs in, then MATRIX_BOT_TOKEN.
TEST_F(MatrixSendRead, TokenComesFromEnvironmentSlotOrLegacyVariable) {
  TempDir work;
  // One level below the slot directory, so the slot has to be recognised from a parent in the
  // path.
  std::string slotDir = work.path() + "/fenno-slot-4/src";
  // Writing a file makes the directory exist, so that a command can be started in it.
  work.write("fenno-slot-4/src/.keep", "");
  fenno.home().write(".config/fenno/credentials.json", R"({"fenno-slot-4": {"matrix_token": "tok-slot"}})");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool inSlot;
    std::string bearer;
  } cases[] = {
      {"environment first", {{"MATRIX_TOKEN", "tok-env"}, {"MATRIX_BOT_TOKEN", "tok-bot"}}, true, "tok-env"},
      {"then the slot's entry", {{"MATRIX_TOKEN", ""}, {"MATRIX_BOT_TOKEN", "tok-bot"}}, true, "tok-slot"},
      {"then the legacy variable", {{"MATRIX_TOKEN", ""}, {"MATRIX_BOT_TOKEN", "tok-bot"}}, false, "tok-bot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = matrix.requests().size();
    RunResult r = run({"matrix-send", "!abc:chat.test", "--body", "hi"},
                      RunOptions{c.env, c.inSlot ? slotDir : work.path(), ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto reqs = matrix.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().header("authorization"), "Bearer " + c.bearer);
  }
}

// The first four cases fail before any request. The third lacks both body and token and must
// report the body, which fixes the order of the two checks; the fourth has a body and so gets as
// far as the token.
TEST_F(MatrixSendRead, SendFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinData;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {"body and stdin", {"--body", "x", "--stdin"}, "", {}, "--body and --stdin are mutually exclusive"},
      {"empty stdin", {"--stdin"}, "", {}, "message body is empty; use --body or --stdin"},
      {"no body at all, before any token lookup",
       {},
       "",
       {{"MATRIX_TOKEN", ""}},
       "message body is empty; use --body or --stdin"},
      {"no token",
       {"--body", "x"},
       "",
       {{"MATRIX_TOKEN", ""}},
       "no Matrix token found; set MATRIX_TOKEN, run 'fenno matrix provision --save', or set "
       "MATRIX_BOT_TOKEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"matrix-send", "!abc:chat.test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    msExpectFailure(run(args, RunOptions{c.env, "", c.stdinData}), c.message);
  }
  // Checked before failWith is used, as the runs after it do reach the server.
  EXPECT_TRUE(matrix.requests().empty());

  // The blanks and line break around the reply are there to be trimmed; the expected message has
  // none.
  matrix.failWith(403, "  {\"errcode\":\"M_FORBIDDEN\",\"error\":\"not in room\"}\n");
  msExpectFailure(run({"matrix-send", "!abc:chat.test", "--body", "x"}),
                  "Matrix returned HTTP 403: {\"errcode\":\"M_FORBIDDEN\",\"error\":\"not in room\"}");
  // A success status is not enough: the reply must also parse as JSON, since the event ID is read
  // from it.
  matrix.failWith(200, "<html>");
  msExpectFailure(run({"matrix-send", "!abc:chat.test", "--body", "x"}),
                  "parsing response: line 1 column 1: invalid character '<' looking for beginning of value");
}

// Covers which events are printed. Text, notice and emote look alike, a missing body prints as an
// empty line, and a message without msgtype still counts. Left out are the membership event, the
// reaction although it has a body, and the message whose body is a number.
TEST_F(MatrixSendRead, ReadPrintsMessagesOldestFirstInLocalTime) {
  const int64_t t0 = 1700000000000;  // 2023-11-14 22:13:20 UTC
  matrix.addEvent("!abc:chat.test",
                  {"", "@alice:chat.test", "m.room.message", t0, R"({"msgtype":"m.text","body":"first"})"});
  matrix.addEvent("!abc:chat.test",
                  {"", "@bob:chat.test", "m.room.member", t0 + 1000, R"({"membership":"join"})"});
  matrix.addEvent("!abc:chat.test", {"", "@bob:chat.test", "m.room.message", t0 + 61000,
                                     R"({"msgtype":"m.notice","body":"a notice"})"});
  matrix.addEvent("!abc:chat.test", {"", "@bob:chat.test", "m.room.message", t0 + 62000,
                                     R"({"msgtype":"m.emote","body":"waves"})"});
  matrix.addEvent("!abc:chat.test",
                  {"", "@carol:chat.test", "m.room.message", t0 + 3600000, R"({"msgtype":"m.text"})"});
  matrix.addEvent("!abc:chat.test",
                  {"", "@carol:chat.test", "m.room.message", t0 + 3601000, R"({"body":7})"});
  matrix.addEvent("!abc:chat.test",
                  {"", "@dave:chat.test", "m.reaction", t0 + 3602000, R"({"body":"not a message"})"});
  matrix.addEvent("!abc:chat.test",
                  {"", "@alice:chat.test", "m.room.message", t0 + 3603000, R"({"body":"multi\nline"})"});

  // A zone 5:30 east of UTC, written the POSIX way (no time zone files needed).
  RunResult r = run({"matrix-read", "!abc:chat.test"}, RunOptions{{{"TZ", "IST-5:30"}}, "", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The start, 22:13:20 UTC, plus 5:30 gives 03:43:20 on the next day; 61000 ms later is 03:44:21.
  // A line break inside a body is printed as it is, without a new prefix.
  EXPECT_EQ(r.out,
            "[03:43:20] @alice:chat.test: first\n"
            "[03:44:21] @bob:chat.test: a notice\n"
            "[03:44:22] @bob:chat.test: waves\n"
            "[04:43:20] @carol:chat.test: \n"
            "[04:43:23] @alice:chat.test: multi\nline\n");
  auto reqs = matrix.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // With dir=b a Matrix server answers newest first, so the page has to be turned round to print
  // the oldest first.
  EXPECT_EQ(reqs[0].target, "/_matrix/client/v3/rooms/%21abc:chat.test/messages?dir=b&limit=50");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-env");
}

TEST_F(MatrixSendRead, ReadAsJsonKeepsWholeMessages) {
  // The last three digits are milliseconds, which must come back in the time field as .123.
  const int64_t t0 = 1700000000123;
  // Long, with accents, Japanese, an emoji, a line break and a tag, so that shortening or damage
  // to the text would show in the comparison.
  const std::string long_body = std::string(300, 'x') + " \u00e9t\u00e9 \u65e5\u672c \U0001F680\n<b>";
  matrix.addEvent("!abc:chat.test", {"$e1", "@alice:chat.test", "m.room.message", t0,
                                     jsonEncode(Json{{"msgtype", "m.text"}, {"body", long_body}})});
  matrix.addEvent("!abc:chat.test",
                  {"$e2", "@bob:chat.test", "m.room.member", t0 + 1000, R"({"membership":"join"})"});
  matrix.addEvent("!abc:chat.test", {"$e3", "@bob:chat.test", "m.room.message", t0 + 61000,
                                     R"({"msgtype":"m.notice","body":"a notice"})"});
  // The zone is set to show that JSON times ignore it: they stay in UTC, unlike those of the text
  // format.
  RunResult r =
      run({"matrix-read", "!abc:chat.test", "--format", "json"}, RunOptions{{{"TZ", "IST-5:30"}}, "", ""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = jsonParse(r.out);
  ASSERT_TRUE(out.ok()) << r.out;
  // Encoding the parsed output again must give the same bytes, which fixes the indentation and the
  // single line break at the end.
  EXPECT_EQ(jsonEncodeIndent(*out) + "\n", r.out);
  EXPECT_EQ(*out, Json::array({Json{{"event_id", "$e1"},
                                    {"sender", "@alice:chat.test"},
                                    {"origin_server_ts", t0},
                                    {"time", "2023-11-14T22:13:20.123Z"},
                                    {"msgtype", "m.text"},
                                    {"body", long_body}},
                               Json{{"event_id", "$e3"},
                                    {"sender", "@bob:chat.test"},
                                    {"origin_server_ts", t0 + 61000},
                                    {"time", "2023-11-14T22:14:21.123Z"},
                                    {"msgtype", "m.notice"},
                                    {"body", "a notice"}}}));
  r = run({"matrix-read", "!empty:chat.test", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // An empty room still yields a valid JSON document, where the text format prints nothing.
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(MatrixSendRead, ReadLimitsEmptyRoomsAndFailures) {
  // The limit is passed on as typed, zero and negative numbers included, and replaces the default
  // of 50.
  for (const char* limit : {"0", "-3", "100"}) {
    RunResult r = run({"matrix-read", "!empty:chat.test", "--limit", limit});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(matrix.requests().back().target,
              std::string("/_matrix/client/v3/rooms/%21empty:chat.test/messages?dir=b&limit=") + limit);
  }

  std::size_t before = matrix.requests().size();
  msExpectFailure(run({"matrix-read", "!abc:chat.test"}, RunOptions{{{"MATRIX_TOKEN", ""}}, "", ""}),
                  "no Matrix token found; set MATRIX_TOKEN, run 'fenno matrix provision --save', or set "
                  "MATRIX_BOT_TOKEN");
  // The missing token is noticed before any request is made.
  EXPECT_EQ(matrix.requests().size(), before);

  matrix.failWith(403, "\n{\"errcode\":\"M_FORBIDDEN\"}  ");
  msExpectFailure(run({"matrix-read", "!abc:chat.test"}),
                  "Matrix returned HTTP 403: {\"errcode\":\"M_FORBIDDEN\"}");
  // The chunk is an object where a list of events is expected. Only the start of the message is
  // compared.
  matrix.failWith(200, "{\"chunk\": {}}");
  RunResult bad = run({"matrix-read", "!abc:chat.test"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("Error: parsing response: "), std::string::npos) << bad.err;
}

// Only positional arguments are counted: the values of --body and of the --homeserver flag added
// by run do not add to the number.
TEST_F(MatrixSendRead, ExactlyOneRoomArgument) {
  msExpectFailure(run({"matrix-send", "--body", "x"}), "accepts 1 arg(s), received 0");
  msExpectFailure(run({"matrix-read", "!a:x", "!b:x"}), "accepts 1 arg(s), received 2");
  EXPECT_TRUE(matrix.requests().empty());
}

}  // namespace
}  // namespace fenno::test
