// The sandbox's Forgejo lists a repository's comments as Forgejo does, and
// its webhook records name the comment, so the demo and the chaos bench
// can sweep the record the dispatcher reads.
#include <gtest/gtest.h>

#include "base/json.h"
#include "forgejo/repo_comments.h"
#include "sandbox/forgejo.h"

namespace fenno {
namespace {

TEST(SandboxForgejo, RepoCommentsPagedAndRecordsNameTheComment) {
  sandbox::Forgejo f;
  f.addUser("tok", "alice");
  std::vector<std::string> records;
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

}  // namespace
}  // namespace fenno
