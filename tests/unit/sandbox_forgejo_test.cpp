// The sandbox's Forgejo lists a repository's comments as Forgejo does, and
// its webhook records name the comment, so the demo and the chaos bench
// can sweep the record the dispatcher reads.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "forgejo/repo_comments.h"
#include "sandbox/forgejo.h"

namespace fenno {
namespace {

TEST(SandboxForgejo, RepoCommentsPagedAndRecordsNameTheComment) {
  sandbox::Forgejo f;
  f.addUser("tok", "alice");
  std::vector<std::string> records;
  for (int n = 1; n <= 4; ++n) f.addIssue("o/r", n, "t");
  f.addIssue("x/y", 1, "t");
  f.setPublish([&](const std::string& r) { records.push_back(r); });
  ASSERT_FALSE(f.start("127.0.0.1", 0));
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(f.postComment("tok", "o/r", 1 + i % 4, "c").ok());
  ASSERT_TRUE(f.postComment("tok", "x/y", 1, "elsewhere").ok());

  HttpClient client(std::chrono::seconds(5));
  auto got = listRepoComments(client, {f.url(), "tok", "o/r", Time::fromUnix(Time::now().unixSec - 60)});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 55u);
  for (int i = 0; i < 55; ++i) {
    EXPECT_EQ((*got)[i].id, i + 1);
    EXPECT_EQ((*got)[i].issue, 1 + i % 4);
    EXPECT_EQ((*got)[i].user, "alice");
  }
  // Nothing updated after now; a bad time is refused as Forgejo does.
  auto later = listRepoComments(client, {f.url(), "tok", "o/r", Time::fromUnix(Time::now().unixSec + 60)});
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->empty());
  auto bad = client.get(f.url() + "/api/v1/repos/o/r/issues/comments?since=2026-01-01T00:00:00+01:00",
                        {{"Authorization", "token tok"}});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 422);  // the raw '+' reads as a space

  ASSERT_EQ(records.size(), 56u);
  auto first = jsonParse(records[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(jsonInt(*first, "comment_id"), 1);
  EXPECT_EQ(jsonString(*first, "event"), "issue_comment");
}

// The per-issue list as Forgejo serves it: every comment at once, counted
// in X-Total-Count, whatever page is asked for; and GET /user for a token.
TEST(SandboxForgejo, IssueCommentsWholeAndTheCurrentUser) {
  sandbox::Forgejo f;
  f.addUser("tok", "alice");
  f.addIssue("o/r", 7, "t");
  ASSERT_FALSE(f.start("127.0.0.1", 0));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.postComment("tok", "o/r", 7, "c").ok());
  HttpClient client(std::chrono::seconds(5));
  for (const char* query : {"", "?limit=50", "?limit=50&page=2"}) {
    SCOPED_TRACE(query);
    auto list = client.get(f.url() + "/api/v1/repos/o/r/issues/7/comments" + query, {{"Authorization", "token tok"}});
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->header("x-total-count"), "50");
    auto parsed = jsonParse(list->body);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->size(), 50u);
  }

  auto me = client.get(f.url() + "/api/v1/user", {{"Authorization", "token tok"}});
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(jsonString(*jsonParse(me->body), "login"), "alice");
  auto stranger = client.get(f.url() + "/api/v1/user", {{"Authorization", "token nope"}});
  ASSERT_TRUE(stranger.ok());
  EXPECT_EQ(stranger->status, 401);
}

// Only the issues it was given or that were created through it exist: any
// other number is Forgejo's 404, on every issue route. State follows
// PATCH as Forgejo's does, with closed_at, and pull_request is null.
TEST(SandboxForgejo, IssuesExistOnlyOnceMadeAndCloseAsForgejoDoes) {
  sandbox::Forgejo f;
  f.addUser("tok", "alice");
  f.addIssue("o/r", 12, "The build is broken", "alice");
  ASSERT_FALSE(f.start("127.0.0.1", 0));
  HttpClient client(std::chrono::seconds(5));
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = client.send({method, f.url() + "/api/v1/repos/" + path, {{"Authorization", "token tok"}}, body});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : HttpResponse{};
  };
  const std::string missing =
      R"({"message":"The target couldn't be found.","url":")" + f.url() + R"(/api/swagger","errors":[]})";
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } unknown[] = {
      {"GET", "o/r/issues/13", ""},
      {"PATCH", "o/r/issues/13", R"({"state":"closed"})"},
      {"GET", "o/r/issues/13/comments", ""},
      {"POST", "o/r/issues/13/comments", R"({"body":"hi"})"},
      {"GET", "x/y/issues/12", ""},
  };
  for (const auto& c : unknown) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.body, missing) << c.method << " " << c.path;
  }
  EXPECT_TRUE(f.comments().empty());

  auto open = jsonParse(call("GET", "o/r/issues/12").body);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(jsonString(*open, "state"), "open");
  EXPECT_TRUE((*open)["closed_at"].is_null());
  EXPECT_TRUE((*open)["pull_request"].is_null());
  EXPECT_EQ(jsonString((*open)["user"], "login"), "alice");

  // Created: numbered after the highest, then commented on like any other.
  auto made = call("POST", "o/r/issues", R"({"title":"Add tests","body":"please"})");
  EXPECT_EQ(made.status, 201);
  auto created = jsonParse(made.body);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(jsonInt(*created, "number"), 13);
  EXPECT_EQ(jsonString(*created, "title"), "Add tests");
  EXPECT_EQ(call("POST", "o/r/issues/13/comments", R"({"body":"hi"})").status, 201);
  EXPECT_EQ(call("POST", "o/r/issues", R"({"body":"no title"})").status, 422);

  auto closing = call("PATCH", "o/r/issues/13", R"({"state":"closed"})");
  EXPECT_EQ(closing.status, 201);
  auto closed = jsonParse(call("GET", "o/r/issues/13").body);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(jsonString(*closed, "state"), "closed");
  EXPECT_TRUE(parseRFC3339(jsonString(*closed, "closed_at")).ok()) << closed->dump();
  EXPECT_EQ(jsonInt(*closed, "comments"), 1);
  EXPECT_EQ(jsonString(*closed, "title"), "Add tests");
  EXPECT_EQ(call("PATCH", "o/r/issues/13", R"({"state":"gone"})").status, 412);

  auto reopened = jsonParse(call("PATCH", "o/r/issues/13", R"({"state":"open"})").body);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(jsonString(*reopened, "state"), "open");
  EXPECT_TRUE((*reopened)["closed_at"].is_null());
}

}  // namespace
}  // namespace fenno
