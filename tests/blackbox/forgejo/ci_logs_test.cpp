#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "blackbox/forgejo/forgejo_fixture.h"

namespace fenno::test {
namespace {

// The default times lie 65 seconds apart, which is why runs built without times show a duration of
// 1m05s in the expected tables.
std::string runJson(int id, int index, const std::string& ref, const std::string& status,
                    const std::string& event, const std::string& title,
                    const std::string& created = "2024-05-01T10:00:00Z",
                    const std::string& updated = "2024-05-01T10:01:05Z") {
  // Doubled braces are fmt's escape for literal ones. The values go in without JSON escaping, so a
  // quote or backslash in a title would produce invalid JSON.
  return fmt::format(
      R"({{"id":{},"index_in_repo":{},"prettyref":"{}","status":"{}","event":"{}","title":"{}","created":"{}","updated":"{}","html_url":"u"}})",
      id, index, ref, status, event, title, created, updated);
}

// `total`: what Forgejo counts over every page (-1: this page's size).
std::string runList(const std::vector<std::string>& runs, int total = -1) {
  // Also used for task pages, since the task list carries its items under the same workflow_runs
  // key. A total above the number of items tells the command that more pages follow.
  std::string out = R"({"total_count":)" + std::to_string(total < 0 ? runs.size() : static_cast<std::size_t>(total)) +
                    R"(,"workflow_runs":[)";
  for (std::size_t i = 0; i < runs.size(); ++i) out += (i ? "," : "") + runs[i];
  return out + "]}";
}

// `run` is what ties a task to its run: the command asks for pages of tasks of all runs and picks
// out those with the wanted run_number.
std::string taskJson(int id, int run, const std::string& name, const std::string& status = "success") {
  return fmt::format(
      R"({{"id":{},"name":"{}","run_number":{},"head_branch":"main","status":"{}","display_title":"t"}})", id,
      name, run, status);
}

// The columns are 7, 13, 10, 15 and 11 characters wide, gaps included, with the title last.
// Expected rows are padded to match, except that "pull_request" is longer than its column and
// pushes the title to the right.
const std::string runsHeader =
    "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') + "\n";
const std::string runsHint = "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
const std::string tasksHeader = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n";

class CiLogsTest : public ForgejoToolsTest {
 protected:
  CiLogsTest() {
    kubectl.servePodFiles();
    // The command looks kubectl up in PATH, so this setting makes it run the stub. A test that
    // replaces PATH again loses the stub.
    fenno.setEnv("PATH", kubectl.pathEnv());
  }

  // fenno ci logs <args> --host <fake>
  RunResult ciLogs(std::vector<std::string> args) const {
    // `args` is a copy, so the subcommand can be put in front without changing the caller's list.
    // Without --repo the command asks for pelmark/fenno, the repository named in the paths below.
    args.insert(args.begin(), {"ci", "logs"});
    return runAtHost(args, inDir(plainDir.path()));
  }

