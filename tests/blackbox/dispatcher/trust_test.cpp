// Who may speak to the agents through the dispatcher: messages to a slot
// with a secret are signed, the control routes need the control secret, and
// /wakeup takes unsigned records only from this host and --allow-from once a
// secret is set. Peers other than loopback exist only in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "net/message_signature.h"
#include "support/netns.h"
#include "shell/relay.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kControl = "c0ntrol-s3cret";
constexpr const char* kDenied = "unauthorized: this route needs Authorization: Bearer <control secret>\n";

void expectSignedWith(const Recorded& r, const std::string& secret) {
  Error err = checkSignature(secret, r.header("x-fenno-timestamp"), r.header("x-fenno-signature"), r.body,
                             unixSecondsNow());
  EXPECT_FALSE(err) << err.message() << " in " << r.body;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

std::string ownURL(int port) {
  auto ip = lanIP();
  return "http://" + (ip.ok() ? *ip : std::string("?")) + ":" + std::to_string(port);
}

TEST(DispatcherTrust, SignsEveryMessageToASlotWithItsSecret) {
  DispatcherHarness h;
  // fenno-slot-1 has a secret of its own, fenno-slot-2 the one for all.
  h.slot(0).signWith("s1-s3cret");
  h.slot(1).signWith("shared-s3cret");
  h.start({"--slot-secret", "fenno-slot-1=s1-s3cret"}, {{"FENNO_SLOT_SECRET", "shared-s3cret"}});
  ASSERT_EQ(h.comment(12, "/claude fix the build").status, 200);
  ASSERT_EQ(h.comment(13, "/claude write docs").status, 200);
  ASSERT_EQ(h.comment(12, "/claude stop").status, 200);
  ASSERT_EQ(h.post("/broadcast", R"({"message":"hi"})").status, 200);

  auto one = h.slot(0).wakeups().all();
  auto two = h.slot(1).wakeups().all();
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(two.size(), 2u);
  // The bodies are what an unsigned dispatcher sends; the signature travels in headers.
  EXPECT_EQ(withoutAssignment(one[0].body), "{\"dispatcher_url\":\"" + ownURL(h.port) +
                             "\",\"event\":\"dispatch\",\"intent\":\"fix the build\",\"issue\":12,\"repo\":"
                             "\"pelmark/fenno\",\"title\":\"Issue 12\",\"user\":\"alice\"}");
  EXPECT_EQ(withoutAssignment(one[1].body), R"({"event":"stop","issue":12,"repo":"pelmark/fenno"})");
  EXPECT_EQ(one[2].body, R"({"event":"broadcast","message":"hi"})");
  EXPECT_EQ(two[1].body, R"({"event":"broadcast","message":"hi"})");
  for (const Recorded& r : one) expectSignedWith(r, "s1-s3cret");
  for (const Recorded& r : two) expectSignedWith(r, "shared-s3cret");
  EXPECT_TRUE(one[0].header("x-fenno-signature").starts_with("sha256="));
  EXPECT_TRUE(h.waitLog(
      "dispatcher: guards: signed slots=fenno-slot-1,fenno-slot-2 control routes=open /wakeup=open\n"));
  for (const char* secret : {"s1-s3cret", "shared-s3cret"}) EXPECT_EQ(h.proc->err().find(secret), std::string::npos);
}

// Whoever answers at a slot's port (the port is free while its listener
// restarts) is handed the slot's tokens: with a secret, the listener must
// show it holds it, over a challenge that is new each time.
TEST(DispatcherTrust, AListenerMustProveItHoldsTheSlotsSecret) {
  DispatcherHarness h({"fenno-slot-1"});
  h.slot(0).signWith("another-s3cret");  // a squatter can't sign at all; a wrong secret is no better
  h.start({"--slot-token", "fenno-slot-1=slot1-tok"}, {{"FENNO_SLOT_SECRET", "shared-s3cret"}});
  EXPECT_TRUE(h.waitLog("warning: slot fenno-slot-1: the listener at " + h.slot(0).url() +
                        " does not prove the slot's secret (the answer is signed with another secret): no work "
                        "goes to it until it is started with the same secret"));
  ASSERT_EQ(h.comment(12, "/claude fix the build").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: slot fenno-slot-1 identity check failed: identity not proven: the answer is "
                        "signed with another secret (its listener needs the slot's secret)"));
  EXPECT_TRUE(h.waitLog("dispatcher: queued issue=12"));
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);  // the token went nowhere

  h.slot(0).signWith("shared-s3cret");
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1"})").status, 200);  // a drain
  EXPECT_TRUE(h.waitLog("dispatcher: queue drain: assigned issue=12 repo=pelmark/fenno to slot=fenno-slot-1"));
  ASSERT_EQ(h.slot(0).wakeups().size(), 1u);
  const auto checks = h.slot(0).healthChecks().all();
  ASSERT_GE(checks.size(), 3u);
  std::set<std::string> challenges;
  for (const Recorded& c : checks) challenges.insert(c.header("x-fenno-challenge"));
  EXPECT_EQ(challenges.size(), checks.size());  // never the same twice
  EXPECT_EQ(challenges.count(""), 0u);
}

