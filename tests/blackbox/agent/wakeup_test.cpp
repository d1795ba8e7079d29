// The wakeup listener run as a process: start-up, endpoints, filter, log
// file and the stop sequence.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/listener_fixture.h"
#include "support/net.h"
#include "support/notify_socket.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

// Starts listeners on a port the system picks and talks to them over HTTP. start() has to come
// before get() and post(), since the port is known only once the listener has announced it.
class Wakeup : public ListenerTest {
 protected:
  // Leaves out --issue, --branch and --all on purpose: the listener refuses to start without one
  // of them, so each caller passes its own in `extra`.
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {"agent",  "wakeup", "--relay", relay.url(),
                                  "--port", "0",      "--url",   "http://192.0.2.1:1/wakeup"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::unique_ptr<BackgroundProcess> start(std::vector<std::string> extra, std::string dir = "") {
    auto p = runner.start(args(std::move(extra)), {.dir = dir});
    port = readyPort(*p);
    return p;
  }
  // The port the listener reports having bound.
  static int readyPort(BackgroundProcess& p) {
    const int port = p.announcedPort("wakeup listener ready on :", 10s);
    EXPECT_GT(port, 0) << p.err();
    return port;
  }
  HttpResponse post(const std::string& path, const std::string& body) {
    auto r = client.send({"POST", base() + path, {}, body});
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A failed request yields an empty response, so the caller's own checks fail too instead of
    // reading a result that isn't there.
    return r.ok() ? *r : HttpResponse{};
  }
  HttpResponse get(const std::string& path) {
    auto r = client.get(base() + path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpResponse{};
  }
};

TEST_F(Wakeup, NeedsSomethingToWatch) {
  auto r = runner.run({"agent", "wakeup", "--relay", relay.url()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: one of --issue, --branch, or --all is required\n")) << r.err;
  EXPECT_EQ(relay.requestCount(), 0u);
}

TEST_F(Wakeup, ServesNotificationsAndStopsCleanly) {
  const std::string log = runner.home().file("wakeup.log");
  // A line from an earlier run, to show that the listener appends to the log and does not truncate
  // it.
  runner.home().write("wakeup.log", "WAKEUP earlier run\n");
  auto p = start(
      {"--issue", "12", "--slot", "fenno-slot-7", "--log-file", log, "--events", "dispatch, action_run"});
  // Comparing the whole text also fixes the order: the log is opened and the relay registration
  // done before the ready line. The filter is printed sorted and without the space that followed
  // the comma in --events.
  EXPECT_EQ(p->err(),
            "logging to " + log + "\nregistered: relay=" + relay.url() +
                " repo=pelmark/fenno url=http://192.0.2.1:1/wakeup\nevent filter: action_run,dispatch\n"
                "warning: listening on 0.0.0.0:" +
                std::to_string(port) +
                " with no --secret: anyone who can reach this port can post notifications that the agent "
                "reads as instructions\nwakeup listener ready on :" +
                std::to_string(port) + "\n");
  ASSERT_EQ(relay.requestCount(), 1u);
  EXPECT_EQ(relay.requests()[0].body,
            R"({"repo":"pelmark/fenno","issue":12,"url":"http://192.0.2.1:1/wakeup"})");

  EXPECT_EQ(post("/wakeup", R"({"event": "dispatch", "intent": "fix"})").status, 200);
  EXPECT_EQ(post("/wakeup", R"({"event":"stop"})").status, 200);  // queued, filtered out
  // Has no event to match, so the filter keeps it out of the log, yet it still goes into the
  // queue.
  EXPECT_EQ(post("/wakeup", "not json\nat all").status, 200);
  EXPECT_EQ(post("/wakeup", "{\"event\":\"action_run\",\n \"status\":\"failure\"}").status, 200);

  auto pending = get("/pending");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.header("content-type"), "application/json");
  // /pending holds all four, whatever the filter says. JSON bodies lose the whitespace between
  // their tokens, and the one that isn't JSON becomes a JSON string with its newline escaped.
  EXPECT_EQ(pending.body,
            "[{\"event\":\"dispatch\",\"intent\":\"fix\"},{\"event\":\"stop\"},\"not json\\nat all\","
            "{\"event\":\"action_run\",\"status\":\"failure\"}]\n");
  // Reading /pending takes the messages, so a second read finds nothing.
  EXPECT_EQ(get("/pending").body, "[]\n");

  auto health = get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, "{\"slot\":\"fenno-slot-7\",\"status\":\"ok\"}\n");
  EXPECT_EQ(post("/healthz", "").status, 200);

  auto wrongGet = get("/wakeup");
  EXPECT_EQ(wrongGet.status, 405);
  EXPECT_EQ(wrongGet.body, "method not allowed\n");
  EXPECT_EQ(post("/pending", "").status, 405);
  EXPECT_EQ(get("/nope").status, 404);

  p->signal(SIGTERM);
  auto res = p->wait(15s);
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_TRUE(res.err.ends_with("shutting down...\nderegistered\n")) << res.err;
  ASSERT_EQ(relay.requestCount(), 2u);
  EXPECT_EQ(relay.requests()[1].method, "DELETE");
  // Deregistering repeats the registration body, so the relay is given the same repo, issue and
  // URL to remove.
  EXPECT_EQ(relay.requests()[1].body, relay.requests()[0].body);

  // The log keeps the posted bytes, unlike /pending: the spaces stay, and a body with a newline
  // takes two lines. The filtered stop and the text without an event are missing.
  EXPECT_EQ(runner.home().read("wakeup.log"),
            "WAKEUP earlier run\n"
            "WAKEUP {\"event\": \"dispatch\", \"intent\": \"fix\"}\n"
            "WAKEUP {\"event\":\"action_run\",\n \"status\":\"failure\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
}

TEST_F(Wakeup, DetectsTheSlotFromTheWorktree) {
  // The slot's port is 19998 + its number: a slot whose port is taken shows
  // that port in the bind error.
  {
    test::ClosedPort taken;
    // Works the slot number back from the taken port: port 40001 gives fenno-slot-20003, and 19998
    // + 20003 is 40001 again.
    const std::string slot = "fenno-slot-" + std::to_string(taken.port() - 19998);
    // The listener runs in a subdirectory, so it has to find the slot in a parent directory's name
    // and not in its own.
    const std::string dir = runner.home().file("taken/" + slot + "/pkg");
    std::filesystem::create_directories(dir);
    auto r = runner.run({"agent", "wakeup", "--relay", relay.url(), "--all", "--url",
                         "http://192.0.2.1:1/wakeup", "--log-file", runner.home().file("taken.log")},
                        {.dir = dir});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(fmt::format(":{}: address already in use", taken.port())), std::string::npos)
        << r.err;
    // The bind fails before the listener registers, so the relay never hears of a slot that can't
    // serve.
    EXPECT_TRUE(relay.requests().empty());
  }

  // The rest comes from the worktree too; --port 0 picks any port.
  // A slot number of this process: parallel runs use log files of their own.
  const std::string slot = "fenno-slot-" + std::to_string(::getpid());
  const std::string dir = runner.home().file("work/" + slot + "/pkg");
  std::filesystem::create_directories(dir);
  // No --log-file is passed below, so this is the default path for the slot. It lies outside the
  // runner's home, hence the unlink before and after.
  const std::string log = "/tmp/wakeup-" + slot + ".log";
  ::unlink(log.c_str());
  auto p = runner.start({"agent", "wakeup", "--relay", relay.url(), "--all", "--url",
                         "http://192.0.2.1:1/wakeup", "--port", "0"},
                        {.dir = dir});
  port = readyPort(*p);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(p->err().starts_with("logging to " + log + "\n")) << p->err();
  EXPECT_EQ(relay.requests()[0].body, R"({"repo":"pelmark/fenno","url":"http://192.0.2.1:1/wakeup"})");
  EXPECT_EQ(get("/healthz").body, "{\"slot\":\"" + slot + "\",\"status\":\"ok\"}\n");
  EXPECT_EQ(post("/wakeup", "{\"event\":\"stop\"}").status, 200);
  // SIGINT has to end in the same clean exit as SIGTERM, which the other tests send.
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(15s).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(log.c_str());
}

// The home directory is in no slot's worktree and no --log-file is given, so there is no slot to
// report, /healthz has an empty body, and WAKEUP lines go to standard output.
TEST_F(Wakeup, OutsideAWorktreeWritesToStandardOutput) {
  auto p = start({"--branch", "main"}, runner.home().path());
  EXPECT_EQ(get("/healthz").body, "");
  EXPECT_EQ(post("/wakeup", "{\"event\":\"action_run\"}").status, 200);
  ASSERT_TRUE(p->waitForOutput("WAKEUP {\"event\":\"action_run\"}\n", 5s, BackgroundProcess::Stream::Stdout));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(15s).exitCode, 0);
}

// The log and its pending copy receive slot tokens: files made earlier with
// a looser mode become the owner's alone.
TEST_F(Wakeup, LogFilesMadeBeforeBecomePrivate) {
  const std::string log = runner.home().write("wakeup.log", "");
  const std::string pending = runner.home().write("wakeup.log.pending", "");
  // Set explicitly because the mode of a new file depends on the umask; without it the files might
  // be 0600 from the start and the test would prove nothing.
  for (const std::string& f : {log, pending}) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  auto p = start({"--all", "--log-file", log});
  EXPECT_EQ(post("/wakeup", R"({"event":"dispatch","forgejo_token":"t"})").status, 200);
  for (const std::string& f : {log, pending}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(15s).exitCode, 0);
}

TEST_F(Wakeup, RefusesALogFileItCannotTrust) {
  const std::string target = runner.home().write("target", "");
  const std::string link = runner.home().file("link.log");
  // The target is an ordinary file that exists, so the link itself is what gets refused, and
  // before the listener registers.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto r = runner.run(args({"--all", "--log-file", link}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: opening log file " + link + ": ")) << r.err;
  EXPECT_EQ(relay.requestCount(), 0u);
}

// A raw connection to the listener that sends what the test says.
int connectTo(int port) {
  // The caller owns the descriptor and has to close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}
// The dripper goes on sending after the listener has closed the connection. Without MSG_NOSIGNAL
// that would raise SIGPIPE and kill the test process. Failed sends are ignored on purpose; the !
// keeps the compiler from warning about the unused result.
void sendText(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Leaves two requests unfinished, one stalled in its body and one that keeps adding headers, then
// checks that SIGTERM still ends the process within 3 seconds and that it deregisters.
TEST_F(Wakeup, SlowClientsNeverHoldTheStop) {
  auto p = start({"--all", "--log-file", ""});
  // One byte of a 100-byte body.
  int partial = connectTo(port);
  sendText(partial, "POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  // One header line at a time, for as long as the test runs.
  int drip = connectTo(port);
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    sendText(drip, "POST /wakeup HTTP/1.1\r\n");
    for (int i = 0; !done; ++i) {
      sendText(drip, "X-Slow-" + std::to_string(i) + ": 1\r\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  // Gives the listener time to accept both connections and start reading, so that the signal
  // arrives with the requests under way.
  std::this_thread::sleep_for(200ms);

  p->signal(SIGTERM);
  // Before, the first held the exit for 5 seconds and the second for as
  // long as it kept sending.
  auto res = p->wait(3s);
  // The flag is set before the join, or the loop would never end. The join comes before the
  // closes, or the thread could write to a descriptor that is closed or already reused.
  done = true;
  dripper.join();
  ::close(partial);
  ::close(drip);
  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_TRUE(res.err.ends_with("shutting down...\nderegistered\n")) << res.err;
}

// A notification whose body ends before its Content-Length is no
// notification: 400, and the agent never sees the part that came.
TEST_F(Wakeup, ABodyCutBeforeItsLengthNeverReachesTheAgent) {
  const std::string log = runner.home().file("wakeup.log");
  auto p = start({"--all", "--log-file", log});
  // Sends 20 of the 100 announced bytes. They are complete JSON by themselves, so only the length
  // tells that the body was cut.
  std::string answer = sendAndHalfClose(
      port, "POST /wakeup HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"event\":\"dispatch\"}");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nfailed to read body\n")) << answer;
  EXPECT_EQ(get("/pending").body, "[]\n");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(15s).exitCode, 0);
  // An empty log shows that no WAKEUP line was written for the part that arrived.
  EXPECT_EQ(runner.home().read("wakeup.log"), "");
}

TEST_F(Wakeup, ReportsRelayAndPortFailures) {
  relay.on("POST", "/register", FakeResponse::text(500, "down"));
  auto r = runner.run(args({"--all", "--log-file", ""}));
  EXPECT_TRUE(r.err.starts_with("Error: registering with relay: relay returned HTTP 500: down\n")) << r.err;

  relay.on("POST", "/register", FakeResponse::text(200, ""));
  // The failed registration above already counts as a request, so the check below compares with
  // this number and not with zero.
  const std::size_t before = relay.requestCount();
  auto big =
      runner.run({"agent", "wakeup", "--relay", relay.url(), "--all", "--port", "70000", "--url", "u"});
  EXPECT_EQ(big.exitCode, 1);
  // The port is bound before registering, so a bad one registers nothing.
  EXPECT_TRUE(big.err.starts_with("Error: listening on port 70000: out of range (0 to 65535)\n")) << big.err;
  EXPECT_EQ(relay.requestCount(), before);
}

TEST_F(Wakeup, TellsTheServiceManagerWhenItServesAndWhenItStops) {
  NotifySocket notify(runner.home().file("notify.sock"));
  ASSERT_TRUE(notify.bound());
  // The socket is bound and its address set before the start, since the listener reads
  // NOTIFY_SOCKET from the environment it is started with.
  runner.setEnv("NOTIFY_SOCKET", notify.address());
  auto p = start({"--branch", "main"});
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_EQ(get("/healthz").status, 200);  // it serves by then
  p->signal(SIGTERM);
  // Arrives after the signal and is read before waiting for the exit, so the service manager
  // learns of the stop as well as of the start.
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(p->wait(10s).exitCode, 0);
}

}  // namespace
}  // namespace fenno::test
