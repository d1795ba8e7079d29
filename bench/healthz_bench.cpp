// The dispatcher's liveness probe while routing is busy: 4 busy slots whose
// listeners take 2 s per /wakeup, 100 follow-ups waiting for their
// decisions, and GET /healthz, /slots and /queue timed meanwhile. Loopback
// only; it ends by itself (the stop answers what still waits).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "net/http_client.h"
#include "support/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/fake_relay.h"
#include "support/fenno_process.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSlots = 4;
constexpr int kFollowUps = 100;
// At 2 s per delivery, a slot that takes its 25 follow-ups one at a time needs about 50 s, so a 10
// s window closes while many still wait.
constexpr auto kProbeWindow = std::chrono::seconds(10);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The fakes and the runner are declared before the process, so they are destroyed after it and its
// URLs and state file stay valid while it runs.
int run() {
  FennoRunner runner;
  FakeRelay relay;
  FakeForgejo forgejo{FakeHttpServer::Mode::Http};
  forgejo.on("GET", "user", FakeResponse::json(200, R"({"id":1,"login":"fenno-dispatcher"})"));
  std::vector<std::unique_ptr<FakeHttpServer>> slots;
  std::vector<std::string> args = {"dispatcher", "run", "--repo", "pelmark/fenno", "--relay", relay.url(),
                                   "--forgejo-url", forgejo.url(), "--forgejo-token", "t", "--port", "0",
                                   "--state-file", runner.home().file("state.json")};
  Json state = Json::object();
  for (int i = 1; i <= kSlots; ++i) {
    const std::string name = fmt::format("fenno-slot-{}", i);
    auto s = std::make_unique<FakeHttpServer>();
    s->on("", "/healthz", FakeResponse::json(200, "{\"slot\":\"" + name + "\"}"));
    FakeResponse slow = FakeResponse::text(200, "");
    slow.delay = 2s;
    s->on("POST", "/wakeup", slow);
    args.insert(args.end(), {"--slot", name + "=" + s->url()});
    // Slot i starts out busy with issue i, which is what makes the later comments on issues 1 to 4
    // follow-ups instead of new work.
    state[name] = {{"status", "busy"}, {"assigned_issue", i}, {"assigned_repo", "pelmark/fenno"}};
    slots.push_back(std::move(s));
  }
  // Must be on disk before the process starts, since the dispatcher loads its state at start.
  writeFileText(runner.home().file("state.json"), jsonEncode(Json{{"slots", state}, {"queue", nullptr}}));
  FennoProcess proc(runner, args);
  const int port = proc.announcedPort("dispatcher: listening on :");
  // An announced port alone is not enough: the start-up checks must be over too, or they would
  // overlap the timings. No sender exists yet, so returning here leaves no thread to join.
  if (port == 0 || !proc.waitForErr("dispatcher: start-up checks done")) {
    std::fprintf(stderr, "dispatcher did not start:\n%s", proc.err().c_str());
    return 1;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  // 100 follow-ups to the busy slots: each decision waits 2 s on its slot.
  std::atomic<int> ok{0}, refused{0}, failed{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kFollowUps; ++i) {
    senders.emplace_back([&, i] {
      // The long limit outlasts the probe window and the stop, so a waiting sender is ended by the
      // dispatcher's answer.
      HttpClient c(300s);
      // Issues cycle through the slots: i = 0 goes to issue 1, i = 5 to issue 2, 25 follow-ups for
      // each.
      Json e = {{"event", "issue_comment"}, {"repo", "pelmark/fenno"}, {"issue", 1 + i % kSlots},
                {"comment", fmt::format("/claude more {}", i)}};
      auto r = c.postJSON(base + "/wakeup", jsonEncode(e));
      if (!r.ok()) {
        ++failed;
      } else if (r->status == 200) {
        ++ok;
      } else {
        ++refused;
      }
    });
  }
  std::this_thread::sleep_for(1s);  // let them all arrive

  HttpClient probe(10s);
  std::map<std::string, std::vector<double>> ms;
  const auto began = std::chrono::steady_clock::now();
  int probes = 0;
  // The clock is checked only between rounds of three requests, so the last round can overrun; the
  // real length is measured afterwards for the report.
  for (; std::chrono::steady_clock::now() - began < kProbeWindow; ++probes) {
    for (const char* path : {"/healthz", "/slots", "/queue"}) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = probe.get(base + path);
      const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // A failed probe adds no sample, so it cannot skew the percentiles; a route that never
      // succeeds gets no line in the report.
      if (!r.ok() || r->status != 200) {
        std::fprintf(stderr, "%s failed\n", path);
        continue;
      }
      ms[path].push_back(took);
    }
  }
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Read before the stop, whose answers would otherwise be counted as decisions made during the
  // window.
  const int decidedMeanwhile = ok.load();

  // The stop comes before the joins because it releases the senders still waiting; joining first
  // would sit through the whole backlog.
  proc.signal(SIGTERM);
  const int status = proc.wait(30s);
  for (std::thread& t : senders) t.join();

  std::printf("%d follow-ups on %d slots of 2 s; %d probes of each route over %.1f s while %d decisions were made\n",
              kFollowUps, kSlots, probes, window, decidedMeanwhile);
  for (const auto& [path, v] : ms) {
    std::printf("  GET %-8s p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", path.c_str(), percentile(v, 0.5),
                percentile(v, 0.99), percentile(v, 1.0));
  }
  // With every sender joined the three counters are final and add up to 100.
  std::printf("  after the stop: %d answered 200, %d answered 503, %d broken; exit status %d\n", ok.load(),
              refused.load(), failed.load(), status);
  return 0;
}

}  // namespace
}  // namespace fenno::test

int main() {
  fenno::httpGlobalInit();
  return fenno::test::run();
}
