// The bytes the dispatcher sends to slots: the agent sees them as they are.
#include <gtest/gtest.h>

#include <optional>

#include "dispatcher/messages.h"

namespace fenno {
namespace {

// Returns a fresh event on each call, so a test can change its copy without touching the others.
// The Comment text never shows up in the expected messages: the intent is a separate argument of
// the encoder.
wakeupEvent dispatchTestCommentEvent() {
  wakeupEvent e;
  e.Event = "issue_comment";
  e.Repo = "pelmark/fenno";
  e.Issue = 12;
  e.Title = "Build <broken> & \"red\"";
  e.User = "alice";
  e.Comment = "/claude fix it";
  return e;
}

TEST(DispatchMessage, IssueCommentWithoutToken) {
  // The whole message is compared, so member order counts as well as content. An empty slot token
  // leaves out forgejo_token, and the "bot" token is dropped because the event names no Matrix
  // room.
  EXPECT_EQ(
      encodeDispatchMessage("http://192.0.2.2:18081", "fix the build", "", "bot", dispatchTestCommentEvent()),
      R"({"dispatcher_url":"http://192.0.2.2:18081","event":"dispatch","intent":"fix the build","issue":12,)"
      R"("repo":"pelmark/fenno","title":"Build \u003cbroken\u003e \u0026 \"red\"","user":"alice"})");
}

// The room id is what makes this a Matrix message: matrix_source comes out true although the event
// never sets it. Issue 0 and the empty repo are still written, unlike empty tokens. The intent
// holds a real U+2028 character, while the raw string expects the six characters of its escape.
TEST(DispatchMessage, SlotTokenAndMatrixMembers) {
  wakeupEvent e;
  e.Event = "matrix_message";
  e.Title = "Matrix message from @bob:example.org";
  e.User = "@bob:example.org";
  e.MatrixRoomID = "!room:example.org";
  EXPECT_EQ(
      encodeDispatchMessage("http://h:1", "line\u2028sep", "tok", "bot-tok", e),
      R"({"dispatcher_url":"http://h:1","event":"dispatch","forgejo_token":"tok","intent":"line\u2028sep",)"
      R"("issue":0,"matrix_bot_token":"bot-tok","matrix_room_id":"!room:example.org","matrix_source":true,)"
      R"("repo":"","title":"Matrix message from @bob:example.org","user":"@bob:example.org"})");
  // Without a bot token the room still marks the message as from Matrix.
  EXPECT_EQ(encodeDispatchMessage("http://h:1", "x", "", "", e),
            R"({"dispatcher_url":"http://h:1","event":"dispatch","intent":"x","issue":0,)"
            R"("matrix_room_id":"!room:example.org","matrix_source":true,"repo":"",)"
            R"("title":"Matrix message from @bob:example.org","user":"@bob:example.org"})");
  // matrix_source alone (no room) does not make it a Matrix message.
  wakeupEvent plain = dispatchTestCommentEvent();
  plain.MatrixSource = true;
  // A bot token is passed on purpose, so the search would also catch a stray matrix_bot_token.
  // Nothing else in this event contains the word "matrix".
  EXPECT_EQ(encodeDispatchMessage("u", "i", "", "bot", plain).find("matrix"), std::string::npos);
}

// Both members are optional and sit at their sorted places: assignment comes first, request
// between repo and title. The earlier calls pass no assignment and set no request, and their
// expected bytes have neither.
TEST(DispatchMessage, RequestAndAssignmentInKeyOrder) {
  wakeupEvent e = dispatchTestCommentEvent();
  e.Request = "4711";
  EXPECT_EQ(
      encodeDispatchMessage("u", "fix", "", "", e, 17),
      R"({"assignment":17,"dispatcher_url":"u","event":"dispatch","intent":"fix","issue":12,)"
      R"("repo":"pelmark/fenno","request":"4711","title":"Build \u003cbroken\u003e \u0026 \"red\"","user":"alice"})");
  EXPECT_EQ(encodeStopMessage("o/r", 3, "99", 17),
            R"({"assignment":17,"event":"stop","issue":3,"repo":"o/r","request":"99"})");
}

// With no request or assignment given, both members are left out. Issue and repo stay even when
// zero or empty, so those two keys are present in either message.
TEST(StopMessage, Layout) {
  EXPECT_EQ(encodeStopMessage("pelmark/fenno", 42), R"({"event":"stop","issue":42,"repo":"pelmark/fenno"})");
  EXPECT_EQ(encodeStopMessage("", 0), R"({"event":"stop","issue":0,"repo":""})");
}

}  // namespace
}  // namespace fenno

