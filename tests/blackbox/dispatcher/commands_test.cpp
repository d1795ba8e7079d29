// `dispatcher run` start-up and shutdown, and `dispatcher broadcast`.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "blackbox/dispatcher/harness.h"
#include "shell/relay.h"

namespace fenno::test {
namespace {

// Each case has to fail before the relay is contacted, with an error that keeps token values out.
TEST(DispatcherRun, ConfigurationErrors) {
  DispatcherHarness h({"fenno-slot-1"});
  struct Case {
    std::vector<std::string> extra;
    bool withSlots;
    std::string message;
  };
  // withSlots tells whether the harness's own valid slot is passed as well. The slot cases leave
  // it out, while the token cases need it so that the missing slot is not the first error.
  // "b=sekrit-b" can be masked after its name; "sekrit-whole" has no "=", so all of it may be the
  // token and all of it is masked.
  const Case cases[] = {
      {{}, false, "at least one --slot is required"},
      {{"--slot", "fenno-slot-1"}, false, "invalid --slot \"fenno-slot-1\": expected name=URL"},
      {{"--slot", "=http://127.0.0.1:19999"},
       false,
       "invalid --slot \"=http://127.0.0.1:19999\": expected name=URL"},
      {{"--slot-token", "b=sekrit-b"}, true, "--slot-token \"b=***\": no --slot named \"b\""},
      {{"--slot-token", "sekrit-whole"}, true, "invalid --slot-token \"***\": expected name=token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = runFenno(h.runner, h.args(c.extra, c.withSlots));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
    // Both sample tokens contain this word, so one search covers them.
    EXPECT_EQ(r.err.find("sekrit"), std::string::npos);
  }
  EXPECT_EQ(h.relay.requestCount(), 0u);  // nothing registered
}

TEST(DispatcherRun, TokenComesFromEnvironmentOrTeaElseFails) {
  DispatcherHarness h({"fenno-slot-1"});
  std::vector<std::string> a = h.args();
  // Drop --forgejo-token and its value.
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Takes out two elements, the flag and the value after it, since a leftover value would be
    // read as a stray argument.
    if (a[i] == "--forgejo-token") a.erase(a.begin() + i, a.begin() + i + 2);
  }
  // At this point there is no flag, no variable and no tea login, so all three sources are empty.
  auto r = runFenno(h.runner, a);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
                       "--forgejo-token or FORGEJO_TOKEN, or configure tea)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(h.relay.requestCount(), 0u);

  // A tea login for the --forgejo-url host supplies it. (No comment is
  // posted here, so nothing goes to that host.)
  std::filesystem::create_directories(h.home.file(".config/tea"));
  writeFileText(h.home.file(".config/tea/config.yml"),
                "logins:\n  - name: x\n    url: https://forgejo.invalid\n    token: tea-tok\n");
  // The bound i + 1 < a.size() keeps a[i + 1] inside the vector. The address must name the same
  // host as the login just written, or the token would not be found.
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--forgejo-url") a[i + 1] = "https://forgejo.invalid";
  }
  // With a token the dispatcher keeps running, so it is started as a process to be signalled and
  // not with runFenno, which returns the finished result. Reaching the "listening" line shows that
  // the token was found.
  FennoProcess p(h.runner, a);
  ASSERT_TRUE(p.waitForErr("dispatcher: listening on :")) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(DispatcherRun, RegistersServesAndShutsDownOnSigterm) {
  DispatcherHarness h({"fenno-slot-1"});
  h.start({}, {{"FORGEJO_TOKEN", "env-tok"}});
  auto regs = h.relay.requests();
  ASSERT_EQ(regs.size(), 1u);
  // The dispatcher registers a LAN address rather than loopback; the test works out the expected
  // one with lanIP() too.
  auto ip = lanIP();
  ASSERT_TRUE(ip.ok());
  const std::string wake = "http://" + *ip + ":" + std::to_string(h.port) + "/wakeup";
  EXPECT_EQ(regs[0].method, "POST");
  EXPECT_EQ(regs[0].path, "/register");
  EXPECT_EQ(regs[0].body, "{\"repo\":\"pelmark/fenno\",\"url\":\"" + wake + "\"}");
  EXPECT_TRUE(h.waitLog("dispatcher: registered wildcard with relay relay=" + h.relay.url() +
                        " repo=pelmark/fenno url=" + wake));
  // No homeserver was given, so the Matrix part must not start.
  EXPECT_EQ(h.countLog("matrix sync"), 0);
  EXPECT_EQ(h.get("/healthz").status, 200);

  h.proc->signal(SIGTERM);
  EXPECT_EQ(h.proc->wait(), 0);
  EXPECT_TRUE(h.waitLog("dispatcher: shutting down..."));
  regs = h.relay.requests();
  // One registration and one removal. The DELETE repeats the body of the POST, so it withdraws
  // exactly the entry that was made.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].method, "DELETE");
  EXPECT_EQ(regs[1].body, regs[0].body);
  // Every log line carries the standard logger's time stamp.
  std::string err = h.proc->err();
  std::size_t start = 0;
  while (start < err.size()) {
    auto end = err.find('\n', start);
    std::string line = err.substr(start, end - start);
    // In "2024/01/02 03:04:05 text" the slashes are at 4 and 7, the first colon at 13 and the
    // blank before the text at 19. A size above 20 means at least one character of text follows.
    EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ')
        << line;
    // A last line without a newline gives npos, and jumping to the end of the text then stops the
    // loop.
    start = end == std::string::npos ? err.size() : end + 1;
  }
}

TEST(DispatcherRun, StartFailuresAfterConfiguration) {
  DispatcherHarness h({"fenno-slot-1"});
  // A relay that rejects the registration is fatal to the start, and its status and body go into
  // the error.
  h.relay.answer(500, "relay down\n");
  auto r = runFenno(h.runner, h.args());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: registering with relay: relay returned HTTP 500: relay down\n"),
            std::string::npos)
      << r.err;

