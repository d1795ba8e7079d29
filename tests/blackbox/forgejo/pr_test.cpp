/*
 * Runs the pr commands (create, list, view and merge) against a fake Forgejo server and checks the
 * result, the printed text and the HTTP requests that arrived. A test registers an answer for a
 * method and path with forgejo.on, starts the command through runAtHost in a chosen directory,
 * then compares output and recorded requests. The directory matters: repository, branch and slot
 * identity are drawn from it unless flags or the environment decide first. Registered answers
 * outlive clearRequests, and a later on for the same route replaces the earlier answer, which lets
 * one test step through several cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "blackbox/forgejo/forgejo_fixture.h"

namespace fenno::test {
namespace {

// Canned reply to a create call. The printed number and link can only come from here. The server
// returns it whatever was posted, so CreateBodySources reuses it for another repository and title.
const char* const createdPR =
    R"({"number":31,"title":"feat: thing","state":"open","html_url":"https://forgejo.example/o/n/pulls/31",
        "head":{"ref":"feat/thing"},"base":{"ref":"main"},"user":{"login":"fenno-bot-1"}})";

// Adds a working copy whose origin remote names o/n and whose branch is feat/thing, so commands
// run in wc.path() can infer both --repo and --head. Tests that need this inference to fail run in
// plainDir instead.
class PrTest : public ForgejoToolsTest {
 protected:
  PrTest() : wc("https://forgejo.example/o/n.git") { wc.git({"checkout", "-q", "-b", "feat/thing"}); }
  GitWorkdir wc;
};

// None of --repo, --head and --base is given: o/n comes from the origin remote, feat/thing from
// the checked-out branch, and the base falls back to main.
TEST_F(PrTest, CreateFromTheCurrentBranch) {
  forgejo.on("POST", "repos/o/n/pulls", FakeResponse::json(201, createdPR));
  auto r = runAtHost({"pr", "create", "--title", "feat: thing", "--body", "See <here>."}, inDir(wc.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "#31 feat: thing\nhttps://forgejo.example/o/n/pulls/31\n");
  auto reqs = forgejo.requests();
  // A wrong count must end the test here, because the checks below index reqs[0].
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Routes are registered without the /api/v1 prefix, but recorded paths carry it.
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/o/n/pulls");
  EXPECT_EQ(reqs[0].header("authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  // Compared byte for byte, so key order counts too. The angle brackets must arrive as JSON
  // escapes; in the raw string each escape is six literal characters.
  EXPECT_EQ(reqs[0].body,
            R"({"title":"feat: thing","body":"See \u003chere\u003e.","head":"feat/thing","base":"main"})");
}

// The body sources have a fixed precedence: stdin beats the file, the file beats --body, and with
// none of them an empty body is sent. The first case gives all three at once, and each later one
// drops the current winner.
TEST_F(PrTest, CreateBodySources) {
  forgejo.on("POST", "repos/x/y/pulls", FakeResponse::json(201, createdPR));
  const auto file = plainDir.write("body.md", "from file\n");
  struct Case {
    std::vector<std::string> flags;
    std::string stdinData;
    // Expected text between the JSON quotes, already escaped: "from file\\n" is a backslash and an
    // n, standing for the line break that ends the file.
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"--body", "flag", "--body-file", file, "--stdin"}, "from stdin\n", "from stdin\\n"},
      {{"--body", "flag", "--body-file", file}, "", "from file\\n"},
      {{"--body", "flag"}, "", "flag"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // Without this the second case would see two requests and fail the count of one.
    forgejo.http().clearRequests();
    std::vector<std::string> args = {"pr", "create", "--title", "t",      "--head",
                                     "h",  "--base", "dev",     "--repo", "x/y"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runAtHost(args, inDir(plainDir.path(), c.stdinData));
    ASSERT_TRUE(succeeded(r));
    auto reqs = forgejo.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v1/repos/x/y/pulls");
    EXPECT_EQ(reqs[0].body, R"({"title":"t","body":")" + c.body + R"(","head":"h","base":"dev"})");
  }
  forgejo.http().clearRequests();
  // An unreadable body file ends the command before anything is posted, even though title,
  // repository and head are all given.
  auto r = runAtHost(
      {"pr", "create", "--title", "t", "--repo", "x/y", "--head", "h", "--body-file", "/nonexistent/b.md"},
      inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "reading /nonexistent/b.md: open /nonexistent/b.md: no such file or directory"));
  EXPECT_TRUE(forgejo.requests().empty());
}

// A detached HEAD is no local error: the branch name is simply empty and goes out as such, leaving
// the refusal to the server. Compare CreateChecksInOrder, where git itself fails and the command
// stops.
TEST_F(PrTest, DetachedHeadSendsAnEmptyHead) {
  // Detaching needs a commit for HEAD to point at.
  wc.commit();
  wc.git({"checkout", "-q", "--detach"});
  forgejo.on("POST", "repos/o/n/pulls", FakeResponse::json(422, "{\"message\":\"head is empty\"}\n"));
  auto r = runAtHost({"pr", "create", "--title", "t"}, inDir(wc.path()));
  // The server's answer ends in a line break, which is trimmed before it is put into the error.
  EXPECT_TRUE(failedWith(r, "create PR: HTTP 422: {\"message\":\"head is empty\"}"));
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"title":"t","body":"","head":"","base":"main"})");
}

// Each step removes the previous obstacle, so the message shows which check comes next:
// repository, then token, then branch. Swapping two checks in the command would change the message
// of a step here.
TEST_F(PrTest, CreateChecksInOrder) {
  fenno.unsetEnv("FORGEJO_TOKEN");
  // Outside a working copy the repository fails first, before the token.
  auto r = runAtHost({"pr", "create", "--title", "t"}, inDir(plainDir.path()));
  EXPECT_TRUE(
      failedWith(r,
                 "--repo not set and could not infer from git remote: git remote get-url origin: exit "
                 "status 128"));
  r = runAtHost({"pr", "create", "--title", "t"}, inDir(wc.path()));
  EXPECT_TRUE(
      failedWith(r,
                 "no Forgejo token found; set FORGEJO_TOKEN, run 'fenno forgejo provision --save', or "
                 "configure tea"));
  // With a token, a --repo but no branch to be had: git fails outside a working copy.
  fenno.setEnv("FORGEJO_TOKEN", "tok-123");
  r = runAtHost({"pr", "create", "--title", "t", "--repo", "o/n"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "--head not set and could not determine current branch: exit status 128"));
  // Repository, token and branch are all available now, so the missing title is the only thing
  // left to complain about.
  r = runAtHost({"pr", "create", "--repo", "o/n"}, inDir(wc.path()));
  EXPECT_TRUE(failedWith(r, "required flag(s) \"title\" not set"));
  EXPECT_TRUE(forgejo.requests().empty());
}

// The slot's name selects the entry in the credentials file. Two entries with different tokens are
// written, and the wanted one is second, so taking the first entry would show up as "token one".
TEST_F(PrTest, SlotCredentialsGiveTheSlotsIdentity) {
  // An environment token would win over the file, as the second half of this test shows.
  fenno.unsetEnv("FORGEJO_TOKEN");
  GitWorkdir slot("https://forgejo.example/o/n.git", "fenno-slot-2");
  const auto creds = plainDir.write(
      "credentials.json",
      R"({"fenno-slot-1":{"forgejo_token":"one"},"fenno-slot-2":{"forgejo_token":"slot-two"}})");
  fenno.setEnv("FENNO_CREDENTIALS_PATH", creds);
  forgejo.on("GET", "repos/o/n/pulls", FakeResponse::json(200, "[]"));
  auto r = runAtHost({"pr", "list"}, inDir(slot.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "No pull requests found.\n");
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "token slot-two");

  // The environment comes first.
  fenno.setEnv("FORGEJO_TOKEN", "env-token");
  r = runAtHost({"pr", "ls"}, inDir(slot.path()));
  ASSERT_TRUE(succeeded(r));
  // The record still holds the request from the first run, so the newest one is taken.
  EXPECT_EQ(forgejo.requests().back().header("authorization"), "token env-token");
}

// Titles are cut by bytes but padded by characters. The first one is cut to 36 bytes plus "...",
// 39 bytes in all; as the accented letter takes two bytes, that is 38 characters, so two spaces
// fill the 40-wide column and a third separates it from the URL. The 39-byte title passes uncut.
TEST_F(PrTest, ListTable) {
  forgejo.on("GET", "repos/o/n/pulls", FakeResponse::json(200, R"([
      {"number":7,"title":"fix: caf\u00e9 au lait crash on empty cup handling ok","state":"open","html_url":"https://f/o/n/pulls/7"},
      {"number":123456,"title":"short","state":"closed","html_url":"https://f/o/n/pulls/123456"},
      {"number":8,"title":"exactly thirty-nine bytes long title...","state":"open","html_url":"u8"}])"));
  for (const char* verb : {"list", "ls"}) {
    forgejo.http().clearRequests();
    auto r = runAtHost({"pr", verb, "--state", "all"}, inDir(wc.path()));
    ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(r.out,
              "INDEX  STATE      TITLE                                    URL\n" + std::string(90, '-') +
                  "\n"
                  "7      open       fix: caf\u00e9 au lait crash on empty cu...   https://f/o/n/pulls/7\n"
                  "123456 closed     short                                    https://f/o/n/pulls/123456\n"
                  "8      open       exactly thirty-nine bytes long title...  u8\n");
    // The default limit of 20 is sent along with the requested state.
    EXPECT_EQ(forgejo.requestLines(),
              std::vector<std::string>{"GET /api/v1/repos/o/n/pulls?state=all&limit=20"});
  }
}

TEST_F(PrTest, RequestsGiveUpAtTheTimeLimit) {
  // The limit is 15 seconds; the setting lowers it so the test need not wait
  // that long (the default is checked with the setting's rules).
  fenno.setEnv("FENNO_FORGEJO_TIMEOUT_MS", "1500");
  FakeResponse slow = FakeResponse::json(200, "[]");
  // Far beyond the lowered limit, so an answer cannot arrive before the client gives up.
  slow.delay = std::chrono::seconds(30);
  forgejo.on("GET", "repos/o/n/pulls", slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = runAtHost({"pr", "list"}, inDir(wc.path()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(failedWith(r, "Get \"https://" + forgejo.host() +
                                "/api/v1/repos/o/n/pulls?state=open&limit=20\": timed out after 1.5 "
                                "seconds waiting for the response headers"));
  // Not sooner: the limit is the client's, not the server's or a default one.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  forgejo.http().stop();
}

TEST_F(PrTest, ListFailures) {
  // The surrounding blanks and line break are trimmed, so the message ends in plain "oops".
  forgejo.on("GET", "repos/o/n/pulls", FakeResponse::text(500, " oops \n"));
  auto r = runAtHost({"pr", "list"}, inDir(wc.path()));
  EXPECT_TRUE(failedWith(r, "Forgejo returned HTTP 500: oops"));
  // Valid JSON of the wrong shape is an error too, not an empty list.
  forgejo.on("GET", "repos/o/n/pulls", FakeResponse::json(200, "{}"));
  r = runAtHost({"pr", "list"}, inDir(wc.path()));
  EXPECT_TRUE(failedWith(r, "parsing response: expected an array, found an object"));
}

// The pull request is printed before its comments are fetched, so a failure in the second step
// still leaves the first part on stdout.
TEST_F(PrTest, ViewWithComments) {
  forgejo.on("GET", "repos/o/n/pulls/31",
             FakeResponse::json(200, R"({"number":31,"title":"feat: thing","state":"open","body":"Does it.",
               "html_url":"https://f/o/n/pulls/31","user":{"login":"fenno-bot-1"},"head":{"ref":"feat/thing"},
               "base":{"ref":"main"},"created_at":"2024-01-01T00:00:00Z"})"));
  forgejo.on("GET", "repos/o/n/issues/31/comments",
             FakeResponse::json(200, R"([{"id":4,"body":"LGTM","user":{"login":"rev"},
               "created_at":"2024-06-30T22:15:00-07:00"}])"));
  const std::string head =
      "# #31 feat: thing (open)\n\n@fenno-bot-1 \u00b7 feat/thing \u2192 main \u00b7 "
      "https://f/o/n/pulls/31\n\nDoes it.\n";
  auto r = runAtHost({"pr", "view", "31"}, inDir(wc.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, head);

  r = runAtHost({"pr", "view", "31", "--comments"}, inDir(wc.path()));
  ASSERT_TRUE(succeeded(r));
  // The time keeps the offset it was sent with: 22:15 at -07:00 prints as 22:15, where a
  // conversion to UTC would give 05:15 on the next day.
  EXPECT_EQ(r.out, head + "\n---\n**@rev** \u00b7 2024-06-30 22:15\n\nLGTM\n");
  EXPECT_EQ(forgejo.requestLines().back(), "GET /api/v1/repos/o/n/issues/31/comments");

  forgejo.on("GET", "repos/o/n/issues/31/comments", FakeResponse::text(500, "x\n"));
  r = runAtHost({"pr", "view", "31", "--comments"}, inDir(wc.path()));
  EXPECT_TRUE(failedWith(r, "fetching comments: Forgejo returned HTTP 500: x"));
  EXPECT_EQ(r.out, head);
  forgejo.on("GET", "repos/o/n/issues/31/comments", FakeResponse::text(200, "nope"));
  r = runAtHost({"pr", "view", "31", "--comments"}, inDir(wc.path()));
  // The parser takes the n for the start of null and stops at the o in column 2.
  EXPECT_TRUE(failedWith(
      r, "parsing comments: line 1 column 2: invalid character 'o' in literal null (expecting 'u')"));
  EXPECT_EQ(r.out, head);
}

// Fields absent from the reply print as empty text, which leaves only the separators in the second
// line, while an absent body gets a placeholder.
TEST_F(PrTest, ViewEmptyBodyAndNumberChecks) {
  forgejo.on("GET", "repos/o/n/pulls/2",
             FakeResponse::json(200, R"({"number":2,"title":"t","state":"merged"})"));
  auto r = runAtHost({"pr", "view", "2"}, inDir(wc.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "# #2 t (merged)\n\n@ \u00b7  \u2192  \u00b7 \n\n_(no body)_\n");

  forgejo.http().clearRequests();
  // The number is judged first, even outside a working copy.
  for (const char* cmd : {"view", "merge"}) {
    // In plainDir a repository lookup would fail with the message about --repo, so seeing the
    // number message proves the order.
    r = runAtHost({"pr", cmd, "abc"}, inDir(plainDir.path()));
    EXPECT_TRUE(failedWith(r, "PR number must be a positive integer, got \"abc\""));
    r = runAtHost({"pr", cmd, "0"}, inDir(plainDir.path()));
    EXPECT_TRUE(failedWith(r, "PR number must be a positive integer, got \"0\""));
    r = runAtHost({"pr", cmd}, inDir(plainDir.path()));
    EXPECT_TRUE(failedWith(r, "accepts 1 arg(s), received 0"));
  }
  forgejo.on("GET", "repos/o/n/pulls/9", FakeResponse::json(404, "{\"message\":\"not found\"}"));
  r = runAtHost({"pr", "view", "9"}, inDir(wc.path()));
  EXPECT_TRUE(failedWith(r, "Forgejo returned HTTP 404: {\"message\":\"not found\"}"));
}

// Both 200 and 204 count as merged. Other answers give an error with the number, the status and
// the trimmed reply, and nothing on stdout.
TEST_F(PrTest, Merge) {
  struct Case {
    FakeResponse answer;
    std::string message;  // empty: merged
  };
  const std::vector<Case> cases = {
      {FakeResponse::text(200, ""), ""},
      {FakeResponse::text(204, ""), ""},
      {FakeResponse::json(405, "{\"message\":\"not mergeable\"}\n"),
       "merge PR #31: HTTP 405: {\"message\":\"not mergeable\"}"},
      {FakeResponse::text(409, "  conflict  "), "merge PR #31: HTTP 409: conflict"},
  };
  for (const auto& c : cases) {
    forgejo.http().clearRequests();
    // Replaces the answer of the previous case on the same route.
    forgejo.on("POST", "repos/o/n/pulls/31/merge", c.answer);
    auto r = runAtHost({"pr", "merge", "31", "--style", "rebase"}, inDir(wc.path()));
    if (c.message.empty()) {
      ASSERT_TRUE(succeeded(r));
      EXPECT_EQ(r.out, "PR #31 merged.\n");
    } else {
      EXPECT_TRUE(failedWith(r, c.message));
      EXPECT_EQ(r.out, "");
    }
    auto reqs = forgejo.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"Do":"rebase"})");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  }
  // Without --style the merge is sent as a squash.
  forgejo.http().clearRequests();
  forgejo.on("POST", "repos/o/n/pulls/31/merge", FakeResponse::text(200, ""));
  auto r = runAtHost({"pr", "merge", "31"}, inDir(wc.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(forgejo.requests().at(0).body, R"({"Do":"squash"})");
}

}  // namespace
}  // namespace fenno::test
