/*
 * Checks the text form of `issue view`: the issue, its comments, and the errors that can interrupt
 * either. SetUp registers issue 12 for every test here, and the tests add comment lists or other
 * issues before running the binary. The program fetches the issue first and the comments second,
 * and the text of the issue is already on standard output when the second step fails. The tests
 * therefore compare standard output even for runs that exit with 1.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "blackbox/forgejo/forgejo_fixture.h"

namespace fenno::test {
namespace {

class IssueViewTest : public ForgejoToolsTest {
 protected:
  void SetUp() override {
    // The id and the number differ on purpose, so printing 555 in place of 12 would show. The
    // creation time is 23:30 on 8 March in UTC, so a conversion to UTC would change the printed
    // day.
    forgejo.on("GET", "repos/o/n/issues/12",
               FakeResponse::json(200, R"({"id":555,"number":12,"title":"Build breaks on ARM","state":"open",
                 "body":"Steps:\n1. run make","user":{"login":"alice","id":3},
                 "created_at":"2024-03-09T01:30:00+02:00","html_url":"https://forgejo.example/o/n/issues/12",
                 "labels":[]})"));
  }

  // The expected text for issue 12 without comments. It is also the exact start of the output with
  // comments, and what remains when fetching them fails.
  static constexpr const char* issueText =
      "# #12 Build breaks on ARM (open)\n\n"
      "@alice \u00b7 2024-03-09 \u00b7 https://forgejo.example/o/n/issues/12\n\n"
      "Steps:\n1. run make\n";
};

TEST_F(IssueViewTest, PrintsTheIssueInTheServersOffset) {
  auto r = runAtHost({"issue", "view", "o/n", "12"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, issueText);
  EXPECT_EQ(r.err, "");
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/n/issues/12");
  EXPECT_EQ(reqs[0].header("authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  // A GET has no body, so no content type may be sent.
  EXPECT_EQ(reqs[0].header("content-type"), "");
}

TEST_F(IssueViewTest, CommentsFollowTheBody) {
  // The first time is 04:59:59 on 10 March in UTC, but 2024-03-09 23:59 is expected: the server's
  // offset is kept and the seconds are dropped without rounding. The second comment has a null
  // user and an empty body, which must print as a bare `@` and an empty line, not fail.
  forgejo.on("GET", "repos/o/n/issues/12/comments", FakeResponse::json(200, R"([
               {"id":1,"body":"first","user":{"login":"bob"},"created_at":"2024-03-09T23:59:59-05:00"},
               {"id":2,"body":"","user":null,"created_at":"2024-03-10T00:00:00Z"}])"));
  // The command names no repository here; o/n has to come from the remote of this working copy.
  // The requests still go to the host given by --host.
  GitWorkdir wc("git@forgejo.example:o/n.git");
  auto r = runAtHost({"issue", "view", "12", "--comments"}, inDir(wc.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, std::string(issueText) +
                       "\n---\n**@bob** \u00b7 2024-03-09 23:59\n\nfirst\n"
                       "\n---\n**@** \u00b7 2024-03-10 00:00\n\n\n");
  EXPECT_EQ(forgejo.requestLines(),
            (std::vector<std::string>{"GET /api/v1/repos/o/n/issues/12",
                                      "GET /api/v1/repos/o/n/issues/12/comments"}));
}

// Forgejo answers every comment of an issue at once and knows no `page`
// here: exactly 50 of them must not lead to a second request, which such a
// server answers with the same 50 again.
TEST_F(IssueViewTest, FiftyCommentsAreOneAnswer) {
  std::string items;
  for (int i = 1; i <= 50; ++i) {
    items += fmt::format(R"({}{{"id":{},"body":"c{}","user":{{"login":"bob"}},"created_at":"2024-03-10T00:00:00Z"}})",
                         i == 1 ? "" : ",", i, i);
  }
  // The handler gives the same 50 comments whatever the query, so a client that asked for another
  // page would print them twice. The limit of 100 is above 50 so that it cannot be what ends the
  // fetching.
  forgejo.onHandler("GET", "repos/o/n/issues/12/comments",
                    [items](const RecordedRequest&) { return FakeResponse::json(200, "[" + items + "]"); });
  auto r = runAtHost({"issue", "view", "o/n", "12", "--comments", "--comments-limit", "100"},
                     inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '@') - 1, 50) << r.out;  // one is the issue's author
  EXPECT_TRUE(r.out.ends_with("\n\nc50\n")) << r.out;
  EXPECT_EQ(forgejo.requestLines().size(), 2u);
}

TEST_F(IssueViewTest, EmptyBodyAndNoComments) {
  forgejo.on(
      "GET", "repos/o/n/issues/3",
      FakeResponse::json(200, R"({"number":3,"title":"T","state":"closed","body":"","user":{"login":"c"},
               "created_at":"2023-12-31T23:30:00Z","html_url":"u"})"));
  forgejo.on("GET", "repos/o/n/issues/3/comments", FakeResponse::json(200, "[]"));
  auto r = runAtHost({"issue", "view", "o/n", "3", "--comments"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  // An empty issue body gets a placeholder, while an empty comment list adds nothing, not even the
  // `---` separator.
  EXPECT_EQ(r.out, "# #3 T (closed)\n\n@c \u00b7 2023-12-31 \u00b7 u\n\n_(no body)_\n");
}

TEST_F(IssueViewTest, FailedCommentsLeaveTheIssuePrinted) {
  forgejo.on("GET", "repos/o/n/issues/12/comments", FakeResponse::text(502, "\tbad gateway\n"));
  auto r = runAtHost({"issue", "view", "o/n", "12", "--comments"}, inDir(plainDir.path()));
  // The tab and newline around the body are trimmed in this message.
  EXPECT_TRUE(failedWith(r, "fetching comments: Forgejo returned HTTP 502: bad gateway"));
  EXPECT_EQ(r.out, issueText);

  // Valid JSON of the wrong shape: an object where an array is expected. Only the start of the
  // message is compared, so the parser's own wording may change.
  forgejo.on("GET", "repos/o/n/issues/12/comments", FakeResponse::json(200, R"({"id":1})"));
  r = runAtHost({"issue", "view", "o/n", "12", "--comments"}, inDir(plainDir.path()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: fetching comments: parsing response: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, issueText);
}

TEST_F(IssueViewTest, ErrorPaths) {
  forgejo.on("GET", "repos/o/n/issues/404",
             FakeResponse::json(404, "{\"message\":\"issue does not exist\"}\n"));
  auto r = runAtHost({"issue", "view", "o/n", "404"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "Forgejo returned HTTP 404: {\"message\":\"issue does not exist\"}"));

  // The status is 200, so this failure comes from parsing the body, not from the HTTP status.
  forgejo.on("GET", "repos/o/n/issues/5", FakeResponse::text(200, "<html>"));
  r = runAtHost({"issue", "view", "o/n", "5"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(
      r, "parsing response: line 1 column 1: invalid character '<' looking for beginning of value"));

  forgejo.on("GET", "repos/o/n/issues/6", FakeResponse::json(200, R"({"number":"six"})"));
  r = runAtHost({"issue", "view", "o/n", "6"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "parsing response: number: expected an integer, found a string"));
  EXPECT_EQ(r.out, "");

  // Neither of the next two runs may send a request: an issue number of 0 and a missing token are
  // both refused beforehand. The token stays unset for the rest of the test, so a run that needs
  // it has to come earlier.
  const auto before = forgejo.requests().size();
  r = runAtHost({"issue", "view", "o/n", "0"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "issue must be a positive integer, got \"0\""));
  fenno.unsetEnv("FORGEJO_TOKEN");
  r = runAtHost({"issue", "view", "o/n", "12"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "no token found; set FORGEJO_TOKEN or configure tea"));
  EXPECT_EQ(forgejo.requests().size(), before);
}

}  // namespace
}  // namespace fenno::test