  // Paths are registered relative to the API root; the recorded request lines show them with
  // /api/v1/ in front.
  const std::string runsPath = "repos/pelmark/fenno/actions/runs";
  const std::string tasksPath = "repos/pelmark/fenno/actions/tasks";
  StubKubectl kubectl;
};

TEST_F(CiLogsTest, RunsOfMainByDefault) {
  // The three runs cover the duration column. 10:00:00+02:00 is 08:00:00 UTC, so an end at
  // 09:02:05Z gives 1h02m05s, which comes out wrong if the offset is ignored. Equal times, and an
  // end in year 1 for a run still going, both give "-".
  forgejo.onQueries(
      "GET", runsPath,
      {{"ref=refs%2Fheads%2Fmain&limit=20",
        FakeResponse::json(200, runList({runJson(90, 862, "main", "success", "push", "fix: build",
                                                 "2024-05-01T10:00:00+02:00", "2024-05-01T09:02:05Z"),
                                         runJson(89, 861, "a-very-long-branch-name", "failure", "push",
                                                 "T\u00eftle that is much longer than forty bytes, surely",
                                                 "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"),
                                         runJson(88, 860, "main", "running", "schedule", "nightly",
                                                 "2024-05-01T10:00:00Z", "0001-01-01T00:00:00Z")}))}});
  // --task without --logs does not fetch a log.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--task", "1326"}}) {
    auto r = ciLogs(args);
    ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(r.out, runsHeader +
                         "862    success      1h02m05s  main           push       fix: build\n"
                         "861    failure      -         a-very-long-b\u2026 push       "
                         "T\u00eftle that is much longer than forty b\u2026\n"
                         "860    running      -         main           schedule   nightly\n" +
                         runsHint);
  }
  auto reqs = forgejo.requests();
  // One request for each round of the loop, so --task on its own neither looks up the task nor
  // changes the list.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "token tok-123");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_TRUE(kubectl.calls().empty());
}

TEST_F(CiLogsTest, RunsOfABranchAndNoRuns) {
  // The branch is escaped as a query value: each slash becomes %2F and the space becomes a plus
  // sign.
  forgejo.onQueries("GET", "repos/o/n/actions/runs",
                    {{"ref=refs%2Fheads%2Ffeat%2Ffoo+bar&limit=20", FakeResponse::json(200, runList({}))}});
  auto r = ciLogs({"--repo", "o/n", "--branch", "feat/foo bar"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "no runs found\n");
}

TEST_F(CiLogsTest, RunsOfAPullRequestListedOnce) {
  forgejo.on("GET", "repos/pelmark/fenno/pulls/42",
             FakeResponse::json(200, R"({"number":42,"head":{"ref":"feat/foo","sha":"abc"}})"));
  // Runs of a pull request come from two lists: those on its branch, and the latest 50 of the
  // repository, where its own runs carry "#42" as their ref. Run 10 is in both lists, and run 13
  // belongs to another pull request.
  forgejo.onQueries(
      "GET", runsPath,
      {{"ref=refs%2Fheads%2Ffeat%2Ffoo&limit=20",
        FakeResponse::json(200, runList({runJson(12, 12, "feat/foo", "success", "push", "b12"),
                                         runJson(10, 10, "#42", "failure", "pull_request", "b10")}))},
       {"limit=50",
        FakeResponse::json(200, runList({runJson(14, 14, "#42", "running", "pull_request", "p14"),
                                         runJson(13, 13, "#41", "success", "pull_request", "p13"),
                                         runJson(10, 10, "#42", "failure", "pull_request", "b10"),
                                         runJson(11, 11, "#42", "success", "pull_request", "p11")}))}});
  auto r = ciLogs({"--pr", "42"});
  ASSERT_TRUE(succeeded(r));
  // The branch's runs come first, then the new ones from the second list, each in the server's
  // order. So 14 follows 10: the merged list is not sorted by index. Run 10 is not repeated and 13
  // is dropped.
  EXPECT_EQ(r.out, "PR #42 \u2192 branch: feat/foo\n\n" + runsHeader +
                       "12     success      1m05s     feat/foo       push       b12\n"
                       "10     failure      1m05s     #42            pull_request b10\n"
                       "14     running      1m05s     #42            pull_request p14\n"
                       "11     success      1m05s     #42            pull_request p11\n" +
                       runsHint);
  EXPECT_EQ(forgejo.requestLines(),
            (std::vector<std::string>{
                "GET /api/v1/repos/pelmark/fenno/pulls/42",
                "GET /api/v1/repos/pelmark/fenno/actions/runs?ref=refs%2Fheads%2Ffeat%2Ffoo&limit=20",
                "GET /api/v1/repos/pelmark/fenno/actions/runs?limit=50"}));

  // A given branch skips the lookup.
  forgejo.http().clearRequests();
  r = ciLogs({"--pr", "42", "--branch", "feat/foo"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out.rfind("PR #42 \u2192 branch: feat/foo\n\n" + runsHeader, 0), 0u);
  // The two requests left are the two run lists.
  EXPECT_EQ(forgejo.requestLines().size(), 2u);
}

TEST_F(CiLogsTest, RunListFailures) {
  forgejo.on("GET", "repos/pelmark/fenno/pulls/42",
             FakeResponse::json(404, "{\"message\":\"pr not found\"}\n"));
  // The pull request is looked up before anything is printed, so its failure leaves stdout empty
  // even with --run given.
  auto r = ciLogs({"--pr", "42", "--run", "862"});
  EXPECT_TRUE(failedWith(r, "fetching PR: HTTP 404: {\"message\":\"pr not found\"}\n"));
  EXPECT_EQ(r.out, "");

  forgejo.on("GET", "repos/pelmark/fenno/pulls/43", FakeResponse::json(200, R"({"head":{"ref":"b"}})"));
  forgejo.on("GET", runsPath, FakeResponse::text(500, " boom \n"));
  r = ciLogs({"--pr", "43"});
  // The pull request's line is out before the runs fail; the body is not trimmed.
  EXPECT_TRUE(failedWith(r, "fetching runs: HTTP 500:  boom \n"));
  EXPECT_EQ(r.out, "PR #43 \u2192 branch: b\n\n");

  std::string badID = runJson(1, 1, "main", "success", "push", "t");
  // Swaps the six characters "id":1 for a string value, leaving the rest of the run valid. The
  // error must then name the exact place, with items counted from 0.
  badID.replace(badID.find("\"id\":1"), 6, "\"id\":\"x\"");
  forgejo.on("GET", runsPath, FakeResponse::json(200, runList({badID})));
  r = ciLogs({});
  EXPECT_TRUE(failedWith(r, "fetching runs: workflow_runs[0].id: expected an integer, found a string"));

  fenno.unsetEnv("FORGEJO_TOKEN");
  // A task log is read through kubectl without asking Forgejo, yet the token is still required up
  // front. The unchanged request count and the empty call list show that the command stops before
  // doing either.
  const auto before = forgejo.requests().size();
  r = ciLogs({"--task", "5", "--logs"});
  EXPECT_TRUE(failedWith(r, "no token found; set FORGEJO_TOKEN or configure tea"));
  EXPECT_EQ(forgejo.requests().size(), before);
  EXPECT_TRUE(kubectl.calls().empty());
}

// The run list of a June 2025 Forgejo: RepoActionRun items (id, name,
// run_number, event, status, head_branch, head_sha, url, workflow_id), and no
// `ref` parameter, so every branch's runs come back whatever is asked.
TEST_F(CiLogsTest, RunsFromAnOlderForgejoFailNamingWhatIsMissing) {
  const std::string oldRuns = R"({"total_count":2,"workflow_runs":[)"
                              R"({"id":90,"name":"ci","run_number":862,"event":"push","status":"success",)"
                              R"("head_branch":"other","head_sha":"abc","url":"u","workflow_id":"ci.yml"},)"
                              R"({"id":89,"name":"ci","run_number":861,"event":"pull_request",)"
                              R"("status":"failure","head_branch":"feat","head_sha":"def","url":"u",)"
                              R"("workflow_id":"ci.yml"}]})";
  forgejo.onHandler("GET", runsPath, [oldRuns](const RecordedRequest&) { return FakeResponse::json(200, oldRuns); });
  forgejo.on("GET", "repos/pelmark/fenno/pulls/42", FakeResponse::json(200, R"({"head":{"ref":"feat"}})"));
  const std::string missing =
      "fetching runs: the Forgejo server sent runs without index_in_repo, prettyref, title, html_url, created, "
      "updated: this needs a newer Forgejo, whose run list has these fields and filters by ref";
  // Each way of listing runs has to fail alike, JSON output included, so that nobody takes
  // unfiltered runs for those of the branch they asked for.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--branch", "main"},
                                               {"--pr", "42"},
                                               {"--format", "json"}}) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    auto r = ciLogs(args);
    EXPECT_TRUE(failedWith(r, missing));
    EXPECT_EQ(r.out.find("INDEX"), std::string::npos) << r.out;
  }

