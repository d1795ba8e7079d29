#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blackbox/forgejo/forgejo_fixture.h"
#include "support/net.h"

namespace fenno::test {
namespace {

class CommentTest : public ForgejoToolsTest {
 protected:
  // Registers a successful answer for one issue. The default id, 9001, is what the tests then
  // expect on stdout.
  void answerCreated(const std::string& repo, int issue,
                     const std::string& body = R"({"id":9001,"body":"x"})") {
    forgejo.on("POST", "repos/" + repo + "/issues/" + std::to_string(issue) + "/comments",
               FakeResponse::json(201, body));
  }
};

TEST_F(CommentTest, PostsTheBodyAndPrintsTheNewId) {
  answerCreated("pelmark/fenno", 7);
  // The repository is given twice, and the positional one wins over --repo.
  auto r = runAtHost({"comment", "pelmark/fenno", "7", "--repo", "other/repo", "--body", "a <b> & \"c\""},
                     inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "9001\n");
  EXPECT_EQ(r.err, "");

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/pelmark/fenno/issues/7/comments");
  EXPECT_EQ(reqs[0].rawQuery, "");
  EXPECT_EQ(reqs[0].header("authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"body":"a \u003cb\u003e \u0026 \"c\""})");
}

TEST_F(CommentTest, StdinBodyIsSentUnchanged) {
  answerCreated("o/n", 5);
  // --body "" does not count as a body given, and "+5" is issue 5.
  auto r = runAtHost({"comment", "--repo", "o/n", "+5", "--stdin", "--body", ""},
                     inDir(plainDir.path(), "line one\n\ttwo \u00e9\n"));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "9001\n");
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/n/issues/5/comments");
  // The tab and the final newline survive, and the accented letter is sent as plain UTF-8 and not
  // as an escape.
  EXPECT_EQ(reqs[0].body, "{\"body\":\"line one\\n\\ttwo \u00e9\\n\"}");
}

TEST_F(CommentTest, RepositoryInferredFromTheOriginRemote) {
  struct Case {
    std::string remote;
    std::string repo;
  };
  // The last two parts of the remote URL are taken, after a ".git" ending is dropped:
  // group/sub/name gives sub/name. With a single path part the host name moves into the owner's
  // place, as the last case shows.
  const std::vector<Case> cases = {
      {"git@forgejo.example:owner/name.git", "owner/name"},
      {"https://forgejo.example/owner/name", "owner/name"},
      {"ssh://git@forgejo.example:2222/owner/name.git", "owner/name"},
      {"https://forgejo.example/group/sub/name.git", "sub/name"},
      {"https://forgejo.example/name", "forgejo.example/name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    forgejo.http().clearRequests();
    answerCreated(c.repo, 3);
    // A new working copy is made for each remote, because the tool asks git in its working
    // directory.
    GitWorkdir wc(c.remote);
    auto r = runAtHost({"comment", "3", "--body", "hi"}, inDir(wc.path()));
    ASSERT_TRUE(succeeded(r));
    auto reqs = forgejo.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v1/repos/" + c.repo + "/issues/3/comments");
  }
}

TEST_F(CommentTest, RepositoryInferenceFailures) {
  // The message quotes the remote without its ".git", so the ending is removed before the search
  // for a slash.
  GitWorkdir noSlash("forgejo-no-slash.git");
  auto r = runAtHost({"comment", "3", "--body", "hi"}, inDir(noSlash.path()));
  EXPECT_TRUE(
      failedWith(r,
                 "--repo not set and could not infer from git remote: cannot parse repo from remote URL "
                 "\"forgejo-no-slash\""));

  // No origin remote: git exits 2; outside any working copy it exits 128.
  // Both come before the issue number is looked at.
  GitWorkdir noOrigin("");
  r = runAtHost({"comment", "abc", "--body", "hi"}, inDir(noOrigin.path()));
  EXPECT_TRUE(
      failedWith(r,
                 "--repo not set and could not infer from git remote: git remote get-url origin: exit "
                 "status 2"));
  r = runAtHost({"comment", "abc", "--body", "hi"}, inDir(plainDir.path()));
  EXPECT_TRUE(
      failedWith(r,
                 "--repo not set and could not infer from git remote: git remote get-url origin: exit "
                 "status 128"));
  EXPECT_EQ(r.out, "");
  // This covers all three runs above, as nothing clears the record in between.
  EXPECT_TRUE(forgejo.requests().empty());
}

TEST_F(CommentTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string message;
  };
  // The "--" lets -3 through as an argument, since it would otherwise be read as a flag;
  // `runAtHost` puts --host in front of it for the same reason. Giving --body and --stdin together
  // is an error even when both have text, and an empty stdin counts the same as no body.
  const std::vector<Case> cases = {
      {{"comment", "o/n", "0", "--body", "x"}, "", "issue must be a positive integer, got \"0\""},
      {{"comment", "o/n", "--body", "x", "--", "-3"}, "", "issue must be a positive integer, got \"-3\""},
      {{"comment", "o/n", "abc", "--body", "x"}, "", "issue must be a positive integer, got \"abc\""},
      {{"comment", "o/n", "1", "--body", "x", "--stdin"},
       "from stdin",
       "--body and --stdin are mutually exclusive"},
      {{"comment", "o/n", "1", "--stdin"}, "", "comment body is empty; use --body or --stdin"},
      {{"comment", "o/n", "1"}, "", "comment body is empty; use --body or --stdin"},
      {{"comment", "1", "2", "3"}, "", "accepts between 1 and 2 arg(s), received 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = runAtHost(c.args, inDir(plainDir.path(), c.stdinData));
    EXPECT_TRUE(failedWith(r, c.message));
    // Nothing may appear on stdout, where a caller would look for a comment id.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(forgejo.requests().empty());
}

TEST_F(CommentTest, MissingTokenComesAfterTheBodyChecks) {
  fenno.unsetEnv("FORGEJO_TOKEN");
  auto r = runAtHost({"comment", "o/n", "1", "--body", "x"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "no token found; set FORGEJO_TOKEN or configure tea"));
  // A token that is set but empty is treated like one that is not set.
  fenno.setEnv("FORGEJO_TOKEN", "");
  r = runAtHost({"comment", "o/n", "1", "--body", "x"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "no token found; set FORGEJO_TOKEN or configure tea"));
  EXPECT_TRUE(forgejo.requests().empty());
}

TEST_F(CommentTest, ServerAnswers) {
  struct Case {
    FakeResponse answer;
    std::string message;
  };
  // Here the body is trimmed at both ends before it is quoted, unlike in the `ci` commands, which
  // pass it on as received.
  const std::vector<Case> cases = {
      {FakeResponse::text(500, "  \n internal boom \n\n"), "Forgejo returned HTTP 500: internal boom"},
      {FakeResponse::json(404, "{\"message\":\"not found\"}\n"),
       "Forgejo returned HTTP 404: {\"message\":\"not found\"}"},
      // Created, but the answer can't be read: reported although the comment exists.
      {FakeResponse::text(201, "created"),
       "parsing response: line 1 column 1: invalid character 'c' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // Each pass replaces the answer registered for the same path.
    forgejo.on("POST", "repos/o/n/issues/1/comments", c.answer);
    auto r = runAtHost({"comment", "o/n", "1", "--body", "x"}, inDir(plainDir.path()));
    EXPECT_TRUE(failedWith(r, c.message));
    EXPECT_EQ(r.out, "");
  }
  // Nothing listens: the transport error arrives unwrapped.
  test::ClosedPort closedPort;
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort.port());
  auto refused = fenno.run({"comment", "o/n", "1", "--body", "x", "--host", closed}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(refused, "Post \"https://" + closed +
                                      "/api/v1/repos/o/n/issues/1/comments\": connecting to " + closed +
                                      ": connection refused"));

  // A 200 is accepted as well as a 201, and fields other than the id are ignored.
  forgejo.on("POST", "repos/o/n/issues/1/comments", FakeResponse::json(200, R"({"id":12,"extra":[1,2]})"));
  auto r = runAtHost({"comment", "o/n", "1", "--body", "x"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "12\n");
}

}  // namespace
}  // namespace fenno::test
