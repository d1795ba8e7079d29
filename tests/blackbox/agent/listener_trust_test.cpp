// Who may post notifications to a listener that has a secret: signed
// messages from anyone, unsigned ones from this host and from --allow-from
// only; a replayed or badly signed message never. Peers other than loopback
// exist only in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include "net/http_client.h"
#include "net/message_signature.h"
#include "support/fake_http_server.h"
#include "support/netns.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPeerHost = "192.0.2.1";
constexpr const char* kSlotSecret = "slot-s3cret";

// Holds a unique_ptr and so can't be copied, which is why stopListeners takes pointers.
struct RunningListener {
  std::unique_ptr<BackgroundProcess> proc;
  int port = 0;
  std::string log;
};

// Blocks until the listener prints its ready line, up to 10 seconds, so callers can send requests
// at once. The log file is named after `name` in the runner's home: listeners that share a runner
// need different names, or their WAKEUP lines would mix.
RunningListener launchListener(FennoRunner& runner, const FakeHttpServer& relay, const std::string& name,
                       const std::vector<std::string>& extra, const std::map<std::string, std::string>& env = {}) {
  RunningListener l;
  l.log = runner.home().file(name + ".log");
  std::vector<std::string> args = {"agent", "wakeup",    "--all",  "--relay", relay.url(), "--port", "0",
                                   "--url", "http://192.0.2.1/wakeup", "--log-file", l.log};
  args.insert(args.end(), extra.begin(), extra.end());
  l.proc = runner.start(args, {.env = env});
  l.port = l.proc->announcedPort("wakeup listener ready on :", 10s);
  // An ASSERT can't be used in a function that returns a value, so after a failed start the caller
  // still gets the struct back, without a usable port.
  EXPECT_GT(l.port, 0) << l.proc->err();
  return l;
}

// The signing time is a parameter so that a test can make a correct signature that is too old. If
// signing fails the test is already marked failed, and the empty headers turn the request into an
// unsigned one.
std::vector<std::pair<std::string, std::string>> signedHeaders(const std::string& secret, const std::string& body,
                                                          int64_t at) {
  auto h = signatureHeaders(secret, body, at);
  EXPECT_TRUE(h.ok());
  return h.ok() ? *h : HttpHeaders{};
}

// Listeners are stopped one after the other, each with up to 15 seconds, and each must exit with
// 0: a crash earlier in the test shows up here at the latest.
void stopListeners(std::initializer_list<RunningListener*> listeners) {
  for (RunningListener* l : listeners) {
    l->proc->signal(SIGTERM);
    EXPECT_EQ(l->proc->wait(15s).exitCode, 0) << l->proc->err();
  }
}

