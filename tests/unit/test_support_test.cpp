// The shared fakes themselves: what later tests lean on.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "support/fake_http_server.h"
#include "support/process_runner.h"

namespace fenno {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

TEST(FakeHttpServer, AnswersInSequenceAndRecordsConcurrentRequests) {
  FakeHttpServer fake;
  fake.onSequence("GET", "/sync", {FakeResponse::json(200, "1"), FakeResponse::json(200, "2")});
  fake.onHandler("POST", "/echo",
                 [](const test::RecordedRequest& r) { return FakeResponse::text(200, r.body); });

  std::vector<std::string> bodies;
  for (int i = 0; i < 3; i++) bodies.push_back(HttpClient().get(fake.url() + "/sync")->body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"1", "2", "2"}));
  EXPECT_EQ(HttpClient().postJSON(fake.url() + "/echo", "ping")->body, "ping");

  std::vector<std::thread> clients;
  for (int i = 0; i < 4; i++) {
    clients.emplace_back([&fake] { (void)HttpClient().get(fake.url() + "/unscripted"); });
  }
  EXPECT_TRUE(fake.waitForRequests(8));
  for (auto& t : clients) t.join();
  EXPECT_EQ(fake.requestsTo("GET", "/unscripted").size(), 4u);
  EXPECT_EQ(fake.requestsTo("", "/sync").size(), 3u);
}

TEST(FakeHttpServer, CatchAllSeesTheRawTargetAndRoutesComeFirst) {
  FakeHttpServer fake;
  fake.on("GET", "/a/!b", FakeResponse::text(200, "route"));
  fake.onUnmatched(
      [](const test::RecordedRequest& r) { return FakeResponse::text(202, r.method + " " + r.target); });

  EXPECT_EQ(HttpClient().get(fake.url() + "/a/%21b")->body, "route");  // routes match the decoded path
  auto other = HttpClient().get(fake.url() + "/x/%2Fy?q=%20z&q=2");
  EXPECT_EQ(other->status, 202);
  EXPECT_EQ(other->body, "GET /x/%2Fy?q=%20z&q=2");
  auto rec = fake.requests().back();
  EXPECT_EQ(rec.rawPath, "/x/%2Fy");
  EXPECT_EQ(rec.path, "/x//y");
  EXPECT_EQ(rec.rawQuery, "q=%20z&q=2");
  EXPECT_EQ(rec.queryValue("q"), " z");
  EXPECT_EQ(test::percentDecode(rec.rawPath), "/x//y");
}

TEST(ProcessRunner, RunsWithACleanEnvironmentAndKillsOnTimeout) {
  test::FennoRunner runner;
  std::vector<std::string> env = runner.environment({{"EXTRA", "1"}});
  test::RunResult r =
      test::runProgram({"sh", "-c", "echo $HOME; echo ${USER:-none} $EXTRA; cat"}, env, {.stdinData = "in"});
  EXPECT_EQ(r.out, runner.home().path() + "\nnone 1\nin");

  test::RunResult slow = test::runProgram({"sleep", "30"}, env, {.timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.signal, SIGKILL);
}

TEST(ProcessRunner, BackgroundProcessWaitsForOutputAndStopsOnSignal) {
  test::FennoRunner runner;
  auto p = test::BackgroundProcess::start(
      {"sh", "-c", "trap 'echo bye >&2; exit 0' TERM; echo ready; while :; do sleep 0.05; done"},
      runner.environment());
  ASSERT_TRUE(p->startError().empty()) << p->startError();
  ASSERT_TRUE(p->waitForOutput("ready\n", std::chrono::seconds(5), test::BackgroundProcess::Stream::Stdout));
  p->signal(SIGTERM);
  test::RunResult r = p->wait(std::chrono::seconds(5));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "bye\n");
}

}  // namespace
}  // namespace fenno