  // The tasks of a run come from the task list, which both shapes share;
  // the run's heading is left out rather than printed empty.
  forgejo.onQueries("GET", tasksPath,
                    {{"limit=50&page=1", FakeResponse::json(200, runList({taskJson(1326, 862, "lint")}))}});
  auto r = ciLogs({"--run", "862"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, tasksHeader + "1326     success      lint\n" +
                       "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
}

TEST_F(CiLogsTest, TasksOfARun) {
  // Page 1 is full and still near run 862; page 2 is short and ends the scan.
  std::vector<std::string> page1;
  // Tasks 2000 and 1999 belong to run 863, 1998 and 1997 to run 862, the other 46 to run 861.
  // Newer runs are skipped without ending the scan, and so is a run just one older. The page's
  // count is 50 as well, so a full page leads to the next one whatever the count says.
  for (int i = 0; i < 50; ++i) page1.push_back(taskJson(2000 - i, i < 2 ? 863 : (i < 4 ? 862 : 861), "job"));
  forgejo.onQueries(
      "GET", tasksPath,
      {{"limit=50&page=1", FakeResponse::json(200, runList(page1))},
       {"limit=50&page=2", FakeResponse::json(200, runList({taskJson(1326, 862, "lint", "failure"),
                                                            taskJson(1325, 860, "x")}))}});
  forgejo.onQueries(
      "GET", runsPath,
      {{"run_number=862&limit=1",
        FakeResponse::json(200, runList({runJson(5, 862, "#42", "failure", "pull_request", "feat: y")}))}});
  auto r = ciLogs({"--run", "862"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out,
            "Run 862: failure [#42] feat: y\n\n" + tasksHeader +
                "1998     success      job\n"
                "1997     success      job\n"
                "1326     failure      lint\n"
                "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
  // The heading's run is looked up after the task scan, although it is printed first.
  EXPECT_EQ(
      forgejo.requestLines(),
      (std::vector<std::string>{"GET /api/v1/repos/pelmark/fenno/actions/tasks?limit=50&page=1",
                                "GET /api/v1/repos/pelmark/fenno/actions/tasks?limit=50&page=2",
                                "GET /api/v1/repos/pelmark/fenno/actions/runs?run_number=862&limit=1"}));
}

TEST_F(CiLogsTest, TaskScanStopRules) {
  const auto fullPage = [](int run) {
    std::vector<std::string> tasks;
    for (int i = 0; i < 50; ++i) tasks.push_back(taskJson(i + 1, run, "j"));
    return FakeResponse::json(200, runList(tasks));
  };
  struct Case {
    std::string name;
    // Gives the answer for a page number, counted from 1 as in the query.
    std::function<FakeResponse(int page)> page;
    int pagesAsked;
  };
  // The limits in numbers for run 500: a page ending in run 399 is 101 runs older and stops the
  // scan, while one ending in run 400 is exactly 100 older and lets it go on to page 3, where run
  // 1 ends it.
  const std::vector<Case> cases = {
      // Full pages of the run itself: at most ten pages are read.
      {"ten pages", [&](int) { return fullPage(500); }, 10},
      // An empty page ends the scan.
      {"empty page", [&](int p) { return p < 3 ? fullPage(500) : FakeResponse::json(200, runList({})); }, 3},
      // A page whose last task is more than 100 runs older ends it.
      {"far past", [&](int p) { return p < 2 ? fullPage(500) : fullPage(399); }, 2},
      {"just within", [&](int p) { return p < 2 ? fullPage(500) : (p < 3 ? fullPage(400) : fullPage(1)); },
       3},
      // A server serving 20 to a page (MAX_RESPONSE_ITEMS 20): short pages
      // go on while the count says more; the last one ends it.
      {"short pages",
       [&](int p) {
         // Pages of 20, 20 and 5 tasks add up to the count of 45. After page 2 the command has
         // seen 40, so it must ask once more.
         std::vector<std::string> tasks;
         for (int i = 0; i < (p < 3 ? 20 : 5); ++i) tasks.push_back(taskJson(i + 1, 500, "j"));
         return FakeResponse::json(200, runList(tasks, 45));
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forgejo.http().clearRequests();
    forgejo.onHandler("GET", tasksPath,
                      [&c](const RecordedRequest& req) { return c.page(std::stoi(req.queryValue("page"))); });
    forgejo.onQueries("GET", runsPath, {{"run_number=500&limit=1", FakeResponse::json(200, runList({}))}});
    auto r = ciLogs({"--run", "500"});
    ASSERT_TRUE(succeeded(r));
    // Task requests are counted alone, because the lookup for the heading is recorded in the same
    // list.
    int asked = 0;
    for (const auto& line : forgejo.requestLines())
      asked += line.find("/actions/tasks?") != std::string::npos;
    EXPECT_EQ(asked, c.pagesAsked);
    // The run lookup found nothing: no heading, just the table.
    EXPECT_EQ(r.out.rfind(tasksHeader, 0), 0u);
  }
}

TEST_F(CiLogsTest, NoTasksAndTaskFailures) {
  // The one task belongs to run 7, and a short page that reaches its count ends the scan. Finding
  // no task is a plain message with exit status 0, even with --logs.
  forgejo.onQueries("GET", tasksPath,
                    {{"limit=50&page=1", FakeResponse::json(200, runList({taskJson(1, 7, "j")}))}});
  auto r = ciLogs({"--run", "862", "--logs"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "no tasks found for run 862\n");

  forgejo.on("GET", tasksPath, FakeResponse::text(403, "forbidden"));
  r = ciLogs({"--run", "862"});
  EXPECT_TRUE(failedWith(r, "fetching tasks: HTTP 403: forbidden"));
}

TEST_F(CiLogsTest, TaskLogThroughKubectlAndZstd) {
  // Multi-byte characters and a missing final newline show that the log is printed byte for byte,
  // with nothing added.
  const std::string log = "2024-05-01T10:00:00Z step 1\n\xe2\x9c\x94 ok\nno newline at end";
  // The directory before the file name is the task number modulo 256 as two hex digits: 1326 = 5 *
  // 256 + 46, and 46 is 2e. Task 5 further down gives 05.
  kubectl.putCompressed("/data/gitea/actions_log/pelmark/fenno/2e/1326.log.zst", log);
  // --run is ignored when a task log is asked for.
  auto r = ciLogs({"--task", "1326", "--logs", "--run", "862"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, log);
  EXPECT_TRUE(forgejo.requests().empty());
  EXPECT_EQ(kubectl.calls(), (std::vector<std::vector<std::string>>{
                                 {"exec", "-n", "dev", "deployment/forgejo", "-c", "forgejo", "--", "cat",
                                  "/data/gitea/actions_log/pelmark/fenno/2e/1326.log.zst"}}));

  kubectl.putCompressed("/logs/o/n/05/5.log.zst", "five\n");
  r = ciLogs({"--task", "5", "--logs", "--repo", "o/n", "--namespace", "prod", "--deployment", "git",
              "--container", "app", "--log-prefix", "/logs"});
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "five\n");
  EXPECT_EQ(kubectl.calls().back(), (std::vector<std::string>{"exec", "-n", "prod", "deployment/git", "-c",
                                                              "app", "--", "cat", "/logs/o/n/05/5.log.zst"}));
}

TEST_F(CiLogsTest, TaskLogFailures) {
  // Task 256 is the wrap-around case: the remainder is 0, still written as two digits, 00. No file
  // has been put there yet, so the stub's cat fails.
  auto r = ciLogs({"--task", "256", "--logs"});
  EXPECT_TRUE(
      failedWith(r, "kubectl exec cat /data/gitea/actions_log/pelmark/fenno/00/256.log.zst: exit status 1"));
  // kubectl's own complaint reaches the user.
  EXPECT_NE(r.err.find("command terminated with exit code 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // Now kubectl succeeds and the decompression fails, which must be reported as a step of its own.
  kubectl.putRaw("/data/gitea/actions_log/pelmark/fenno/00/256.log.zst", "not zstd at all");
  r = ciLogs({"--task", "256", "--logs"});
  EXPECT_TRUE(failedWith(r, "zstd decompress: exit status 1"));
  EXPECT_EQ(r.out, "");

  fenno.setEnv("PATH", "/nonexistent");
  r = ciLogs({"--task", "256", "--logs"});
  EXPECT_TRUE(failedWith(r,
                         "kubectl exec cat /data/gitea/actions_log/pelmark/fenno/00/256.log.zst: exec: "
                         "\"kubectl\": executable file not found in $PATH"));
}

TEST_F(CiLogsTest, LogsOfAllTasksGoOnPastAFailure) {
  // Task 1300 belongs to another run, so its log must not be fetched. Of the other two, just 1327
  // gets a log file, which makes 1326 fail.
  forgejo.onQueries(
      "GET", tasksPath,
      {{"limit=50&page=1",
        FakeResponse::json(200, runList({taskJson(1327, 862, "test", "failure"), taskJson(1326, 862, "build"),
                                         taskJson(1300, 861, "old")}))}});
  kubectl.putCompressed("/data/gitea/actions_log/pelmark/fenno/2f/1327.log.zst", "test log\n");
  auto r = ciLogs({"--run", "862", "--logs"});
  ASSERT_TRUE(succeeded(r));
  // The heading of the failed task stays on stdout while its error goes to stderr, and the exit
  // status is still 0. A blank line separates a printed log from the next heading.
  EXPECT_EQ(r.out, "=== Task 1327: test [failure] ===\ntest log\n\n=== Task 1326: build [success] ===\n");
  EXPECT_NE(
      r.err.find(
          "  error fetching logs: kubectl exec cat /data/gitea/actions_log/pelmark/fenno/2e/1326.log.zst: "
          "exit status 1\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(kubectl.calls().size(), 2u);
}

}  // namespace
}  // namespace fenno::test
