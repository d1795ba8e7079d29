#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blackbox/forgejo/forgejo_fixture.h"

namespace fenno::test {
namespace {

using WorkflowTest = ForgejoToolsTest;

// Registered paths leave out the `/api/v1/` prefix that shows up in the recorded requests. The
// runs below that give no --repo are expected to end up at pelmark/fenno, even from a directory
// that is no git working copy.
const char* const workflowDir = "repos/pelmark/fenno/contents/.forgejo/workflows";

TEST_F(WorkflowTest, ListTable) {
  forgejo.on("GET", workflowDir, FakeResponse::json(200, R"([
      {"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file","size":120},
      {"name":"d\u00e9ploy-to-the-production-cluster-now.yaml","path":".forgejo/workflows/d\u00e9ploy-to-the-production-cluster-now.yaml"},
      {"name":"README.md","path":".forgejo/workflows/README.md","type":"file"}])"));
  // `list` tolerates a surplus argument, unlike `run`, which insists on exactly one.
  auto r = runAtHost({"ci", "workflow", "list", "ignored-extra"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  // The name column is 40 wide but does not cut: the 41-character name pushes its path one column
  // to the right. The second entry has no `type` and README.md is no YAML file, yet both are
  // listed, so neither field filters the rows.
  EXPECT_EQ(r.out, "FILE                                     PATH\n" + std::string(80, '-') +
                       "\n"
                       "ci.yml                                   .forgejo/workflows/ci.yml\n"
                       "d\u00e9ploy-to-the-production-cluster-now.yaml .forgejo/workflows/"
                       "d\u00e9ploy-to-the-production-cluster-now.yaml\n"
                       "README.md                                .forgejo/workflows/README.md\n");
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
}

TEST_F(WorkflowTest, ListEmptyAndFailures) {
  forgejo.on("GET", "repos/o/n/contents/.forgejo/workflows", FakeResponse::json(200, "[]"));
  auto r = runAtHost({"ci", "workflow", "list", "--repo", "o/n"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "no workflows found\n");

  // None of the three directories (or a repository it cannot read): the
  // first 404 is the failure, never an empty list.
  forgejo.http().clearRequests();
  const std::string contents = "repos/pelmark/fenno/contents/";
  forgejo.on("GET", contents + ".forgejo/workflows", FakeResponse::json(404, R"({"message":"first"})"));
  forgejo.on("GET", contents + ".gitea/workflows", FakeResponse::json(404, R"({"message":"second"})"));
  r = runAtHost({"ci", "workflow", "list"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "listing workflows: HTTP 404: {\"message\":\"first\"}"));
  EXPECT_EQ(r.out, "");
  // The .github path has no answer registered here, but the count shows it was still asked.
  // Without the clearRequests above, the request of the o/n run would be counted too.
  EXPECT_EQ(forgejo.requestLines().size(), 3u);

  // A status other than 404 on the first directory ends the search with that error. The body goes
  // into the message unchanged, including its final newline, which issue view would trim.
  forgejo.on("GET", workflowDir, FakeResponse::json(500, "{\"message\":\"GetContentsOrList\"}\n"));
  r = runAtHost({"ci", "workflow", "list"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "listing workflows: HTTP 500: {\"message\":\"GetContentsOrList\"}\n"));

  // A successful status is not enough: an object where the directory listing should be is reported
  // as an error, not shown as one row.
  forgejo.on("GET", workflowDir, FakeResponse::json(200, R"({"name":"ci.yml"})"));
  r = runAtHost({"ci", "workflow", "list"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "listing workflows: expected an array, found an object"));
}

// Forgejo runs workflows from .forgejo/workflows, else .gitea/workflows,
// else .github/workflows (the first that exists).
TEST_F(WorkflowTest, ListLooksInEachWorkflowDirectoryInTurn) {
  const std::string contents = "repos/pelmark/fenno/contents/";
  // GET contents of a missing path: 404 (swagger op repoGetContents).
  const auto missing = FakeResponse::json(404, R"({"message":"object does not exist"})");
  forgejo.on("GET", contents + ".forgejo/workflows", missing);
  forgejo.on("GET", contents + ".gitea/workflows", missing);
  forgejo.on("GET", contents + ".github/workflows",
             FakeResponse::json(200, R"([{"name":"ci.yml","path":".github/workflows/ci.yml","type":"file"}])"));
  auto r = runAtHost({"ci", "workflow", "list"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "FILE                                     PATH\n" + std::string(80, '-') +
                       "\nci.yml                                   .github/workflows/ci.yml\n");
  EXPECT_EQ(forgejo.requestLines(),
            (std::vector<std::string>{"GET /api/v1/repos/pelmark/fenno/contents/.forgejo/workflows",
                                      "GET /api/v1/repos/pelmark/fenno/contents/.gitea/workflows",
                                      "GET /api/v1/repos/pelmark/fenno/contents/.github/workflows"}));

  // The first that exists wins.
  forgejo.http().clearRequests();
  // This replaces the 404 for .gitea only. .forgejo still answers 404 and .github still has its
  // list, so the two requests counted below mean the search stopped at .gitea.
  forgejo.on("GET", contents + ".gitea/workflows",
             FakeResponse::json(200, R"([{"name":"build.yaml","path":".gitea/workflows/build.yaml"}])"));
  r = runAtHost({"ci", "workflow", "list", "--format", "json"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "[\n  {\n    \"name\": \"build.yaml\",\n    \"path\": \".gitea/workflows/build.yaml\"\n  }\n]\n");
  EXPECT_EQ(forgejo.requestLines().size(), 2u);
}

TEST_F(WorkflowTest, Dispatch) {
  const std::string path = "repos/pelmark/fenno/actions/workflows/ci.yml/dispatches";
  forgejo.on("POST", path, FakeResponse::text(204, ""));
  auto r = runAtHost({"ci", "workflow", "run", "ci.yml"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"main\"\n");

  // The ref holds quotes and a tab to check escaping in two places: the quoted ref in the printed
  // line and the JSON string in the request body.
  r = runAtHost({"ci", "workflow", "run", "ci.yml", "--ref", "feat/\"q\"\t"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"feat/\\\"q\\\"\\t\"\n");

  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/" + path);
  EXPECT_EQ(reqs[0].header("authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"ref":"main"})");
  EXPECT_EQ(reqs[1].body, R"({"ref":"feat/\"q\"\t"})");
}

TEST_F(WorkflowTest, DispatchFailures) {
  // The two leading spaces and the final newline must survive in the message, hence three spaces
  // after `HTTP 422:` below, one from the message and two from the body.
  forgejo.on("POST", "repos/o/n/actions/workflows/ci.yml/dispatches",
             FakeResponse::json(422, "  {\"message\":\"workflow_dispatch not configured\"}\n"));
  auto r = runAtHost({"ci", "workflow", "run", "ci.yml", "--repo", "o/n"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(
      r, "dispatching workflow: HTTP 422:   {\"message\":\"workflow_dispatch not configured\"}\n"));
  EXPECT_EQ(r.out, "");

  // The argument count is checked before the token is looked for.
  fenno.unsetEnv("FORGEJO_TOKEN");
  r = runAtHost({"ci", "workflow", "run"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "accepts 1 arg(s), received 0"));
  r = runAtHost({"ci", "workflow", "run", "a.yml", "b.yml"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "accepts 1 arg(s), received 2"));
  r = runAtHost({"ci", "workflow", "run", "a.yml"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "no token found; set FORGEJO_TOKEN or configure tea"));
  r = runAtHost({"ci", "workflow", "list"}, inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "no token found; set FORGEJO_TOKEN or configure tea"));
  // The one request is the rejected dispatch at the top. The runs with a wrong argument count or
  // without a token stopped before sending anything.
  EXPECT_EQ(forgejo.requests().size(), 1u);
}

}  // namespace
}  // namespace fenno::test