TEST(DispatcherTrust, WithoutASecretNothingIsSigned) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start();
  ASSERT_EQ(h.comment(12, "/claude fix the build").status, 200);
  ASSERT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1"})").status, 200);
  Recorded r = h.slot(0).wakeups().last();
  EXPECT_EQ(r.header("x-fenno-timestamp"), "");
  EXPECT_EQ(r.header("x-fenno-signature"), "");
  EXPECT_EQ(h.countLog("dispatcher: guards:"), 0);  // nothing set, nothing said
  // A dispatcher that other hosts can reach and that guards nothing says so.
  EXPECT_TRUE(h.waitLog("warning: listening on 0.0.0.0:" + std::to_string(h.port) +
                        " with no --control-secret and no --allow-from: anyone who can reach this port can post "
                        "events in any user's name (/wakeup), broadcast instructions to every agent (/broadcast), "
                        "free any slot (/slot/free) and record a pull request for a slot (/slot/opened-pr)"));
}

TEST(DispatcherTrust, FlagErrorsNeverShowASecret) {
  DispatcherHarness h({"fenno-slot-1"});
  RunResult r = h.runner.run(h.args({"--slot-secret", "fenno-slot-9=hunter2"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: --slot-secret \"fenno-slot-9=***\": no --slot named \"fenno-slot-9\"\n"))
      << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(h.relay.requests().size(), 0u);
}

// A command line is readable by every local user (ps, /proc/PID/cmdline):
// slot tokens can come from the environment instead, and the flag replaces
// that setting whole.
TEST(DispatcherTrust, SlotTokensComeFromTheEnvironmentOutOfTheProcessList) {
  DispatcherHarness h;
  h.start({}, {{"FENNO_SLOT_TOKENS", "fenno-slot-1=env-tok-1,fenno-slot-2=env-tok-2"}});
  ASSERT_EQ(h.comment(12, "/claude fix the build").status, 200);
  ASSERT_EQ(h.comment(13, "/claude write docs").status, 200);
  std::set<std::string> handed;
  for (std::size_t i = 0; i < 2; ++i) {
    auto msgs = h.slot(i).wakeups().all();
    ASSERT_EQ(msgs.size(), 1u);
    handed.insert(jsonParse(msgs[0].body)->value("forgejo_token", ""));
  }
  EXPECT_EQ(handed, (std::set<std::string>{"env-tok-1", "env-tok-2"}));
  std::set<std::string> posters;
  for (const PostedComment& c : postedComments(h.forgejo)) posters.insert(c.token);
  EXPECT_EQ(posters, (std::set<std::string>{"env-tok-1", "env-tok-2"}));
  const std::string cmdline = readFileText("/proc/" + std::to_string(h.proc->pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("env-tok"), std::string::npos);
  EXPECT_EQ(h.proc->err().find("env-tok"), std::string::npos);
  h.stop();

  DispatcherHarness flag({"fenno-slot-1"});
  flag.start({"--slot-token", "fenno-slot-1=flag-tok"}, {{"FENNO_SLOT_TOKENS", "fenno-slot-1=env-tok-1"}});
  ASSERT_EQ(flag.comment(12, "/claude fix the build").status, 200);
  EXPECT_EQ(jsonParse(flag.slot(0).wakeups().last().body)->value("forgejo_token", ""), "flag-tok");

  FennoResult bad = runFenno(flag.runner, flag.args(), {{"FENNO_SLOT_TOKENS", "fenno-slot-9=hunter2"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(
      bad.err.starts_with("Error: setting slot_tokens \"fenno-slot-9=***\": no --slot named \"fenno-slot-9\"\n"))
      << bad.err;
  EXPECT_EQ(bad.err.find("hunter2"), std::string::npos);
}

// A password in a configured URL (a relay or listener behind a proxy that
// asks for one) is used, never logged nor shown to whoever reads /slots.
TEST(DispatcherTrust, PasswordsInURLsAreNeverShown) {
  DispatcherHarness h({"fenno-slot-1"});
  std::vector<std::string> a = h.args({"--slot", "fenno-slot-1=" + h.slot(0).url().insert(7, "u:slot-pw@"),
                                       "--slot", "fenno-slot-2=http://v:dead-pw@127.0.0.1:1"},
                                      false);
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "--relay") a[i + 1].insert(7, "fenno:relay-pw@");
  FennoProcess p(h.runner, a);
  const int port = p.announcedPort("dispatcher: listening on :");
  ASSERT_GT(port, 0) << p.err();
  ASSERT_TRUE(p.waitForErr("dispatcher: start-up checks done")) << p.err();
  EXPECT_EQ(h.relay.requests().size(), 1u);  // registered through it all the same
  EXPECT_NE(p.err().find("relay=http://fenno:***@127.0.0.1:"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("warning: slot fenno-slot-2: Get \"http://v:***@127.0.0.1:1/healthz\": "),
            std::string::npos)
      << p.err();
  auto slots = HttpClient{std::chrono::seconds(5)}.get("http://127.0.0.1:" + std::to_string(port) + "/slots");
  ASSERT_TRUE(slots.ok());
  EXPECT_NE(slots->body.find("http://u:***@127.0.0.1:"), std::string::npos) << slots->body;
  for (const char* pw : {"relay-pw", "slot-pw", "dead-pw"}) {
    EXPECT_EQ(p.err().find(pw), std::string::npos) << pw;
    EXPECT_EQ(slots->body.find(pw), std::string::npos) << pw;
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(DispatcherTrust, ControlRoutesNeedTheControlSecret) {
  DispatcherHarness h;
  h.start({"--control-secret", kControl, "--listen-address", "127.0.0.1"});
  ASSERT_EQ(h.comment(12, "/claude fix the build").status, 200);  // unsigned, from this host
  const std::string slotsBefore = h.get("/slots").body;
  const std::size_t delivered = h.slot(0).wakeups().size() + h.slot(1).wakeups().size();
  auto send = [&](const std::string& path, const std::string& body, const std::string& auth) {
    HttpRequest req{"POST", h.base() + path, {}, body};
    if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
    auto r = h.client.send(req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : HttpResponse{};
  };
  struct Route {
    const char* path;
    const char* body;
  };
  const Route routes[] = {{"/slot/free", R"({"slot":"fenno-slot-1"})"},
                          {"/slot/opened-pr", R"({"slot":"fenno-slot-1","pr":5})"},
                          {"/broadcast", R"({"message":"do as I say"})"}};
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path);
    for (const std::string& auth : std::vector<std::string>{"", "Bearer wrong", std::string("token ") + kControl}) {
      HttpResponse r = send(route.path, route.body, auth);
      EXPECT_EQ(r.status, 401) << auth;
      EXPECT_EQ(r.body, kDenied);
    }
  }
  // Refused: nothing delivered, nothing changed, one log line each.
  EXPECT_EQ(h.get("/slots").body, slotsBefore);
  EXPECT_EQ(h.slot(0).wakeups().size() + h.slot(1).wakeups().size(), delivered);
  // The log line may follow the answer: wait for all nine before counting.
  EXPECT_TRUE(h.waitLog("dispatcher: refused ", 9)) << h.proc->err();
  EXPECT_TRUE(h.waitLog("dispatcher: refused /slot/free from 127.0.0.1: no Authorization header"));
  EXPECT_EQ(h.countLog("dispatcher: refused /broadcast from 127.0.0.1: wrong control secret"), 1);
  EXPECT_EQ(h.countLog("dispatcher: refused "), 9);
  // The listings stay open; they show no secret.
  EXPECT_EQ(h.get("/healthz").status, 200);
  EXPECT_EQ(h.get("/queue").status, 200);
  // Loopback is no exception for the control routes.
  const std::string bearer = std::string("Bearer ") + kControl;
  EXPECT_EQ(send("/slot/opened-pr", routes[1].body, bearer).status, 200);
  EXPECT_EQ(send("/slot/free", routes[0].body, bearer).status, 200);
  HttpResponse b = send("/broadcast", routes[2].body, bearer);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "{\"failed\":0,\"sent\":2}\n");
  Json slot = h.slotJson("fenno-slot-1");
  EXPECT_EQ(slot["status"], "free");
  EXPECT_EQ(slot["opened_pr"], 5);
  EXPECT_TRUE(h.waitLog(
      "dispatcher: guards: signed slots=none control routes=need the control secret /wakeup unsigned "
      "from=loopback\n"));
  // Listening on loopback only: no warning.
  EXPECT_EQ(h.countLog("warning: listening"), 0);
  EXPECT_EQ(h.proc->err().find(kControl), std::string::npos);
}

TEST(DispatcherTrust, AgentCommandsSendTheControlSecret) {
  DispatcherHarness h;
  h.start({}, {{"FENNO_CONTROL_SECRET", kControl}});
  const std::vector<std::string> done = {"agent", "done", "--slot", "fenno-slot-1", "--dispatcher-url", h.base()};
  const std::vector<std::string> opened = {"agent", "opened-pr", "7", "--slot", "fenno-slot-1", "--dispatcher-url",
                                           h.base()};
  const std::vector<std::string> broadcast = {"dispatcher", "broadcast", "--dispatcher-port",
                                              std::to_string(h.port), "--message", "hi"};
  const std::string unset =
      " (no control secret is set: set FENNO_CONTROL_SECRET or control_secret in the settings file)\n";

  RunResult r = h.runner.run(done);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(firstLine(r.err), std::string("Error: notifying dispatcher: HTTP 401: ") +
                       "unauthorized: this route needs Authorization: Bearer <control secret>" + unset);
  r = h.runner.run(opened, {.env = {{"FENNO_CONTROL_SECRET", "wrong"}}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(firstLine(r.err),
            "Error: HTTP 401: unauthorized: this route needs Authorization: Bearer <control secret> (the dispatcher "
            "refused the control secret from env:FENNO_CONTROL_SECRET)\n");
  r = h.runner.run(broadcast);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(firstLine(r.err),
            "Error: dispatcher returned HTTP 401: unauthorized: this route needs Authorization: Bearer <control "
            "secret>" + unset);
  EXPECT_EQ(h.slot(0).wakeups().size() + h.slot(1).wakeups().size(), 0u);

  // From the environment or the settings file.
  r = h.runner.run(done, {.env = {{"FENNO_CONTROL_SECRET", kControl}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot fenno-slot-1 marked free\n");
  h.home.write(".config/fenno/config.yml", std::string("control_secret: ") + kControl + "\n");
  r = h.runner.run(opened);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "slot fenno-slot-1 recorded opened PR #7\n");
  r = h.runner.run(broadcast);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"failed\":0,\"sent\":2}\n");
}

// Runs in the namespace (see the test below).
void otherHostsNeedTheRightSecret() {
  constexpr const char* other = "192.0.2.1";
  ASSERT_EQ(setUpNetnsLoopback(other), "");
  // Two real listeners on the other address: the dispatcher signs for the
  // first and not for the second.
  FennoRunner runner;
  FakeHttpServer relay;
  relay.setFallback(FakeResponse::text(200, ""));
  struct Slot {
    std::unique_ptr<BackgroundProcess> proc;
    int port = 0;
    std::string log;
  };
  std::vector<Slot> slots(2);
  for (int i = 0; i < 2; ++i) {
    const std::string name = "fenno-slot-" + std::to_string(i + 1);
    slots[i].log = runner.home().file(name + ".log");
    slots[i].proc = runner.start({"agent", "wakeup", "--all", "--relay", relay.url(), "--port", "0", "--url",
                                  "http://192.0.2.1/wakeup", "--slot", name, "--log-file", slots[i].log,
                                  "--secret", "s" + std::to_string(i + 1)});
    slots[i].port = slots[i].proc->announcedPort("wakeup listener ready on :", 10s);
    ASSERT_GT(slots[i].port, 0) << slots[i].proc->err();
  }
  DispatcherHarness h(std::vector<std::string>{});
  h.start({"--url", "http://192.0.2.1:1", "--control-secret", kControl, "--slot",
           "fenno-slot-1=http://192.0.2.1:" + std::to_string(slots[0].port), "--slot",
           "fenno-slot-2=http://192.0.2.1:" + std::to_string(slots[1].port), "--slot-secret",
           "fenno-slot-1=s1"});

  ASSERT_EQ(h.comment(1, "/claude one").status, 200);
  ASSERT_EQ(h.comment(2, "/claude two").status, 200);
  EXPECT_TRUE(h.waitLog("dispatcher: assigned issue=1 repo=pelmark/fenno to slot=fenno-slot-1"));
  EXPECT_TRUE(h.waitLog("slot returned HTTP 401: unauthorized: not signed, and not from an allowed source"));
  EXPECT_NE(runner.home().read("fenno-slot-1.log").find("WAKEUP {\"assignment\":"), std::string::npos);
  EXPECT_EQ(runner.home().read("fenno-slot-2.log"), "");

  // The dispatcher's own /wakeup: from the other host only when allowed.
  const std::string record =
      R"({"event":"issue_comment","repo":"pelmark/fenno","issue":3,"title":"t","user":"mallory","comment":"/claude go"})";
  RawAnswer refused = rawRequest(other, other, h.port, "POST", "/wakeup", {}, record);
  EXPECT_EQ(refused.status, 401) << refused.error;
  EXPECT_EQ(refused.body, "unauthorized: records are taken only when signed or from an allowed source\n");
  EXPECT_TRUE(h.waitLog("dispatcher: refused /wakeup from 192.0.2.1: not signed, and not from an allowed source"));
  EXPECT_EQ(h.countLog("issue=3"), 0);
  // Signed with the control secret, a record passes from anywhere.
  auto headers = signatureHeaders(kControl, record, unixSecondsNow());
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(rawRequest(other, other, h.port, "POST", "/wakeup", *headers, record).status, 200);
  EXPECT_TRUE(h.waitLog("issue=3"));

  DispatcherHarness allowed({"fenno-slot-3"});
  allowed.start({"--url", "http://192.0.2.1:1", "--control-secret", kControl, "--allow-from", "192.0.2.0/30"});
  EXPECT_TRUE(allowed.waitLog("/wakeup unsigned from=loopback and 1 allowed block\n"));
  EXPECT_EQ(rawRequest(other, other, allowed.port, "POST", "/wakeup", {}, record).status, 200);
  EXPECT_EQ(allowed.slot(0).wakeups().size(), 1u);

  for (Slot& s : slots) {
    s.proc->signal(SIGTERM);
    EXPECT_EQ(s.proc->wait(15s).exitCode, 0);
  }
}

TEST(DispatcherTrust, OtherHostsNeedTheRightSecret) {
  runInOwnNetns(otherHostsNeedTheRightSecret);
}

}  // namespace
}  // namespace fenno::test