namespace fenno {
namespace {

TEST(AckMarker, OwnAcknowledgementsAreKnownOnTheWayIn) {
  // The text itself contains "/claude stop", as an acknowledgement does when it repeats an intent.
  // Only the marker tells such a comment from a command.
  const std::string ack =
      withAckMarker("Picked up by **fenno-slot-1** — I'll get started on: explain /claude stop");
  EXPECT_TRUE(ack.ends_with("\n\n<!-- fenno:ack -->"));
  std::string quoted = "> " + ack;
  // Puts "> " before each further line, as a quote reply does. The search resumes at + 3, just
  // past the inserted "\n> "; starting again at the same place would find the same newline
  // forever.
  for (std::size_t at = quoted.find('\n'); at != std::string::npos; at = quoted.find('\n', at + 3))
    quoted.replace(at, 1, "\n> ");
  // The marker counts only as the last line, alone on it and spelled exactly; blanks and line ends
  // after it are ignored. In the quoted row the last line is "> <!-- fenno:ack -->", so it belongs
  // to the person who replied.
  const struct {
    std::string comment;
    bool own;
  } cases[] = {
      {ack, true},
      {ack + "\n", true},
      {ack + "  \r\n", true},                                // Forgejo may store CRLF and trailing blanks
      {std::string(ackMarker), true},                        // nothing but the marker
      {"/claude document the /claude stop command", false},  // an agent's own request
      {quoted + "\n\n/claude go on", false},                 // quoted in a reply: the person's comment
      {quoted, false},
      {ack + "\n/claude stop", false},  // more text after it
      {"see <!-- fenno:ack --> /claude go", false},
      {"text<!-- fenno:ack -->", false},  // not a line of its own
      {"<!-- fenno:ack  -->", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnAcknowledgement(c.comment), c.own) << c.comment;
  // One for a request left waiting says so: a dispatcher without its state
  // file tells from Forgejo what still waits.
  const std::string waiting = withAckMarker("All slots are currently busy", true);
  EXPECT_TRUE(waiting.ends_with("\n\n<!-- fenno:ack queued -->"));
  EXPECT_TRUE(isOwnAcknowledgement(waiting));
  // The queued marker passes both checks, the plain one only isOwnAcknowledgement. Were the plain
  // one taken for waiting too, a request already picked up would look as if it still waited.
  EXPECT_TRUE(isWaitingAcknowledgement(waiting));
  EXPECT_FALSE(isWaitingAcknowledgement(ack));
}

// The decision rides on a line before the marker, so that older versions
// still know the comment for one of ours.
TEST(AckMarker, NamesItsDecision) {
  // The quarter second is there to be lost: the marker carries whole seconds, so 1798934400.25 is
  // written as 2027-01-03T00:00:00Z and read back as 1798934400.
  const Time decided = Time::fromUnix(1798934400, 250000000);
  const std::string ack = withAckMarker("Stopping work on this issue.", false, decided);
  EXPECT_EQ(ack, "Stopping work on this issue.\n\n<!-- fenno:decided 2027-01-03T00:00:00Z -->\n<!-- fenno:ack -->");
  const std::string named = withAckMarker("Picked up", false, decided, 4711);
  EXPECT_EQ(named, "Picked up\n\n<!-- fenno:decided 2027-01-03T00:00:00Z for 4711 -->\n<!-- fenno:ack -->");
  const std::string waiting = withAckMarker("All slots are currently busy", true, decided);
  // A decision line that does not parse in full is treated as ordinary text: there is no decision,
  // and withoutAckMarker removes just the last line. "for 12a" therefore yields neither a time nor
  // request 12, and its line stays in the text. A valid line is removed together with the marker
  // and the blank line before it.
  const struct {
    std::string comment;
    std::optional<int64_t> decided;
    int64_t request;
    std::string text;
  } cases[] = {
      {ack, 1798934400, 0, "Stopping work on this issue."},
      {ack + "\r\n", 1798934400, 0, "Stopping work on this issue."},
      {named, 1798934400, 4711, "Picked up"},
      {withAckMarker("Queued", true, decided, 0, "00ff00ff00ff00ff"), 1798934400, 0, "Queued"},
      {"x\n\n<!-- fenno:decided 2027-01-03T00:00:00Z like 00ff -->\n<!-- fenno:ack -->", std::nullopt, 0,
       "x\n\n<!-- fenno:decided 2027-01-03T00:00:00Z like 00ff -->"},
      {waiting, 1798934400, 0, "All slots are currently busy"},
      {withAckMarker("Old style."), std::nullopt, 0, "Old style."},
      {"<!-- fenno:decided 2027-01-03T00:00:00Z -->\n<!-- fenno:ack -->", 1798934400, 0, ""},
      {"x\n\n<!-- fenno:decided soon -->\n<!-- fenno:ack -->", std::nullopt, 0, "x\n\n<!-- fenno:decided soon -->"},
      {"x\n\n<!-- fenno:decided 2027-01-03T00:00:00Z for -->\n<!-- fenno:ack -->", std::nullopt, 0,
       "x\n\n<!-- fenno:decided 2027-01-03T00:00:00Z for -->"},
      {"x\n\n<!-- fenno:decided 2027-01-03T00:00:00Z for 12a -->\n<!-- fenno:ack -->", std::nullopt, 0,
       "x\n\n<!-- fenno:decided 2027-01-03T00:00:00Z for 12a -->"},
      {"/claude go\n<!-- fenno:decided 2027-01-03T00:00:00Z -->", std::nullopt, 0,
       "/claude go\n<!-- fenno:decided 2027-01-03T00:00:00Z -->"},  // no marker: a person's comment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto got = ackDecision(c.comment);
    EXPECT_EQ(got ? std::optional<int64_t>(got->at.unixSec) : std::nullopt, c.decided);
    // Request 0 stands both for no decision and for a decision that names no request; the check of
    // the time above tells the two apart.
    EXPECT_EQ(got ? got->request : 0, c.request);
    EXPECT_EQ(withoutAckMarker(c.comment), c.text);
  }
}

}  // namespace
}  // namespace fenno
