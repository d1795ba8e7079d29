/*
 * Checks `--format json` across the pull request, issue and CI commands, mostly by comparing it
 * with the table form of the same answers. The helpers at the top build server answers carrying
 * more fields than the program should print, and parseOut checks the form of the output before a
 * test looks at its values. The main rules are that JSON keeps whole values where a table cuts
 * them, prints an empty array where a table prints a sentence, and has no extra lines around it.
 * The last tests cover the --host check, which many commands share, and the generated bash
 * completion script.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "blackbox/forgejo/forgejo_fixture.h"

namespace fenno::test {
namespace {

// A title longer than any table's cut, and one that is not ASCII.
const std::string longTitle = "feat: a title that is far longer than the forty bytes a table keeps";
// Mixes two-, three- and four-byte UTF-8 characters, so a cut or a wrong escape in the middle of a
// character would make the comparison fail.
const std::string wideTitle = "fix: Größe \u00e9t\u00e9 \u65e5\u672c\u8a9e \u2014 emoji \U0001F680 ok";

// One pull request as the server would send it. The user's id, the head's sha and `mergeable` are
// there to be dropped: the expected output does not have them. The body holds a newline and
// `<b>&</b>` to show that such text comes back unchanged.
std::string prItem(int n, const std::string& title) {
  Json j = {{"number", n},
            {"title", title},
            {"state", "open"},
            {"body", "body of " + std::to_string(n) + "\n<b>&</b>"},
            {"html_url", fmt::format("https://forgejo.example/o/n/pulls/{}", n)},
            {"user", {{"login", "fenno-bot-1"}, {"id", 7}}},
            {"head", {{"ref", "feat/x"}, {"sha", "abc"}}},
            {"base", {{"ref", "main"}}},
            {"created_at", "2024-03-09T01:30:00+02:00"},
            {"mergeable", true}};
  return jsonEncode(j);
}

// Joins items that are already encoded; an empty vector gives `[]`.
std::string jsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// Builds `count` pull requests numbered from `from` upwards, so prItems(21, 20) gives 21 to 40.
// Because numbers and titles run on from page to page, the last row shows how many were taken and
// in which order.
std::vector<std::string> prItems(int from, int count) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) items.push_back(prItem(from + i, "pr " + std::to_string(from + i)));
  return items;
}

// Takes the answer by value and returns the changed copy. The total is independent of the items in
// the body, which lets one page of 20 announce 45.
FakeResponse withTotal(FakeResponse r, int total) {
  r.headers.emplace_back("X-Total-Count", std::to_string(total));
  return r;
}

// Standard output parsed as JSON; it must be the indented form and end with
// one newline.
Json parseOut(const RunResult& r) {
  // These checks are EXPECT and not ASSERT because ASSERT needs a function that returns void.
  // After a parse failure the caller gets a null value and goes on, so callers check the type or
  // size before they index.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto j = jsonParse(r.out);
  EXPECT_TRUE(j.ok()) << r.out;
  if (!j.ok()) return Json();
  // Encoding the parsed value again must give the same bytes. That catches wrong indentation as
  // well as any line before or after the JSON, such as a count of what was left out.
  EXPECT_EQ(jsonEncodeIndent(*j) + "\n", r.out);
  return *j;
}

using JsonOutputTest = ForgejoToolsTest;

TEST_F(JsonOutputTest, PrListGivesWholeValues) {
  forgejo.on("GET", "repos/o/n/pulls",
             withTotal(FakeResponse::json(200, jsonArray({prItem(7, longTitle), prItem(8, wideTitle)})), 2));
  auto r = runAtHost({"pr", "list", "--repo", "o/n", "--format", "json"}, inDir(plainDir.path()));
  Json out = parseOut(r);
  ASSERT_TRUE(out.is_array());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["title"], longTitle);
  EXPECT_EQ(out[1]["title"], wideTitle);
  const Json& pr = out[0];
  EXPECT_EQ(pr["number"], 7);
  EXPECT_EQ(pr["state"], "open");
  EXPECT_EQ(pr["body"], "body of 7\n<b>&</b>");
  EXPECT_EQ(pr["html_url"], "https://forgejo.example/o/n/pulls/7");
  // Nested objects are reduced too: the user's id and the head's sha were in the answer and must
  // be gone.
  EXPECT_EQ(pr["user"], Json({{"login", "fenno-bot-1"}}));
  EXPECT_EQ(pr["head"], Json({{"ref", "feat/x"}}));
  EXPECT_EQ(pr["base"], Json({{"ref", "main"}}));
  EXPECT_EQ(pr["created_at"], "2024-03-09T01:30:00+02:00");
  // Without flags the request asks for open pull requests, 20 to a page.
  EXPECT_EQ(forgejo.requestLines(),
            std::vector<std::string>{"GET /api/v1/repos/o/n/pulls?state=open&limit=20"});

  // The table of the same answer cuts the long title, the JSON did not.
  r = runAtHost({"pr", "list", "--repo", "o/n"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  // The cut title is 36 bytes and three dots.
  EXPECT_NE(r.out.find("feat: a title that is far longer tha..."), std::string::npos) << r.out;

  // Nothing found is an empty array, not the table's sentence.
  forgejo.on("GET", "repos/o/n/pulls", FakeResponse::json(200, "[]"));
  r = runAtHost({"pr", "list", "--repo", "o/n", "--format", "json"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(JsonOutputTest, PrListLimitAndPaging) {
  // Forgejo answers 20 to a page and counts them all in X-Total-Count.
  forgejo.onQueries(
      "GET", "repos/o/n/pulls",
      {{"state=all&limit=20", withTotal(FakeResponse::json(200, jsonArray(prItems(1, 20))), 45)},
       {"state=all&limit=20&page=2", withTotal(FakeResponse::json(200, jsonArray(prItems(21, 20))), 45)},
       {"state=all&limit=20&page=3", withTotal(FakeResponse::json(200, jsonArray(prItems(41, 5))), 45)}});
  // The first page is requested without a `page` parameter; later ones add it to the same query.
  const std::string page1 = "GET /api/v1/repos/o/n/pulls?state=all&limit=20";
  const std::string page2 = page1 + "&page=2";
  const std::string page3 = page1 + "&page=3";
  // `rows` is both the number of rows expected and the number of the last pull request, since they
  // count from 1. An empty `moreLine` means that nothing was left out, and `requests` lists the
  // exact pages in order.
  struct Case {
    std::vector<std::string> flags;
    std::size_t rows;
    std::string moreLine;
    std::vector<std::string> requests;
  };
  // The remainder is the total of 45 minus the rows shown. With --limit 30 two pages bring 40
  // items, 10 are dropped and 45 - 30 = 15 are announced. With --limit 500 fetching stops at 45
  // after the third page. The query says limit=20 in all cases, even for --limit 3, so the flag
  // decides how many pages are read and not how large they are.
  const std::vector<Case> cases = {
      {{}, 20, "(25 more; use --limit)\n", {page1}},
      {{"--limit", "3"}, 3, "(42 more; use --limit)\n", {page1}},
      {{"--limit", "30"}, 30, "(15 more; use --limit)\n", {page1, page2}},
      {{"--limit", "45"}, 45, "", {page1, page2, page3}},
      {{"--limit", "500"}, 45, "", {page1, page2, page3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    for (const bool json : {false, true}) {
      // Both forms must send the same requests, so the record is emptied before each run.
      forgejo.http().clearRequests();
      std::vector<std::string> args = {"pr", "list", "--repo", "o/n", "--state", "all"};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      if (json) args.insert(args.end(), {"--format", "json"});
      auto r = runAtHost(args, inDir(plainDir.path()));
      ASSERT_TRUE(succeeded(r));
      EXPECT_EQ(forgejo.requestLines(), c.requests);
      if (json) {
        Json out = parseOut(r);
        ASSERT_EQ(out.size(), c.rows);
        // The size alone would not notice a repeated or skipped page; the number of the last item
        // does.
        EXPECT_EQ(out.back()["number"], static_cast<int>(c.rows));
        continue;
      }
      // The title column is 40 wide: `pr ` takes three and the padded number the other 37.
      const std::string last = fmt::format(
          "{:<6} open       pr {:<37} https://forgejo.example/o/n/pulls/{}\n", c.rows, c.rows, c.rows);
      EXPECT_TRUE(r.out.size() >= last.size() + c.moreLine.size());
      EXPECT_EQ(r.out.substr(r.out.size() - last.size() - c.moreLine.size()), last + c.moreLine) << r.out;
      // The 2 stands for the two heading lines of the table; the line about further items counts
      // only when one is expected.
      EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')),
                2 + c.rows + (c.moreLine.empty() ? 0 : 1));
    }
  }

  // A server whose MAX_RESPONSE_ITEMS is below 20 serves shorter pages that
  // are not the last: its count says when all are in.
  forgejo.onQueries(
      "GET", "repos/s/p/pulls",
      {{"state=open&limit=20", withTotal(FakeResponse::json(200, jsonArray(prItems(1, 10))), 25)},
       {"state=open&limit=20&page=2", withTotal(FakeResponse::json(200, jsonArray(prItems(11, 10))), 25)},
       {"state=open&limit=20&page=3", withTotal(FakeResponse::json(200, jsonArray(prItems(21, 5))), 25)}});
  {
    // The pages hold 10, 10 and 5 items although 20 were asked for. A client that took a short
    // page for the last one would return 10 here instead of 25.
    auto shortPages = runAtHost({"pr", "list", "--repo", "s/p", "--limit", "30", "--format", "json"},
                                inDir(plainDir.path()));
    ASSERT_TRUE(succeeded(shortPages));
    EXPECT_EQ(parseOut(shortPages).size(), 25u);
  }

  // Without X-Total-Count nothing tells how many there are: a full page
  // gives no count line, a locally cut answer counts what it cut.
  forgejo.on("GET", "repos/x/y/pulls", FakeResponse::json(200, jsonArray(prItems(1, 20))));
  auto r = runAtHost({"pr", "list", "--repo", "x/y"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out.find("more; use"), std::string::npos);
  // 20 items arrived and 15 are shown, so 5 is what is known to be left out, not a total from the
  // server.
  r = runAtHost({"pr", "list", "--repo", "x/y", "--limit", "15"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_NE(r.out.find("\n(5 more; use --limit)\n"), std::string::npos);

  forgejo.http().clearRequests();
  // The value is checked before anything is sent. `-2` must be read as the value of --limit and
  // not as another flag.
  for (const std::string bad : {"0", "-2"}) {
    r = runAtHost({"pr", "list", "--repo", "o/n", "--limit", bad}, inDir(plainDir.path()));
    EXPECT_TRUE(failedWith(r, "--limit must be at least 1, got " + bad));
  }
  EXPECT_TRUE(forgejo.requests().empty());
}

// A comments page whose ids run from `from` on.
std::string commentItems(int from, int count) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) {
    Json c = {{"id", from + i},
              {"body", i == 0 ? wideTitle : fmt::format("c{}", from + i)},
              {"user", {{"login", "bob"}}},
              {"created_at", "2024-03-09T23:59:59-05:00"},
              {"html_url", "u"}};
    items.push_back(jsonEncode(c));
  }
  return jsonArray(items);
}

TEST_F(JsonOutputTest, IssueViewObjectWithComments) {
  // The empty body and the half second in `created_at` are there to come back exactly: JSON shows
  // neither the `_(no body)_` placeholder nor a shortened date.
  forgejo.on(
      "GET", "repos/o/n/issues/12",
      FakeResponse::json(200, jsonEncode(Json{{"number", 12},
                                              {"title", wideTitle},
                                              {"state", "open"},
                                              {"body", ""},
                                              {"user", {{"login", "alice"}}},
                                              {"created_at", "2024-03-09T01:30:00.5+02:00"},
                                              {"html_url", "https://forgejo.example/o/n/issues/12"}})));
  // The per-issue list has no paging (swagger op issueGetComments: since and
  // before only): every comment in one answer, X-Total-Count the number.
  forgejo.on("GET", "repos/o/n/issues/12/comments", withTotal(FakeResponse::json(200, commentItems(1, 60)), 60));

  auto r = runAtHost({"issue", "view", "o/n", "12", "--format", "json"}, inDir(plainDir.path()));
  Json out = parseOut(r);
  // Comparing the whole object also proves that there is no `comments` key when --comments is not
  // given.
  EXPECT_EQ(out, Json({{"number", 12},
                       {"title", wideTitle},
                       {"state", "open"},
                       {"body", ""},
                       {"user", {{"login", "alice"}}},
                       {"created_at", "2024-03-09T01:30:00.5+02:00"},
                       {"html_url", "https://forgejo.example/o/n/issues/12"}}));

  forgejo.http().clearRequests();
  // 55 lies above the default of 50 and below the 60 available, so the flag must be able to raise
  // the limit and still cut the list. The cut is made by the program: the request below carries no
  // limit.
  r = runAtHost({"issue", "view", "o/n", "12", "--format", "json", "--comments", "--comments-limit", "55"},
                inDir(plainDir.path()));
  out = parseOut(r);
  ASSERT_TRUE(out["comments"].is_array());
  ASSERT_EQ(out["comments"].size(), 55u);
  EXPECT_EQ(out["comments"][0], Json({{"id", 1},
                                      {"body", wideTitle},
                                      {"user", {{"login", "bob"}}},
                                      {"created_at", "2024-03-09T23:59:59-05:00"}}));
  EXPECT_EQ(out["comments"][54]["id"], 55);
  EXPECT_EQ(forgejo.requestLines(),
            (std::vector<std::string>{"GET /api/v1/repos/o/n/issues/12",
                                      "GET /api/v1/repos/o/n/issues/12/comments"}));

  // The table says what it left out.
  r = runAtHost({"issue", "view", "o/n", "12", "--comments"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  // Without the flag 50 comments are shown, and 60 - 50 = 10 are announced.
  EXPECT_TRUE(r.out.ends_with("\n\nc50\n\n(10 more; use --comments-limit)\n")) << r.out;
  r = runAtHost({"issue", "view", "o/n", "12", "--comments", "--comments-limit", "2"},
                inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_TRUE(r.out.ends_with("**@bob** \u00b7 2024-03-09 23:59\n\nc2\n\n(58 more; use --comments-limit)\n"))
      << r.out;
}

TEST_F(JsonOutputTest, PrViewObjectWithComments) {
  forgejo.on("GET", "repos/o/n/pulls/7", FakeResponse::json(200, prItem(7, longTitle)));
  // The comments of a pull request are read from the issue path with the same number.
  forgejo.on("GET", "repos/o/n/issues/7/comments", withTotal(FakeResponse::json(200, commentItems(1, 3)), 3));
  auto r = runAtHost(
      {"pr", "view", "7", "--repo", "o/n", "--format", "json", "--comments", "--comments-limit", "2"},
      inDir(plainDir.path()));
  // One of the three comments is left out, but JSON has no line that says so; parseOut would fail
  // on it.
  Json out = parseOut(r);
  EXPECT_EQ(out["title"], longTitle);
  EXPECT_EQ(out["head"]["ref"], "feat/x");
  ASSERT_EQ(out["comments"].size(), 2u);
  EXPECT_EQ(out["comments"][0]["body"], wideTitle);

  r = runAtHost({"pr", "view", "7", "--repo", "o/n", "--comments", "--comments-limit", "2"},
                inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_TRUE(r.out.ends_with("\nc2\n\n(1 more; use --comments-limit)\n")) << r.out;

  // A failure prints its error as always and no JSON at all.
  forgejo.on("GET", "repos/o/n/issues/7/comments", FakeResponse::text(500, "down\n"));
  // The text form of issue view keeps the issue on standard output when the comments fail. JSON
  // cannot do that, since the comments are part of the same object, so nothing may be printed
  // until both answers are in.
  r = runAtHost({"pr", "view", "7", "--repo", "o/n", "--format", "json", "--comments"},
                inDir(plainDir.path()));
  EXPECT_TRUE(failedWith(r, "fetching comments: Forgejo returned HTTP 500: down"));
  EXPECT_EQ(r.out, "");
}

// An empty `updated` becomes a JSON null. `id` and `index_in_repo` are separate arguments because
// the commands below select a run by the second.
std::string runItem(int id, int index, const std::string& title, const std::string& updated) {
  Json j = {{"id", id},
            {"index_in_repo", index},
            {"prettyref", "a-very-long-branch-name"},
            {"title", title},
            {"status", "success"},
            {"event", "push"},
            {"html_url", fmt::format("https://forgejo.example/o/n/actions/runs/{}", index)},
            {"created", "2024-05-01T10:00:00Z"},
            {"updated", updated}};
  if (updated.empty()) j["updated"] = nullptr;
  return jsonEncode(j);
}

TEST_F(JsonOutputTest, CiRunsAndTasks) {
  StubKubectl kubectl;
  kubectl.servePodFiles();
  // The stub has to come first to be found as kubectl, so PATH is changed before the first run.
  // The stub must also outlive the runs that use it.
  fenno.setEnv("PATH", kubectl.pathEnv());
  forgejo.on("GET", "repos/pelmark/fenno/actions/runs",
             FakeResponse::json(200, R"({"total_count":2,"workflow_runs":[)" +
                                         runItem(90, 862, longTitle, "2024-05-01T10:01:05Z") + "," +
                                         runItem(89, 861, wideTitle, "") + "]}"));
  auto r = runAtHost({"ci", "logs", "--format", "json"}, inDir(plainDir.path()));
  Json out = parseOut(r);
  ASSERT_EQ(out.size(), 2u);
  // The title and the branch name come back whole, and the id stays apart from the index.
  EXPECT_EQ(out[0], Json({{"id", 90},
                          {"index_in_repo", 862},
                          {"prettyref", "a-very-long-branch-name"},
                          {"title", longTitle},
                          {"status", "success"},
                          {"event", "push"},
                          {"html_url", "https://forgejo.example/o/n/actions/runs/862"},
                          {"created", "2024-05-01T10:00:00Z"},
                          {"updated", "2024-05-01T10:01:05Z"}}));
  EXPECT_EQ(out[1]["title"], wideTitle);
  // The null must stay null and not turn into an empty string or a missing time.
  EXPECT_TRUE(out[1]["updated"].is_null());

  // A pull request's runs: the array only, without the branch line.
  forgejo.on("GET", "repos/pelmark/fenno/pulls/42",
             FakeResponse::json(200, R"({"head":{"ref":"feat/foo"}})"));
  // Both runs are expected although their prettyref is not feat/foo, so the program does not
  // filter the answer by that field.
  r = runAtHost({"ci", "logs", "--pr", "42", "--format", "json"}, inDir(plainDir.path()));
  EXPECT_EQ(parseOut(r).size(), 2u);

  forgejo.on("GET", "repos/pelmark/fenno/actions/tasks",
             FakeResponse::json(200, R"({"workflow_runs":[
               {"id":1326,"name":"lint \u00e9","run_number":862,"head_branch":"main","status":"failure","display_title":")" +
                                         longTitle + R"("},
               {"id":1325,"name":"x","run_number":860,"head_branch":"main","status":"success","display_title":"t"}]})"));
  // The answer holds tasks of runs 862 and 860, and the one that matches --run is kept. 862 is the
  // run's index in the repository; its id is 90.
  r = runAtHost({"ci", "logs", "--run", "862", "--format", "json"}, inDir(plainDir.path()));
  EXPECT_EQ(parseOut(r), Json::array({Json{{"id", 1326},
                                           {"name", "lint \u00e9"},
                                           {"run_number", 862},
                                           {"head_branch", "main"},
                                           {"status", "failure"},
                                           {"display_title", longTitle}}}));
  // A run without tasks is an empty array and a success, not an error.
  r = runAtHost({"ci", "logs", "--run", "999", "--format", "json"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "[]\n");

  // Logs stay plain text.
  kubectl.putCompressed("/data/gitea/actions_log/pelmark/fenno/2e/1326.log.zst", "line 1\nline 2\n");
  r = runAtHost({"ci", "logs", "--task", "1326", "--logs", "--format", "json"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "line 1\nline 2\n");
  // With --run the log gets a heading with the task's id, name and status, and a blank line after
  // it; with --task the text comes bare. Task 1325 belongs to run 860, so its log is not asked
  // for.
  r = runAtHost({"ci", "logs", "--run", "862", "--logs", "--format", "json"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "=== Task 1326: lint \u00e9 [failure] ===\nline 1\nline 2\n\n");
}

TEST_F(JsonOutputTest, WorkflowList) {
  forgejo.on("GET", "repos/pelmark/fenno/contents/.forgejo/workflows",
             FakeResponse::json(
                 200, jsonEncode(Json::array(
                          {Json{{"name", "ci.yml"}, {"path", ".forgejo/workflows/ci.yml"}, {"type", "file"}},
                           Json{{"name", "d\u00e9ploy-" + std::string(50, 'x') + ".yml"},
                                {"path", ".forgejo/workflows/d\u00e9ploy.yml"}}}))));
  // The `type` of the first entry is dropped, and the second, which has none, is still listed. Its
  // name is longer than the table's 40 columns.
  auto r = runAtHost({"ci", "workflow", "list", "--format", "json"}, inDir(plainDir.path()));
  EXPECT_EQ(parseOut(r), Json::array({Json{{"name", "ci.yml"}, {"path", ".forgejo/workflows/ci.yml"}},
                                      Json{{"name", "d\u00e9ploy-" + std::string(50, 'x') + ".yml"},
                                           {"path", ".forgejo/workflows/d\u00e9ploy.yml"}}}));
  forgejo.on("GET", "repos/pelmark/fenno/contents/.forgejo/workflows", FakeResponse::json(200, "[]"));
  r = runAtHost({"ci", "workflow", "list", "--format", "json"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "[]\n");
  // Any other word selects the table.
  r = runAtHost({"ci", "workflow", "list", "--format", "JSON"}, inDir(plainDir.path()));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r.out, "no workflows found\n");
}

// The three hosts carry a scheme, a path and a user name in turn, and each command must refuse all
// of them with the same message. The binary is started directly because runAtHost would add a
// --host of its own.
TEST_F(JsonOutputTest, HostGivenAUrlIsRefused) {
  const std::vector<std::vector<std::string>> commands = {{"issue", "view", "o/n", "1"},
                                                          {"pr", "list", "--repo", "o/n"},
                                                          {"pr", "view", "1", "--repo", "o/n"},
                                                          {"comment", "o/n", "1", "--body", "b"},
                                                          {"ci", "logs"},
                                                          {"ci", "workflow", "list"},
                                                          {"ci", "workflow", "run", "ci.yml"},
                                                          {"forgejo", "provision", "--slot", "fenno-slot-1"}};
  for (const std::string host :
       {"https://git.example.org", "git.example.org/forgejo", "user@git.example.org"}) {
    // `args` is a copy on purpose: --host is appended to it, and the list is used again for the
    // next host.
    for (auto args : commands) {
      SCOPED_TRACE(host + " " + testing::PrintToString(args));
      args.insert(args.end(), {"--host", host});
      auto r = fenno.run(args, inDir(plainDir.path()));
      EXPECT_TRUE(failedWith(r,
                             "--host takes a host name with an optional port (git.example.org or "
                             "git.example.org:3000), got \"" +
                                 host + "\""));
    }
  }
  EXPECT_TRUE(forgejo.requests().empty());
}

// A trailing slash is no path: every command takes it, and those that drop
// it from their base URL (pull requests, provisioning) still do.
TEST_F(JsonOutputTest, HostWithATrailingSlashIsAHost) {
  forgejo.on("GET", "repos/o/n/pulls", withTotal(FakeResponse::json(200, "[]"), 0));
  struct Case {
    std::vector<std::string> args;
    std::string firstRequest;  // its start; "" when the command keeps --host as given
  };
  // The two commands with a `firstRequest` must not produce a double slash: with the host `h/` the
  // path has to start with /api/v1/ and not with //api/v1/. For the others it is enough that some
  // request arrives.
  const Case cases[] = {
      {{"pr", "list", "--repo", "o/n"}, "GET /api/v1/repos/o/n/pulls?"},
      {{"forgejo", "provision", "--slot", "fenno-slot-1", "--admin-token", "adm"}, "GET /api/v1/"},
      {{"issue", "view", "o/n", "1"}, ""},
      {{"comment", "o/n", "1", "--body", "b"}, ""},
      {{"ci", "workflow", "list", "--repo", "o/n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    forgejo.http().clearRequests();
    auto args = c.args;
    args.insert(args.end(), {"--host", forgejo.host() + "/"});
    // The exit code is not checked, because just the pull request list has an answer registered
    // here. What counts is that the host is not refused and that a request is sent.
    auto r = fenno.run(args, inDir(plainDir.path()));
    EXPECT_EQ(r.err.find("--host takes a host name"), std::string::npos) << r.err;
    auto lines = forgejo.requestLines();
    ASSERT_FALSE(lines.empty());
    if (!c.firstRequest.empty()) {
      EXPECT_TRUE(lines[0].starts_with(c.firstRequest)) << lines[0];
    }
  }
}

}  // namespace
}  // namespace fenno::test

namespace fenno::test {
namespace {

// The program's own bash script, driven the way bash drives it.
TEST_F(JsonOutputTest, BashCompletionOffersFlagValuesAndCommandNames) {
  // The script is printed by the program itself, so it needs neither a host nor a token argument
  // here.
  auto script = fenno.run({"completion", "bash"});
  ASSERT_TRUE(succeeded(script));
  // `comp` plays the part of bash: it puts the command line into COMP_WORDS, points COMP_CWORD at
  // the last word, calls the function and prints the candidates on one line. A final '' stands for
  // a cursor after a space, where all candidates are offered. `--format = j` is three words
  // because bash splits `--format=j` at the equals sign before it calls a completion function.
  const auto file = plainDir.write("fenno.bash", script.out + R"(
complete -p fenno
comp() {
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    _fenno
    echo "${COMPREPLY[*]}"
}
comp fenno pr list --state ''
comp fenno pr ls --format = j
comp fenno pr merge 3 --style s
comp fenno issue view --format ''
comp fenno help p
comp fenno help ci ''
)");
  auto r = runProgram({"/bin/bash", file}, fenno.environment(), inDir(plainDir.path()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first line is the registration printed by `complete -p`; the other six answer the `comp`
  // calls in order. Candidates are joined by spaces, so their order matters as well: a changed
  // order of states or commands fails here.
  EXPECT_EQ(r.out,
            "complete -o default -F _fenno fenno\n"
            "open closed all\n"
            "json\n"
            "squash\n"
            "table json\n"
            "pr\n"
            "logs workflow\n");
}

}  // namespace
}  // namespace fenno::test
