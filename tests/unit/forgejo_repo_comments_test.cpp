// The repository-wide comment reader, against the fake that answers as
// Forgejo does: paging only with page=, inclusive since on the update time,
// (created, id) order, web URLs that name the number.
#include <gtest/gtest.h>

#include "forgejo/repo_comments.h"
#include "support/fake_forgejo.h"

namespace fenno {
namespace {

Time at(const char* rfc3339) { return parseRFC3339(rfc3339).value(); }

TEST(RepoComments, QueryKeepsTheOffsetAndWholeSeconds) {
  EXPECT_EQ(repoCommentsQuery(at("2026-01-02T03:04:05.9+01:00"), 1, 50),
            "since=2026-01-02T03%3A04%3A05%2B01%3A00&page=1&limit=50");
  EXPECT_EQ(repoCommentsQuery(at("2026-01-02T03:04:05Z"), 3, 10),
            "since=2026-01-02T03%3A04%3A05Z&page=3&limit=10");
  EXPECT_EQ(repoCommentsQuery(Time{}, 1, 50), "since=0001-01-01T00%3A00%3A00Z&page=1&limit=50");
}

TEST(RepoComments, NumberFromWebURL) {
  const struct {
    const char* url;
    int64_t number;
  } cases[] = {
      {"https://git.example.org/o/r/issues/12", 12},
      {"https://git.example.org/o/r/pulls/7/", 7},
      {"", 0},
      {"https://git.example.org/o/r/issues/", 0},
      {"https://h/o/r/issues/12a", 0},
      {"https://h/o/r/issues/99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(numberFromWebURL(c.url), c.number) << c.url;
}

TEST(RepoComments, DecodeTakesTheURLThatApplies) {
  auto items = decodeRepoComments(
      R"([{"id":5,"body":"/claude go","user":{"login":"alice"},"created_at":"2026-01-02T03:04:05+02:00",)"
      R"("updated_at":"2026-01-02T03:05:00+02:00","issue_url":"","pull_request_url":"https://h/o/r/pulls/9"},)"
      R"({"id":6,"body":"x","user":null,"created_at":"2026-01-02T03:04:06Z","issue_url":"https://h/o/r/issues/4",)"
      R"("pull_request_url":""}])");
  ASSERT_TRUE(items.ok()) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].issue, 9);
  EXPECT_TRUE((*items)[0].pull);
  EXPECT_EQ((*items)[0].user, "alice");
  EXPECT_EQ((*items)[0].createdAt.unixSec, at("2026-01-02T01:04:05Z").unixSec);
  EXPECT_EQ((*items)[1].issue, 4);
  EXPECT_FALSE((*items)[1].pull);
  EXPECT_EQ((*items)[1].user, "");
  EXPECT_FALSE(decodeRepoComments(R"({"message":"no"})").ok());
  EXPECT_FALSE(decodeRepoComments(R"([{"id":"5"}])").ok());
}

TEST(RepoComments, MergeKeepsOneCopyPerIdInCreationOrder) {
  auto c = [](int64_t id, const char* created, const char* body) {
    repoComment r;
    r.id = id;
    r.createdAt = at(created);
    r.body = body;
    return r;
  };
  std::vector<repoComment> all;
  EXPECT_EQ(mergeRepoComments(all, {c(3, "2026-01-01T00:00:02Z", "b"), c(1, "2026-01-01T00:00:02Z", "a")}),
            2u);
  // The boundary comment again, now edited, and an older one edited late.
  EXPECT_EQ(mergeRepoComments(all, {c(3, "2026-01-01T00:00:02Z", "b2"), c(0, "2026-01-01T00:00:01Z", "z")}),
            1u);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, 0);
  EXPECT_EQ(all[1].id, 1);
  EXPECT_EQ(all[2].id, 3);
  EXPECT_EQ(all[2].body, "b2");
}

TEST(RepoComments, ReadsEveryPageSinceTheWatermark) {
  test::FakeForgejo f(test::FakeHttpServer::Mode::Http);
  const Time base = at("2026-03-01T10:00:00Z");
  f.addComment("o/r", 1, "old", "before the watermark", Time::fromUnix(base.unixSec - 1));
  for (int i = 0; i < 120; ++i)
    f.addComment("o/r", 2 + i % 3, "u", "c", Time::fromUnix(base.unixSec + i / 10));
  f.addComment("x/y", 1, "other", "another repository", base);
  const int64_t edited = f.addComment("o/r", 8, "bob", "first", Time::fromUnix(base.unixSec - 100), true);
  f.editComment(edited, "/claude again", Time::fromUnix(base.unixSec + 5));

  HttpClient client(std::chrono::seconds(5));
  repoCommentsRequest req{f.url(), "tok", "o/r", toLocal(base)};
  auto got = listRepoComments(client, req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 121u);
  EXPECT_EQ(got->front().id, edited);  // created first, updated inside the window
  EXPECT_TRUE(got->front().pull);
  EXPECT_EQ(got->front().issue, 8);
  EXPECT_EQ(got->front().body, "/claude again");
  for (std::size_t i = 1; i + 1 < got->size(); ++i) {
    EXPECT_LE(std::make_pair((*got)[i].createdAt.unixSec, (*got)[i].id),
              std::make_pair((*got)[i + 1].createdAt.unixSec, (*got)[i + 1].id));
  }
  // Three pages of 50 (the last one short), each asked with page= and limit=.
  auto lines = f.requestLines();
  ASSERT_EQ(lines.size(), 3u);
  for (int p = 0; p < 3; ++p)
    EXPECT_NE(lines[p].find("&page=" + std::to_string(p + 1) + "&limit=50"), std::string::npos) << lines[p];

  // A server that serves fewer per page than asked: its count says when
  // all are in.
  f.setMaxResponseItems(20);
  auto capped = listRepoComments(client, req);
  ASSERT_TRUE(capped.ok()) << capped.error().message();
  EXPECT_EQ(capped->size(), 121u);
  EXPECT_EQ(f.requestLines().size(), 3u + 7u);

  // A refusal names the step and the server's answer.
  f.answerAll(404, R"({"message":"repo not found"})");
  auto refused = listRepoComments(client, req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "reading comments of o/r: Forgejo returned HTTP 404: {\"message\":\"repo not found\"}");
}

}  // namespace
}  // namespace fenno
