// The shared fakes themselves: what later tests lean on.
#include <csignal>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "base/json.h"
#include "support/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/fake_matrix.h"
#include "support/process_runner.h"

namespace fenno {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

// A sequence repeats its last answer once it runs out, so the third GET gets "2" again. Requests
// that no route answers are recorded as well.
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
  // The count covers the whole life of the server: three to /sync, one to /echo and four to
  // /unscripted make eight.
  EXPECT_TRUE(fake.waitForRequests(8));
  for (auto& t : clients) t.join();
  EXPECT_EQ(fake.requestsTo("GET", "/unscripted").size(), 4u);
  // An empty method matches requests of any method.
  EXPECT_EQ(fake.requestsTo("", "/sync").size(), 3u);
}

// The record keeps both forms of the target because decoding loses information: %2F becomes a
// plain slash, so "/x/%2Fy" and "/x//y" have the same decoded path. queryValue() decodes too, and
// takes the first of the two q parameters.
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

// An empty authorization sends no header at all. If the request itself fails, the test is marked
// failed and a default response is returned, so callers can read the status without checking
// first.
HttpResponse send(const std::string& method, const std::string& url, const std::string& authorization,
                  const std::string& body = "") {
  HttpRequest req{method, url, {}, body};
  if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
  auto r = HttpClient().send(req);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : HttpResponse{};
}

// Scripted routes first, then answerAll, then the fake's own state.
TEST(FakeForgejo, RoutesComeBeforeAnswerAllWhichComesBeforeState) {
  test::FakeForgejo forgejo(FakeHttpServer::Mode::Http);
  forgejo.addRepo("o/n");
  forgejo.addUser("bot");
  const std::string api = forgejo.url() + "/api/v1/";
  const std::string admin = "token admin-token";

  // Changing collaborators takes the admin token. The refused PUT must leave no trace, which the
  // set checked below would show.
  EXPECT_EQ(send("PUT", api + "repos/o/n/collaborators/bot", "token other", "{}").status, 401);
  EXPECT_EQ(send("PUT", api + "repos/o/n/collaborators/bot", admin, "{}").status, 204);
  EXPECT_EQ(forgejo.collaborators("o/n"), (std::set<std::string>{"bot"}));
  auto posted = send("POST", api + "repos/o/n/issues/3/comments", "token any", R"({"body":"hi"})");
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, R"({"body":"hi","id":1})");
  // Commenting on issue 3 worked with any token and without the issue having been added, and it
  // doesn't create the issue either.
  EXPECT_EQ(send("GET", api + "repos/o/n/issues/3", admin).status, 404);

  // Only an admin, a repository admin or the login itself may ask for a
  // login's permission.
  forgejo.setPermission("o/n", "bot", "write");
  forgejo.setPermission("o/n", "maintainer", "admin");
  // The bot has two tokens: this one has no scope list and may read /user, while issues-only is
  // limited to write:issue and gets 403 there.
  forgejo.addToken("bot-tok", "bot");
  forgejo.addToken("writer-tok", "writer");
  forgejo.setPermission("o/n", "writer", "write");
  forgejo.addToken("maintainer-tok", "maintainer");
  forgejo.addToken("issues-only", "bot", {"write:issue"});
  const std::string perm = api + "repos/o/n/collaborators/bot/permission";
  EXPECT_EQ(send("GET", perm, "").status, 401);
  EXPECT_EQ(send("GET", perm, admin).body, R"({"permission":"write","role_name":"write"})");
  EXPECT_EQ(send("GET", perm, "token maintainer-tok").status, 200);
  EXPECT_EQ(send("GET", perm, "token bot-tok").status, 200);
  EXPECT_EQ(send("GET", perm, "token writer-tok").status, 403);
  EXPECT_EQ(send("GET", api + "repos/o/n/collaborators/nobody/permission", admin).status, 404);
  EXPECT_EQ(send("GET", api + "repos/o/n", "token writer-tok").body,
            R"({"full_name":"o/n","permissions":{"admin":false,"pull":true,"push":true}})");
  EXPECT_EQ(send("GET", api + "user", "token bot-tok").status, 200);
  EXPECT_EQ(send("GET", api + "user", "token issues-only").status, 403);
  EXPECT_EQ(send("GET", api + "users/bot", "").status, 200);
  EXPECT_EQ(send("GET", api + "users/nobody", "").status, 404);
  // Refused and unknown lookups count too: five for the bot, of which two were refused, and one
  // for nobody. The PUTs and the plain repository request don't.
  EXPECT_EQ(forgejo.permissionRequests().size(), 6u);

  // From here on the state no longer answers: the same comment that got 201 above now gets 503.
  // The request is still recorded.
  forgejo.answerAll(503, "{}");
  EXPECT_EQ(send("POST", api + "repos/o/n/issues/3/comments", "token any", R"({"body":"hi"})").status, 503);
  EXPECT_EQ(forgejo.requestLines().back(), "POST /api/v1/repos/o/n/issues/3/comments");
}