  // The port is taken: the server's own error ends the command.
  h.relay.answer(200, "");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(h.port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding alone might not block the port: when both sockets use SO_REUSEADDR, Linux lets a
  // second bind succeed unless the first one is listening.
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  // Reads back the port actually bound, so the expected message holds even if the kernel chose the
  // number.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  h.listenPort = h.port = ntohs(addr.sin_port);
  // The failed registration above has already been recorded, so the later check compares with this
  // count and not with zero.
  const std::size_t relayCalls = h.relay.requests().size();
  r = runFenno(h.runner, h.args());
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("Error: listening on 0.0.0.0:" + std::to_string(h.port) + ": address already in use\n"),
      std::string::npos)
      << r.err;
  // The port is bound before registering: a taken one registers nothing.
  EXPECT_EQ(h.relay.requests().size(), relayCalls);
}

TEST(DispatcherBroadcast, PrintsTheDispatchersAnswer) {
  DispatcherHarness h({"fenno-slot-1", "fenno-slot-2", "fenno-slot-3"});
  h.start();
  auto r = runFenno(h.runner, {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(h.port),
                               "--message", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"failed\":0,\"sent\":3}\n");
  for (std::size_t i = 0; i < 3; ++i) {
    // Without --event the event is "broadcast". Every slot gets the same body, matching the
    // "sent":3 in the answer.
    EXPECT_EQ(h.slot(i).wakeups().all().back().body, R"({"event":"broadcast","message":"hello"})");
  }

  r = runFenno(h.runner, {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(h.port), "--event",
                          "upgrade"});
  // A message that was not given is still sent, as an empty string, so the field is present in
  // every broadcast.
  EXPECT_EQ(h.slot(0).wakeups().all().back().body, R"({"event":"upgrade","message":""})");

  // Supplies a port on which nothing listens; the object stays in scope until the command has run.
  test::ClosedPort closedPort;
  int closed = closedPort.port();
  r = runFenno(h.runner, {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(closed)});
  EXPECT_EQ(r.status, 1);
  // The error names the full address and the cause, so a wrong --dispatcher-port can be recognised
  // from the message.
  EXPECT_NE(
      r.err.find("Error: posting to dispatcher: Post \"http://127.0.0.1:" + std::to_string(closed) +
                 "/broadcast\": connecting to 127.0.0.1:" + std::to_string(closed) + ": connection refused"),
      std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace fenno::test
