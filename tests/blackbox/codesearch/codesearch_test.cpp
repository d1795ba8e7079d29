/*
 * Runs the `codesearch` commands through FennoRunner against a FakeSourcebot and checks the exit
 * code, the two output streams and the HTTP requests the fake recorded. A test first scripts the
 * fake's reply, then calls the fixture's run(), which points the command at the fake with --host,
 * and compares the output as exact text or parsed JSON. The fake and SetUp share one token string,
 * so requests are accepted unless a test changes the environment. Recorded requests pile up over a
 * test, so the checks read the last one or compare counts taken before and after.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_sourcebot.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

// Failure means exit code 1, an empty stdout and an error line that closes stderr. Other text may
// stand before the "Error: " line, but nothing may follow it.
void csExpectFailure(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: " + message + "\n"), std::string::npos) << r.err;
  // Compares the tail of stderr with the message and its newline. For a 10-character message alone
  // on stderr the size is 7 + 10 + 1 = 18, so the comparison starts at 18 - 10 - 1 = 7, just after
  // "Error: ". The size test comes first because the unsigned subtraction would wrap on a shorter
  // text.
  EXPECT_TRUE(r.err.size() > message.size() &&
              r.err.compare(r.err.size() - message.size() - 1, std::string::npos, message + "\n") == 0)
      << r.err;
}

class Codesearch : public ::testing::Test {
 protected:
  void SetUp() override { fenno.setEnv("SOURCEBOT_TOKEN", "sb-token"); }
  // Appends --host to its own copy of the arguments, so a caller's vector stays as it was. A test
  // that passes a --host of its own has to call fenno.run directly, or the flag would be given
  // twice.
  RunResult run(std::vector<std::string> args, const RunOptions& opts = {}) {
    args.push_back("--host");
    args.push_back(sourcebot.host());
    return fenno.run(args, opts);
  }

  // Must be the same token that SetUp exports; the last test shows that another one is answered
  // with 401.
  FakeSourcebot sourcebot{"sb-token"};
  FennoRunner fenno;
};

TEST_F(Codesearch, ReposListsNameAndAddress) {
  // The second entry leaves out the display name, host type and index time, which the text listing
  // has to tolerate.
  sourcebot.setRepos(R"([
    {"repoId": 1, "repoName": "git.test/pelmark/fenno", "repoDisplayName": "fenno", "codeHostType": "gitea",
     "webUrl": "https://git.test/pelmark/fenno", "indexedAt": "2024-01-01T00:00:00Z"},
    {"repoId": 2, "repoName": "git.test/pelmark/a-repository-name-that-is-longer-than-fifty-characters",
     "webUrl": "https://git.test/x"}
  ])");
  RunResult r = run({"codesearch", "repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The name is padded to 50 columns and followed by a two-space gap. The first name has 22
  // characters and so gets 30 spaces; the second has 71, is printed uncut and keeps only the gap.
  EXPECT_EQ(r.out,
            "git.test/pelmark/fenno                              https://git.test/pelmark/fenno\n"
            "git.test/pelmark/a-repository-name-that-is-longer-than-fifty-characters  https://git.test/x\n");
  auto reqs = sourcebot.requests();
  // One listing costs exactly one request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/repos");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sb-token");

  // An empty index is a success with a message of its own, not an empty output.
  sourcebot.setRepos("[]");
  RunResult none = run({"codesearch", "repos"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "No repositories indexed.\n");
}

// The body is compared as raw text, so the key order query, repos, matches is part of what is
// checked, as is the absence of keys that were not asked for.
TEST_F(Codesearch, SearchRequestCarriesOnlyWhatWasGiven) {
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  } cases[] = {
      {{}, R"({"query":"func main","matches":5})"},
      {{"--matches", "0"}, R"({"query":"func main"})"},
      {{"--repo", "git.test/o/b", "--repo", "git.test/o/a,c", "--matches", "20"},
       R"({"query":"func main","repos":["git.test/o/b","git.test/o/a,c"],"matches":20})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"codesearch", "search", "func main"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No results.\n");
    // The fake keeps the requests of earlier cases too, so the one just made is the last.
    auto req = sourcebot.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/search");
    EXPECT_EQ(req.header("authorization"), "Bearer sb-token");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.body, c.body);
  }
}

TEST_F(Codesearch, SearchPrintsChunksUnderFileHeadings) {
  sourcebot.setSearch(R"({
    "files": [
      {"fileName": {"text": "cmd/main.go"}, "repository": "git.test/pelmark/fenno", "language": "Go",
       "webUrl": "https://git.test/pelmark/fenno/src/cmd/main.go",
       "chunks": [
         {"content": "package main\n\nfunc main() {\n", "contentStart": {"lineNumber": 40},
          "matchRanges": [{"start": {"lineNumber": 42, "column": 1}, "end": {"lineNumber": 42}}]},
         {"content": "// main again\n", "contentStart": {"lineNumber": 90}, "matchRanges": []}
       ]},
      {"fileName": {"text": "README.md"}, "repository": "git.test/pelmark/other", "webUrl": "",
       "chunks": [{"content": "see main", "contentStart": {"lineNumber": 3}}]}
    ],
    "stats": {"totalMatchCount": 12, "fileCount": 99}
  })");
  RunResult r = run({"codesearch", "search", "main"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A chunk is labelled with the line of its first match, hence L42 for content that starts at 40,
  // and with its start line when it has no match, hence L90 and L3. Each chunk ends in one newline
  // whether or not its content had one, the empty web address of README.md prints no line, and a
  // blank line closes each file.
  EXPECT_EQ(r.out,
            "# 12 match(es) across 99 file(s)\n"
            "\n"
            "## cmd/main.go  [git.test/pelmark/fenno]\n"
            "   https://git.test/pelmark/fenno/src/cmd/main.go\n"
            "   L42: package main\n"
            "\n"
            "func main() {\n"
            "   L90: // main again\n"
            "\n"
            "## README.md  [git.test/pelmark/other]\n"
            "   L3: see main\n"
            "\n");
}

TEST_F(Codesearch, JsonGivesWholeValues) {
  // Longer than the 50-column text layout and ending in a non-ASCII letter, so both cutting and
  // altered encoding would show.
  const std::string longName =
      "git.test/pelmark/a-repository-name-that-is-longer-than-fifty-characters-\u00e9";
  sourcebot.setRepos(jsonEncode(Json::array({Json{{"repoId", 1},
                                                  {"repoName", longName},
                                                  {"repoDisplayName", "fenno"},
                                                  {"codeHostType", "gitea"},
                                                  {"webUrl", "https://git.test/x"},
                                                  {"indexedAt", "2024-01-01T00:00:00Z"}}})));
  RunResult r = run({"codesearch", "repos", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto repos = jsonParse(r.out);
  ASSERT_TRUE(repos.ok()) << r.out;
  // Encoding the parsed value again must give the same bytes, which pins the indentation and the
  // final newline as well as the content.
  EXPECT_EQ(jsonEncodeIndent(*repos) + "\n", r.out);
  // The reply's camelCase keys come out in snake_case. The whole value is compared, so an added or
  // missing key fails here.
  EXPECT_EQ(*repos, Json::array({Json{{"repo_id", 1},
                                      {"repo_name", longName},
                                      {"repo_display_name", "fenno"},
                                      {"code_host_type", "gitea"},
                                      {"web_url", "https://git.test/x"},
                                      {"indexed_at", "2024-01-01T00:00:00Z"}}}));

  sourcebot.setSearch(R"({
    "files": [
      {"fileName": {"text": "cmd/m\u00e4in.go"}, "repository": "git.test/pelmark/fenno", "language": "Go",
       "webUrl": "https://git.test/m",
       "chunks": [
         {"content": "package main\n\nfunc main() {\n\n", "contentStart": {"lineNumber": 40},
          "matchRanges": [{"start": {"lineNumber": 42}}, {"start": {"lineNumber": 43}}]},
         {"content": "// main again", "contentStart": {"lineNumber": 90}}
       ]}
    ],
    "stats": {"totalMatchCount": 12, "fileCount": 1}
  })");
  r = run({"codesearch", "search", "main", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto files = jsonParse(r.out);
  ASSERT_TRUE(files.ok()) << r.out;
  // "line" follows the rule of the text output: the first match (42), or the content's start (90)
  // without one. "match_start_lines" keeps every match and is an empty array, not null, when the
  // reply has no ranges. Content keeps both of its trailing newlines here, and the stats are not
  // printed.
  EXPECT_EQ(*files,
            Json::array({Json{{"file_name", "cmd/m\u00e4in.go"},
                              {"repository", "git.test/pelmark/fenno"},
                              {"language", "Go"},
                              {"web_url", "https://git.test/m"},
                              {"chunks", Json::array({Json{{"line", 42},
                                                           {"content_start_line", 40},
                                                           {"match_start_lines", {42, 43}},
                                                           {"content", "package main\n\nfunc main() {\n\n"}},
                                                      Json{{"line", 90},
                                                           {"content_start_line", 90},
                                                           {"match_start_lines", Json::array()},
                                                           {"content", "// main again"}}})}}}));
  // With no files, JSON output stays a parseable empty array instead of the "No results." text,
  // and missing stats are no error.
  sourcebot.setSearch(R"({"files": []})");
  r = run({"codesearch", "search", "none", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");

  // Taken before the bad host is tried, so the check below shows that the command did not turn to
  // the fake instead.
  const std::size_t before = sourcebot.requests().size();
  csExpectFailure(
      fenno.run({"codesearch", "repos", "--host", "https://sb.test"}),
      "--host takes a host name with an optional port (git.example.org or git.example.org:3000), got "
      "\"https://sb.test\"");
  EXPECT_EQ(sourcebot.requests().size(), before);
}

TEST_F(Codesearch, TokenFromFileAndFailures) {
  // SetUp exported a token, which has to go before the file can be the source.
  fenno.unsetEnv("SOURCEBOT_TOKEN");
  // The blanks and the newline around the token must not reach the header.
  fenno.home().write(".config/fenno/sourcebot-token", "  sb-token\n");
  RunResult fromFile = run({"codesearch", "repos"});
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
  EXPECT_EQ(sourcebot.requests().back().header("authorization"), "Bearer sb-token");

  std::size_t before = sourcebot.requests().size();
  // A file of nothing but white space counts as no token.
  fenno.home().write(".config/fenno/sourcebot-token", " \n\t\n");
  const std::string noToken =
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/fenno/sourcebot-token";
  csExpectFailure(run({"codesearch", "repos"}), noToken);
  // A variable set to the empty string counts as unset too, and the file is still blank at this
  // point, so neither source has a token.
  csExpectFailure(run({"codesearch", "search", "x"}, RunOptions{{{"SOURCEBOT_TOKEN", ""}}}), noToken);
  EXPECT_EQ(sourcebot.requests().size(), before);

  // With a valid token back in place, the next three failures can only be about the arguments.
  fenno.setEnv("SOURCEBOT_TOKEN", "sb-token");
  csExpectFailure(run({"codesearch", "repos", "extra"}),
                  "unknown command \"extra\" for \"fenno codesearch repos\"");
  csExpectFailure(run({"codesearch", "search"}), "accepts 1 arg(s), received 0");
  csExpectFailure(run({"codesearch", "search", "a", "b"}), "accepts 1 arg(s), received 2");
  // The count has not moved since before the two token failures, so none of the five failing runs
  // sent a request.
  EXPECT_EQ(sourcebot.requests().size(), before);

  // The server's body becomes part of the error line with its surrounding white space removed.
  sourcebot.failWith(500, "  internal error\n");
  csExpectFailure(run({"codesearch", "search", "x"}), "Sourcebot returned HTTP 500: internal error");
  // A success status with JSON of the wrong shape: the command has to report a parsing error
  // rather than an empty list. Only the start of the message is checked.
  sourcebot.failWith(200, "{\"files\": 3}");
  RunResult bad = run({"codesearch", "repos"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("Error: parsing response: "), std::string::npos) << bad.err;

  // A wrong token is the server's refusal, reported with its status.
  RunResult refused = run({"codesearch", "repos"}, RunOptions{{{"SOURCEBOT_TOKEN", "wrong"}}});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("Error: Sourcebot returned HTTP 401: "), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace fenno::test