// One homeserver: what one account sends, another account's sync sees.
TEST(FakeMatrix, SentMessagesReachTheTimelineAndSync) {
  // The two tokens belong to different accounts, so the event's sender shows which token sent it,
  // while the sync below uses the other one.
  test::FakeMatrix matrix("sync-tok", "@bot:ex.org");
  matrix.addToken("send-tok", "@alice:ex.org");
  matrix.joinedAtStart("!r:ex.org");
  const std::string api = matrix.url() + "/_matrix/client/v3/";

  EXPECT_EQ(send("GET", api + "account/whoami", "Bearer nope").status, 401);
  auto sent =
      send("PUT", api + "rooms/%21r:ex.org/send/m.room.message/t1", "Bearer send-tok", R"({"body":"x"})");
  ASSERT_EQ(sent.status, 200);
  // The last path segment, t1, is the transaction id. Sending it again with the same token must
  // return the first answer, event id included, so that a client can retry a send without posting
  // twice.
  auto again =
      send("PUT", api + "rooms/%21r:ex.org/send/m.room.message/t1", "Bearer send-tok", R"({"body":"x"})");
  EXPECT_EQ(again.body, sent.body);  // the same transaction stores nothing new
  ASSERT_EQ(matrix.events("!r:ex.org").size(), 1u);
  EXPECT_EQ(matrix.events("!r:ex.org")[0].sender, "@alice:ex.org");

  auto synced = jsonParse(send("GET", api + "sync", "Bearer sync-tok").body);
  ASSERT_TRUE(synced.ok());
  const Json& events = (*synced)["rooms"]["join"]["!r:ex.org"]["timeline"]["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["content"]["body"], "x");
  EXPECT_EQ(matrix.syncs().size(), 1u);
}

// HOME must be the runner's own directory, and USER must be missing even if the caller has it, so
// the shell prints "none". The closing cat copies stdin and ends only at end of file, so this also
// shows that stdin is closed after "in" is written.
TEST(ProcessRunner, RunsWithACleanEnvironmentAndKillsOnTimeout) {
  test::FennoRunner runner;
  std::vector<std::string> env = runner.environment({{"EXTRA", "1"}});
  test::RunResult r =
      test::runProgram({"sh", "-c", "echo $HOME; echo ${USER:-none} $EXTRA; cat"}, env, {.stdinData = "in"});
  EXPECT_EQ(r.out, runner.home().path() + "\nnone 1\nin");

  // The sleep is far longer than the 100 ms limit, so the result can only come from the kill,
  // which is reported as a signal.
  test::RunResult slow = test::runProgram({"sleep", "30"}, env, {.timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.signal, SIGKILL);
}

TEST(ProcessRunner, BackgroundProcessWaitsForOutputAndStopsOnSignal) {
  test::FennoRunner runner;
  // "ready" is printed after the trap is installed, so waiting for it keeps SIGTERM from arriving
  // while it would still end the shell outright. The sleeps are short because a shell runs a trap
  // only once its current foreground command has finished.
  auto p = test::BackgroundProcess::start(
      {"sh", "-c", "trap 'echo bye >&2; exit 0' TERM; echo ready; while :; do sleep 0.05; done"},
      runner.environment());
  ASSERT_TRUE(p->startError().empty()) << p->startError();
  ASSERT_TRUE(p->waitForOutput("ready\n", std::chrono::seconds(5), test::BackgroundProcess::Stream::Stdout));
  p->signal(SIGTERM);
  test::RunResult r = p->wait(std::chrono::seconds(5));
  EXPECT_FALSE(r.timedOut);
  // Exit code 0 together with "bye" on stderr shows that the handler ran, rather than the signal
  // ending the process.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "bye\n");
}

}  // namespace
}  // namespace fenno
