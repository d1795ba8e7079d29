/*
 * Checks the JSON sent for a code search, the text made from search and repository replies, and
 * the transaction IDs for Matrix sends. The reply tests parse a literal document, decode it into a
 * typed result and format that, so one expectation covers both decoding and layout. Wrongly shaped
 * replies must fail in the decoder, before formatting.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "codesearch/sourcebot.h"
#include "matrix/send_read.h"

namespace fenno {
namespace {

// Zero alone means that no match count is sent: -1 is passed on as it is. An empty query is still
// written, unlike an empty repos list.
TEST(SourcebotRequest, OmitsEmptyReposAndZeroMatches) {
  struct Case {
    sourcebotSearchRequest req;
    const char* want;
  } cases[] = {
      {{"func main", {}, 5}, R"({"query":"func main","matches":5})"},
      {{"x", {}, 0}, R"({"query":"x"})"},
      {{"x", {"a/b", "c/d"}, 0}, R"({"query":"x","repos":["a/b","c/d"]})"},
      {{"x", {"r"}, -1}, R"({"query":"x","repos":["r"],"matches":-1})"},
      {{"", {}, 0}, R"({"query":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEncode(sourcebotSearchRequestJSON(c.req)), c.want);
  }
}

TEST(SourcebotSearchOutput, ChunkLabelsAndLayout) {
  auto doc = jsonParse(R"({
    "files": [
      {"fileName": {"text": "src/a.go"}, "repository": "git.x/o/a", "webUrl": "https://w/a",
       "chunks": [
         {"content": "l40\nl41\nl42\n\n", "contentStart": {"lineNumber": 40},
          "matchRanges": [{"start": {"lineNumber": 42}}, {"start": {"lineNumber": 41}}]},
         {"content": "only", "contentStart": {"lineNumber": 7}, "matchRanges": []}
       ]},
      {"fileName": {"text": "b.txt"}, "repository": "git.x/o/b", "webUrl": "", "chunks": []}
    ],
    "stats": {"totalMatchCount": 9, "fileCount": 17}
  })");
  ASSERT_TRUE(doc.ok());
  auto resp = decodeSourcebotSearch(*doc);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // The label is the line of the first match range as listed: 42, though 41 is smaller and the
  // chunk starts at 40. Without ranges it falls back to the chunk's start, 7. Newlines ending a
  // chunk shrink to one, and an empty webUrl gets no line.
  EXPECT_EQ(formatSourcebotSearch(*resp),
            "# 9 match(es) across 17 file(s)\n\n"
            "## src/a.go  [git.x/o/a]\n"
            "   https://w/a\n"
            "   L42: l40\nl41\nl42\n"
            "   L7: only\n"
            "\n"
            "## b.txt  [git.x/o/b]\n"
            "\n");
}

TEST(SourcebotSearchOutput, NoFilesAndMissingStats) {
  auto empty = decodeSourcebotSearch(*jsonParse(R"({"files": [], "stats": {"totalMatchCount": 3, "fileCount": 1}})"));
  ASSERT_TRUE(empty.ok());
  // The empty file list decides, even though the stats claim 3 matches.
  EXPECT_EQ(formatSourcebotSearch(*empty), "No results.\n");

  // Absent stats, webUrl and chunks decode as zero or empty, not as errors.
  auto noStats = decodeSourcebotSearch(*jsonParse(R"({"files": [{"fileName": {"text": "f"}, "repository": "r"}]})"));
  ASSERT_TRUE(noStats.ok());
  EXPECT_EQ(formatSourcebotSearch(*noStats), "# 0 match(es) across 0 file(s)\n\n## f  [r]\n\n");

  EXPECT_FALSE(decodeSourcebotSearch(*jsonParse(R"({"files": {"x": 1}})")).ok());
  EXPECT_FALSE(decodeSourcebotSearch(*jsonParse(R"([1])")).ok());
}

TEST(SourcebotRepos, PaddedByCharacters) {
  auto repos = decodeSourcebotRepos(*jsonParse(R"([
    {"repoId": 1, "repoName": "git.x/o/ä", "webUrl": "https://w/1"},
    {"repoId": 2, "repoName": "an-extremely-long-repository-name-that-is-over-fifty-chars", "webUrl": "u"}
  ])"));
  ASSERT_TRUE(repos.ok()) << repos.error().message();
  // The first name has 9 characters but 10 bytes. 41 spaces bring it to 50 columns; counting bytes
  // would give 40. The longer name isn't cut and keeps the two-space gap.
  EXPECT_EQ(formatSourcebotRepos(*repos),
            "git.x/o/ä" + std::string(41, ' ') + "  https://w/1\n"
            "an-extremely-long-repository-name-that-is-over-fifty-chars  u\n");
  EXPECT_EQ(formatSourcebotRepos({}), "No repositories indexed.\n");
  EXPECT_FALSE(decodeSourcebotRepos(*jsonParse(R"({"repos": []})")).ok());
}

TEST(MatrixTransactionID, StrictlyIncreasingDecimalNanoseconds) {
  std::string prev = matrixTransactionID();
  EXPECT_GT(prev.size(), 18u);  // nanoseconds since 1970 have 19 digits
  for (int i = 0; i < 1000; ++i) {
    std::string next = matrixTransactionID();
    // Calls can fall within one clock tick, so the ID has to advance even when the clock doesn't.
    ASSERT_LT(std::stoll(prev), std::stoll(next));
    prev = next;
  }
}

}  // namespace
}  // namespace fenno
