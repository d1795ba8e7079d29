// The listener's pending queue: its bounds, its drop warnings and the
// /pending answer, which a strict reader must always accept.
#include <gtest/gtest.h>

#include "agent/pending_queue.h"
#include "base/json.h"
#include "base/utf8.h"

namespace fenno {
namespace {

using namespace std::chrono_literals;

TEST(Utf8Valid, Strict) {
  // The text is a std::string so that the last case can give its length: a plain literal would end
  // at the NUL and be tested as "a".
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xEF\xBF\xBD", true},          // U+FFFD itself
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong, three bytes
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xF5\x80\x80\x80", false},     // lead byte past U+10FFFF
      {"\xE2\x82", false},             // cut short
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(utf8::valid(text), want) << testing::PrintToString(text);
}

TEST(RenderPending, AnswerIsAlwaysStrictJson) {
  const std::string bodies[] = {
      "\"\xC0\xAF\"",         "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\xE0\x80\xAF\"", "not json \xFF",
  };
  for (const std::string& body : bodies) {
    // Each malformed body shares the queue with a well-formed one, which shows that a bad
    // notification neither spoils the array nor costs its neighbour.
    std::deque<std::string> q{body, "{ \"event\": \"dispatch\" }"};
    const std::string out = renderPending(std::move(q));
    EXPECT_TRUE(utf8::valid(out)) << testing::PrintToString(out);
    auto parsed = jsonParse(out);
    ASSERT_TRUE(parsed.ok()) << out;
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_TRUE((*parsed)[0].is_string()) << out;  // kept as text, not passed through
    // A body that parses is embedded as JSON and written compactly, so the spaces around "event"
    // are gone.
    EXPECT_TRUE(out.ends_with(",{\"event\":\"dispatch\"}]\n")) << out;
  }
  EXPECT_EQ(renderPending({}), "[]\n");
}

// The queue's callbacks capture `this`, so the recorder has to outlive the queues it makes.
struct WarnRecorder {
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point now{};
  PendingQueue make(std::size_t count, std::size_t bytes) {
    return PendingQueue(
        count, bytes, [this](const std::string& l) { lines.push_back(l); }, [this] { return now; });
  }
};

TEST(PendingQueue, BoundedByCountAndBytesNewestKept) {
  WarnRecorder w;
  PendingQueue byBytes = w.make(100, 10);
  // With a bound of 10 bytes the third push would make 12, so "aaaa" is dropped and 8 bytes
  // remain.
  for (const char* b : {"aaaa", "bbbb", "cccc"}) byBytes.push(b);
  EXPECT_EQ(byBytes.bytes(), 8u);
  EXPECT_EQ(byBytes.takeAll(), (std::deque<std::string>{"bbbb", "cccc"}));
  byBytes.push(std::string(50, 'x'));  // alone past the bound: still kept
  EXPECT_EQ(byBytes.takeAll().size(), 1u);

  PendingQueue byCount = w.make(2, 1000);
  for (const char* b : {"1", "2", "3"}) byCount.push(b);
  EXPECT_EQ(byCount.takeAll(), (std::deque<std::string>{"2", "3"}));
}

TEST(PendingQueue, AFloodWarnsOncePerSecondWithACount) {
  WarnRecorder w;
  PendingQueue q = w.make(10, 1 << 20);
  // The eleventh push causes the first drop, which is reported at once. The other 989 drops happen
  // at the same clock time and are just counted.
  for (int i = 0; i < 1000; ++i) q.push("n");
  EXPECT_EQ(w.lines, (std::vector<std::string>{"pending queue full; dropped the oldest notification"}));
  w.now += 1500ms;
  // This push drops one more, and the warning that is now due covers 989 + 1 = 990.
  q.push("n");
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[1], "pending queue full; dropped the oldest 990 notifications");
  // These five drops come too soon after the last warning, so no push reports them. takeAll does,
  // and a second call finds nothing left to report.
  for (int i = 0; i < 5; ++i) q.push("n");
  EXPECT_EQ(q.takeAll().size(), 10u);  // reports what is left
  EXPECT_EQ(w.lines.back(), "pending queue full; dropped the oldest 5 notifications");
  EXPECT_EQ(q.takeAll().size(), 0u);
  EXPECT_EQ(w.lines.size(), 3u);
}

}  // namespace
}  // namespace fenno
