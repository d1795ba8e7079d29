// What an operator relies on: the service manager hears when the
// dispatcher serves and when it stops, the start-up line and checks tell
// what is wrong at once, --url names what the relay gets, and queued work
// goes out on the drain timer once a slot is back.
#include <csignal>

#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "support/notify_socket.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

// Checks the signals an operator sees from the dispatcher process: service manager notifications,
// start-up warnings, the advertised URL, timed queue delivery and refused flags. Conditions that
// the start-up checks should notice are set on the fakes before the process is launched. Most
// tests go through start(), which returns after the checks are done and then clears the requests
// Forgejo recorded. Tests that need those requests, or expect the process to exit, launch it
// themselves.
TEST(DispatcherOperator, TellsTheServiceManagerWhenItServesAndWhenItStops) {
  DispatcherHarness h;
  // The socket must be bound before the process starts, or READY=1 would have nowhere to go.
  NotifySocket notify(h.home.file("notify.sock"));
  ASSERT_TRUE(notify.bound());
  h.start({}, {{"NOTIFY_SOCKET", notify.address()}});
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_EQ(h.get("/healthz").status, 200);
  // The signal is sent directly instead of through stop(), so the STOPPING=1 message and the exit
  // code can both be checked.
  h.proc->signal(SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(h.proc->wait(), 0);
}

TEST(DispatcherOperator, StartUpLineAndChecks) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2", "fenno-slot-3"});
  // This replaces the accepting answer set by the harness constructor.
  h.forgejo.on("GET", "user", FakeResponse::json(401, R"({"message":"token is required"})"));
  h.slot(1).reportName("fenno-slot-7");
  h.slot(2).setHealthz(FakeSlotListener::Healthz::status500);
  // args() reads stateFile when start() is called, so the new path has to be set first.
  h.stateFile = h.home.file("missing-dir/state.json");
  h.start({"--url", "http://dispatcher.example.org:8080/"});

  // The URL is given with a final slash and reported without it. The port is known only after
  // start(), which is why the expected line is built here.
  EXPECT_EQ(h.countLog("dispatcher: config port=" + std::to_string(h.port) +
                       " url=http://dispatcher.example.org:8080 slots=fenno-slot-1,fenno-slot-2,fenno-slot-3 "
                       "forgejo=" +
                       h.forgejo.url() + " state=" + h.stateFile + " matrix=off\n"),
            1);
  EXPECT_EQ(h.countLog("warning: Forgejo refused the token (GET " + h.forgejo.url() +
                       "/api/v1/user: HTTP 401); acknowledgements will fail\n"),
            1);
  EXPECT_EQ(h.countLog("warning: state file directory " + h.home.file("missing-dir") +
                       " is not writable (no such file or directory); state will not be saved\n"),
            1);
  EXPECT_EQ(h.countLog("warning: slot fenno-slot-2: the listener at " + h.slot(1).url() +
                       " is slot \"fenno-slot-7\"\n"),
            1);
  EXPECT_EQ(h.countLog("warning: slot fenno-slot-3: GET " + h.slot(2).url() + "/healthz: HTTP 500\n"), 1);
  EXPECT_EQ(h.countLog("warning: slot fenno-slot-1"), 0);
  // The four are the refused token, the state directory, the misnamed slot 2 and the HTTP 500 from
  // slot 3.
  EXPECT_EQ(h.countLog("dispatcher: start-up checks done (4 warning(s))"), 1);
  EXPECT_EQ(h.countLog(kDefaultToken), 0);  // the token is never shown

  // --url is what the relay gets.
  auto regs = h.relay.requests();
  ASSERT_GE(regs.size(), 1u);
  EXPECT_NE(regs[0].body.find("\"url\":\"http://dispatcher.example.org:8080/wakeup\""), std::string::npos)
      << regs[0].body;
  // A failed check does not stop it.
  EXPECT_EQ(h.get("/healthz").status, 200);
}

// Forgejo answers GET /user with 403 to a good token that lacks the
// read:user scope; the warning says so and does not call the token refused.
TEST(DispatcherOperator, TokenWithoutReadUserScopeIsNotCalledRefused) {
  DispatcherHarness h({"fenno-slot-1"});
  h.forgejo.addToken("scoped-tok", "fenno-dispatcher", {"write:issue", "write:repository"});
  h.start({"--forgejo-token", "scoped-tok"});
  EXPECT_EQ(h.countLog("warning: Forgejo token not checked: it lacks the read:user scope (GET " +
                       h.forgejo.url() +
                       "/api/v1/user: HTTP 403: {\"message\":\"token does not have at least one of required "
                       "scope(s): [read:user]\"})\n"),
            1);
  EXPECT_EQ(h.countLog("refused the token"), 0);
  EXPECT_EQ(h.countLog("dispatcher: start-up checks done (1 warning(s))"), 1);
}

