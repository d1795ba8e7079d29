// The closed loop with the real binaries: a comment on the Forgejo stand-in
// travels through the relay stand-in to the dispatcher, on to a slot's
// listener and into its log, and back as an acknowledgement comment.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/http_client.h"
#include "dispatcher/messages.h"
#include "sandbox/forgejo.h"
#include "sandbox/relay.h"
#include "sandbox/tls.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

const std::string repo = "pelmark/fenno";

// One slot's listener process with what the test needs to reach it. The `unique_ptr` makes the
// struct movable but not copyable.
struct Slot {
  std::string name;
  int port = 0;
  std::string dir;
  std::string log;
  std::unique_ptr<BackgroundProcess> listener;
};

// Run as deployed with no secret, and with both secrets set everywhere
// (signed messages to the slots, the control secret for agent done).
class ClosedLoop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      runner.setEnv("FENNO_SLOT_SECRET", "e2e-slot-secret");
      runner.setEnv("FENNO_CONTROL_SECRET", "e2e-control-secret");
    }
    ASSERT_FALSE(relay.start("127.0.0.1", 0));
    forgejo.addUser("alice-token", "alice");
    forgejo.addUser("dispatcher-token", "fenno-bot");
    for (int64_t issue : {12, 13, 14}) forgejo.addIssue(repo, issue, "Issue " + std::to_string(issue), "alice");
    forgejo.setPublish([this](const std::string& record) { relay.publish(record); });
    // HTTPS as in the demo: every client trusts the certificate made now.
    auto cert = sandbox::SelfSignedCert::generate("127.0.0.1");
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    runner.home().write("forgejo-cert.pem", (*cert)->pem());
    runner.setEnv("SSL_CERT_FILE", runner.home().file("forgejo-cert.pem"));
    ASSERT_FALSE(forgejo.start("127.0.0.1", 0, *cert));
    ASSERT_TRUE(forgejo.url().starts_with("https://127.0.0.1:"));

    for (int i = 0; i < 2; ++i) {
      Slot s;
      s.name = "fenno-slot-" + std::to_string(i + 1);
      s.dir = runner.home().file("worktrees/" + s.name + "/src");
      s.log = runner.home().file(s.name + ".log");
      std::filesystem::create_directories(s.dir);
      forgejo.addUser("token-" + s.name, s.name + "-bot");
      // Port 0: the listener registers the port it got (on the machine's
      // address, which the relay stand-in maps to 127.0.0.1).
      s.listener = runner.start({"agent", "wakeup", "--relay", relay.url(), "--branch", "ci-" + s.name,
                                 "--port", "0", "--log-file", s.log},
                                {.dir = s.dir});
      s.port = s.listener->announcedPort("wakeup listener ready on :", 10s);
      ASSERT_GT(s.port, 0) << s.listener->err();
      slots.push_back(std::move(s));
    }
    dispatcher = runner.start({"dispatcher",      "run",
                               "--repo",          repo,
                               "--relay",         relay.url(),
                               "--port",          "0",
                               "--slot",          slots[0].name + "=" + listenerURL(0),
                               "--slot",          slots[1].name + "=" + listenerURL(1),
                               "--slot-token",    slots[0].name + "=token-" + slots[0].name,
                               "--slot-token",    slots[1].name + "=token-" + slots[1].name,
                               "--forgejo-url",   forgejo.url(),
                               "--forgejo-token", "dispatcher-token",
                               "--state-file",    runner.home().file("state.json")});
    dport = dispatcher->announcedPort("dispatcher: listening on :", 10s);
    ASSERT_GT(dport, 0) << dispatcher->err();
  }
  void TearDown() override {
    for (auto& s : slots) s.listener->signal(SIGTERM);
    if (dispatcher) dispatcher->signal(SIGTERM);
  }

  std::string listenerURL(size_t i) const { return "http://127.0.0.1:" + std::to_string(slots[i].port); }
  std::string dispatcherURL() const { return "http://127.0.0.1:" + std::to_string(dport); }
  void comment(int64_t issue, const std::string& body) {
    ASSERT_TRUE(forgejo.postComment("alice-token", repo, issue, body).ok());
    ASSERT_TRUE(relay.waitIdle(20s));
  }
  // The comments on an issue by users other than alice.
  std::vector<std::string> acks(int64_t issue) const {
    std::vector<std::string> out;
    for (const auto& c : forgejo.comments()) {
      if (c.issue != issue || c.user == "alice") continue;
      // What a reader sees: the acknowledgement without its hidden marker.
      std::string body(withoutAckMarker(c.body));
      EXPECT_NE(body, c.body) << "no marker: " << c.body;
      out.push_back(c.user + ": " + body);
    }
    return out;
  }
  std::string pending(size_t i) {
    auto r = HttpClient(5s).get(listenerURL(i) + "/pending");
    return r.ok() ? r->body : r.error().message();
  }

  FennoRunner runner;
  sandbox::Relay relay;
  sandbox::Forgejo forgejo;
  std::vector<Slot> slots;
  int dport = 0;
  std::unique_ptr<BackgroundProcess> dispatcher;
};