TEST(ListenerTrust, SignaturesAreCheckedEvenFromLoopback) {
  FennoRunner runner;
  FakeHttpServer relay;
  relay.setFallback(FakeResponse::text(200, ""));
  // The secret comes from the environment here, while the tests below pass --secret. Either way
  // the listener has one, so the warning about a missing secret must not appear.
  RunningListener l = launchListener(runner, relay, "slot", {}, {{"FENNO_SLOT_SECRET", kSlotSecret}});
  EXPECT_EQ(l.proc->err().find("warning:"), std::string::npos) << l.proc->err();

  const std::string dispatch = R"({"event":"dispatch","intent":"fix <it> & \u2028"})";
  const std::string stop = R"({"event":"stop","issue":7,"repo":"pelmark/fenno"})";
  const int64_t now = unixSecondsNow();
  struct Post {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // All five come from loopback, where an unsigned message passes. The three refusals show that a
  // signature, once present, must hold even there. The window is 300 seconds, so now - 301 is just
  // outside it, and time spent running the test only makes it older.
  const Post posts[] = {
      {dispatch, signedHeaders(kSlotSecret, dispatch, now), 200},
      {R"({"event":"action_run"})", {}, 200},  // unsigned, from this host
      {stop, signedHeaders(kSlotSecret, stop, now - 301), 401},  // replayed after the window
      {stop, signedHeaders("other-secret", stop, now), 401},
      {stop + " ", signedHeaders(kSlotSecret, stop, now), 401},  // body changed on the way
  };
  for (const Post& p : posts) {
    RawAnswer a = rawRequest("127.0.0.1", "127.0.0.1", l.port, "POST", "/wakeup", p.headers, p.body);
    EXPECT_EQ(a.status, p.status) << p.body << a.error;
    if (p.status == 401) {
      EXPECT_TRUE(a.body.starts_with("unauthorized: ")) << a.body;
    }
  }
  // Only the accepted ones reach the agent, byte for byte.
  EXPECT_EQ(rawGet("127.0.0.1", "127.0.0.1", l.port, "/pending").body,
            "[" + dispatch + R"(,{"event":"action_run"}])" + "\n");
  // The log gets the same two bodies in the order they were posted, and no line for a refused one.
  EXPECT_EQ(runner.home().read("slot.log"), "WAKEUP " + dispatch + "\nWAKEUP {\"event\":\"action_run\"}\n");
  const std::string err = l.proc->err();
  EXPECT_NE(err.find("refused /wakeup from 127.0.0.1: timestamp outside the 5-minute window\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("refused /wakeup from 127.0.0.1: signature does not match\n"), std::string::npos) << err;
  // The refusals are reported on standard error, which must not give away the secret itself.
  EXPECT_EQ(err.find(kSlotSecret), std::string::npos);
  stopListeners({&l});
}

// The dispatcher hands tokens only to a listener that shows it holds the
// slot's secret: /healthz signs its answer to the challenge it was given.
TEST(ListenerTrust, HealthzAnswersAChallengeWithTheSecret) {
  FennoRunner runner;
  FakeHttpServer relay;
  relay.setFallback(FakeResponse::text(200, ""));
  RunningListener l = launchListener(runner, relay, "s", {"--slot", "fenno-slot-1", "--secret", kSlotSecret});
  // This one has a slot but no secret, so it has nothing to sign a challenge with.
  RunningListener open = launchListener(runner, relay, "o", {"--slot", "fenno-slot-2"});
  HttpClient client{5s};
  const std::string base = "http://127.0.0.1:" + std::to_string(l.port) + "/healthz";
  auto r = client.get(base, {{"X-Fenno-Challenge", "c0ffee"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "{\"slot\":\"fenno-slot-1\",\"status\":\"ok\"}\n");
  // A falsy result is the good case: for the matching secret, challenge and body the check must
  // have nothing to report.
  EXPECT_FALSE(checkHealthzSignature(kSlotSecret, "c0ffee", r->header("x-fenno-signature"), r->body));
  // No challenge, one past the bound, or no secret: nothing signed.
  for (auto& [url, challenge] : std::vector<std::pair<std::string, std::string>>{
           {base, ""},
           {base, std::string(maxChallengeBytes + 1, 'a')},
           {"http://127.0.0.1:" + std::to_string(open.port) + "/healthz", "c0ffee"}}) {
    HttpHeaders h;
    // An empty challenge in the table stands for sending no header at all. The over-long one is a
    // single byte past maxChallengeBytes; it still gets its 200, just without a signature.
    if (!challenge.empty()) h.emplace_back("X-Fenno-Challenge", challenge);
    auto a = client.get(url, h);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("x-fenno-signature"), "") << url << " " << challenge.size();
  }
  stopListeners({&l, &open});
}

// "10.0.0/8" has three octets instead of four. The relay must see no request, so the option has to
// be checked before the listener registers.
TEST(ListenerTrust, BadAllowFromStopsTheStart) {
  FennoRunner runner;
  FakeHttpServer relay;
  RunResult r = runner.run({"agent", "wakeup", "--all", "--relay", relay.url(), "--allow-from", "10.0.0/8"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid --allow-from \"10.0.0/8\": expected an address or CIDR block "
                                "such as 10.0.0.0/8 or fd00::/8\n"))
      << r.err;
  EXPECT_EQ(relay.requestCount(), 0u);
}

// Runs in the namespace (see the test below).
void otherHostsNeedASignatureOrAnAllowedSource() {
  // Must come before any server starts: a new network namespace begins with its loopback interface
  // down. The empty string means that the setup succeeded.
  ASSERT_EQ(setUpNetnsLoopback(kPeerHost), "");
  FennoRunner runner;
  FakeHttpServer relay;
  relay.setFallback(FakeResponse::text(200, ""));
  // Three listeners get the same unsigned message from the same peer: this one has only a secret
  // and refuses it, the second also allows the peer's block, and the third has no secret.
  RunningListener guarded = launchListener(runner, relay, "guarded", {"--secret", kSlotSecret});
  RunningListener relayed =
      launchListener(runner, relay, "relayed", {"--secret", kSlotSecret, "--allow-from", "192.0.2.0/24"});
  RunningListener open = launchListener(runner, relay, "open", {});

  const std::string body = R"({"event":"issue_comment","issue":3})";
  auto post = [&](const RunningListener& l, const std::vector<std::pair<std::string, std::string>>& headers) {
    return rawRequest(kPeerHost, kPeerHost, l.port, "POST", "/wakeup", headers, body);
  };
  RawAnswer refused = post(guarded, {});
  EXPECT_EQ(refused.status, 401) << refused.error;
  EXPECT_EQ(refused.body, "unauthorized: not signed, and not from an allowed source\n");
  EXPECT_EQ(post(guarded, signedHeaders(kSlotSecret, body, unixSecondsNow())).status, 200);
  EXPECT_EQ(post(relayed, {}).status, 200);
  EXPECT_EQ(post(open, {}).status, 200);  // no secret: nothing changes

  // The refused record went nowhere; each of the others arrived once.
  EXPECT_EQ(rawGet("127.0.0.1", "127.0.0.1", guarded.port, "/pending").body, "[" + body + "]\n");
  EXPECT_EQ(runner.home().read("guarded.log"), "WAKEUP " + body + "\n");
  EXPECT_EQ(runner.home().read("relayed.log"), "WAKEUP " + body + "\n");
  EXPECT_EQ(runner.home().read("open.log"), "WAKEUP " + body + "\n");
  EXPECT_NE(guarded.proc->err().find("refused /wakeup from 192.0.2.1: not signed, and not from an allowed source\n"),
            std::string::npos)
      << guarded.proc->err();
  EXPECT_NE(open.proc->err().find("warning: listening on 0.0.0.0:" + std::to_string(open.port) +
                                  " with no --secret: anyone who can reach this port can post notifications"),
            std::string::npos)
      << open.proc->err();
  // With a secret set, --allow-from alone does not bring the warning back.
  EXPECT_EQ(relayed.proc->err().find("warning:"), std::string::npos) << relayed.proc->err();
  stopListeners({&guarded, &relayed, &open});
}

TEST(ListenerTrust, OtherHostsNeedASignatureOrAnAllowedSource) {
  runInOwnNetns(otherHostsNeedASignatureOrAnAllowedSource);
}

}  // namespace
}  // namespace fenno::test