TEST(DispatcherOperator, TokenCheckIsOneRequestWithTheToken) {
  DispatcherHarness h({"fenno-slot-1"});
  h.proc = std::make_unique<FennoProcess>(h.runner, h.args());
  ASSERT_TRUE(h.proc->waitForErr("dispatcher: start-up checks done (0 warning(s))")) << h.proc->err();
  auto reqs = h.forgejo.requests();
  std::erase_if(reqs, [](const RecordedRequest& r) { return r.path.ends_with("/issues/comments"); });  // sweeps
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/user");
  EXPECT_EQ(reqs[0].header("authorization"), std::string("token ") + kDefaultToken);
}

TEST(DispatcherOperator, DrainTimerDeliversQueuedWorkOnceASlotIsBack) {
  DispatcherHarness h({"fenno-slot-1"});
  // The failing health check is set before launch; it costs a start-up warning but does not keep
  // the dispatcher from serving.
  h.slot(0).setHealthz(FakeSlotListener::Healthz::status500);
  h.start({"--drain-interval", "100ms"});
  ASSERT_EQ(h.comment(4, "/claude fix it").status, 200);
  ASSERT_TRUE(h.waitLog("dispatcher: queued issue=4 repo=pelmark/fenno (queue len=1)"));
  // The slot failed its health check, so no delivery was attempted.
  EXPECT_EQ(h.slot(0).wakeups().size(), 0u);

  // Nothing is posted after this point, neither a free nor another wakeup, which leaves the timer
  // to deliver the queued item.
  h.slot(0).setHealthz(FakeSlotListener::Healthz::named);  // the slot is back
  auto delivered = h.slot(0).wakeups().waitFor(1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].body.find("\"issue\":4"), std::string::npos) << delivered[0].body;
}

TEST(DispatcherOperator, BadDrainIntervalIsRefused) {
  DispatcherHarness h({"fenno-slot-1"});
  // The values fail for different reasons: no number at all, a number without a unit, and a
  // well-formed duration below zero. run() is used because the process is expected to exit with
  // code 1.
  for (const auto& [value, message] : std::vector<std::pair<std::string, std::string>>{
           {"soon",
            "invalid --drain-interval: \"soon\" is not a duration (a number and a unit, such as 500ms, 60s "
            "or 1m)"},
           {"60", "invalid --drain-interval: \"60\" has no unit (ns, us, ms, s, m or h)"},
           {"-1s", "invalid --drain-interval \"-1s\": negative"}}) {
    RunResult r = h.runner.run(h.args({"--drain-interval", value}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error: " + message + "\n"), std::string::npos) << r.err;
  }
  // The flag is refused before the dispatcher registers with the relay.
  EXPECT_EQ(h.relay.requestCount(), 0u);
}

// --url takes the base URL or, as `agent wakeup --url` does, the whole
// wakeup URL; the agents get the base either way.
TEST(DispatcherOperator, UrlFlagTakesTheBaseOrTheWakeupURL) {
  struct Case {
    std::string given, registered, base;
  };
  const Case cases[] = {
      {"http://d.example.org:8081", "http://d.example.org:8081/wakeup", "http://d.example.org:8081"},
      {"http://d.example.org:8081/wakeup", "http://d.example.org:8081/wakeup", "http://d.example.org:8081"},
      {"http://d.example.org:8081/wakeup/", "http://d.example.org:8081/wakeup", "http://d.example.org:8081"},
      {"http://d.example.org:8081/fenno/wakeup", "http://d.example.org:8081/fenno/wakeup",
       "http://d.example.org:8081/fenno"},
      {"http://wakeup", "http://wakeup/wakeup", "http://wakeup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    DispatcherHarness h({"fenno-slot-1"});
    h.start({"--url", c.given});
    auto regs = h.relay.requests();
    ASSERT_GE(regs.size(), 1u);
    EXPECT_NE(regs[0].body.find("\"url\":\"" + c.registered + "\""), std::string::npos) << regs[0].body;
    ASSERT_EQ(h.comment(4, "/claude go").status, 200);
    auto msgs = h.slot(0).wakeups().all();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(msgs[0].body.find("\"dispatcher_url\":\"" + c.base + "\""), std::string::npos) << msgs[0].body;
  }
}

// The start-up check asks a slot exactly what routing will ask, so a slot
// URL with a trailing slash fails there too, and says why.
TEST(DispatcherOperator, SlotURLWithATrailingSlashIsCaughtAtStartUp) {
  DispatcherHarness h(std::vector<std::string>{});
  FakeSlotListener slot("fenno-slot-1");
  const std::string url = slot.url() + "/";
  h.start({"--slot", "fenno-slot-1=" + url});
  EXPECT_EQ(h.countLog("warning: slot fenno-slot-1: the URL " + url + " ends with \"/\", so requests go to " +
                       url + "/healthz and " + url + "/wakeup; give it without the slash\n"),
            1);
  EXPECT_EQ(h.countLog("warning: slot fenno-slot-1: GET " + url + "/healthz: HTTP 404\n"), 1);
  EXPECT_EQ(h.countLog("dispatcher: start-up checks done (2 warning(s))"), 1);
}

}  // namespace
}  // namespace fenno::test