TEST_P(ClosedLoop, CommentToWakeupAndBack) {
  const std::string& a = slots[0].name;
  const std::string& b = slots[1].name;
  // The stand-in answers the token check as Forgejo does: the happy path
  // starts without a warning.
  ASSERT_TRUE(dispatcher->waitForOutput("dispatcher: start-up checks done", 10s)) << dispatcher->err();
  EXPECT_NE(dispatcher->err().find("dispatcher: start-up checks done (0 warning(s))"), std::string::npos)
      << dispatcher->err();

  comment(12, "/claude fix the build");
  EXPECT_EQ(acks(12), std::vector<std::string>{a + "-bot: Picked up by **" + a +
                                               "** \xe2\x80\x94 I'll get started on: fix the build"});
  std::string logA = runner.home().read(a + ".log");
  EXPECT_TRUE(logA.starts_with("WAKEUP {")) << logA;
  EXPECT_NE(logA.find("\"event\":\"dispatch\""), std::string::npos) << logA;
  EXPECT_NE(logA.find("fix the build"), std::string::npos);
  EXPECT_NE(logA.find("token-" + a), std::string::npos);  // the slot acts under its own identity
  EXPECT_EQ(runner.home().read(b + ".log"), "");

  comment(12, "/claude also check the release job");
  EXPECT_EQ(acks(12).back(), a + "-bot: **" + a + "** received your follow-up: also check the release job");

  comment(13, "/claude add tests");
  EXPECT_EQ(acks(13), std::vector<std::string>{b + "-bot: Picked up by **" + b +
                                               "** \xe2\x80\x94 I'll get started on: add tests"});
  comment(14, "/claude document the relay");
  EXPECT_EQ(acks(14),
            std::vector<std::string>{"fenno-bot: All slots are currently busy \xe2\x80\x94 your request has "
                                     "been queued and will be picked up when one becomes available."});

  // Each notification is handed out once.
  std::string first = pending(0);
  EXPECT_NE(first.find("fix the build"), std::string::npos) << first;
  EXPECT_NE(first.find("also check the release job"), std::string::npos) << first;
  EXPECT_EQ(pending(0), "[]\n");

  // The agent in slot A finishes; the queued request for issue 14 goes out.
  auto done = runner.run({"agent", "done", "--dispatcher-url", dispatcherURL()}, {.dir = slots[0].dir});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot " + a + " marked free\n");
  for (int i = 0; i < 100 && acks(14).size() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(acks(14).size(), 2u);
  EXPECT_EQ(acks(14)[1],
            a + "-bot: Picked up by **" + a + "** \xe2\x80\x94 I'll get started on: document the relay");
  EXPECT_NE(pending(0).find("document the relay"), std::string::npos);

  // A stop request stops the slot that works on issue 13.
  comment(13, "/claude stop");
  EXPECT_EQ(acks(13).back(), "fenno-bot: Stopping work on this issue.");
  std::string stopped = pending(1);
  EXPECT_NE(stopped.find("\"event\":\"stop\""), std::string::npos) << stopped;

  // The Forgejo tools read the same issue over HTTPS.
  runner.setEnv("FORGEJO_TOKEN", "alice-token");
  auto view = runner.run({"issue", "view", repo, "13", "--comments", "--host", forgejo.url().substr(8)});
  EXPECT_EQ(view.exitCode, 0) << view.err;
  EXPECT_NE(view.out.find("**@fenno-bot**"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("Stopping work on this issue."), std::string::npos) << view.out;

  auto slotsJson = HttpClient(5s).get(dispatcherURL() + "/slots");
  ASSERT_TRUE(slotsJson.ok());
  EXPECT_EQ(slotsJson->body.find("token-"), std::string::npos);  // tokens never shown

  // Every process ends with status 0 and its registration withdrawn.
  dispatcher->signal(SIGTERM);
  EXPECT_EQ(dispatcher->wait(15s).exitCode, 0) << dispatcher->err();
  for (auto& s : slots) {
    s.listener->signal(SIGTERM);
    EXPECT_EQ(s.listener->wait(15s).exitCode, 0) << s.listener->err();
  }
  EXPECT_TRUE(relay.registrations().empty());
  EXPECT_EQ(dispatcher->err().find("signed slots=fenno-slot-1,fenno-slot-2 control routes=need the control "
                                   "secret") != std::string::npos,
            GetParam())
      << dispatcher->err();
  for (auto& s : slots) EXPECT_EQ(s.listener->err().find("refused"), std::string::npos) << s.listener->err();
}

INSTANTIATE_TEST_SUITE_P(Secrets, ClosedLoop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Set" : "None"; });

}  // namespace
}  // namespace fenno::test
