// The dispatcher under load, as a process: routing throughput and latency
// with 8 fake slot listeners, /slots throughput with 64 slots under wrk, and
// the process's resident memory.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include "net/http_client.h"
#include "base/json.h"
#include "support/fake_forgejo.h"
#include "support/fake_relay.h"
#include "support/fake_slot_listener.h"
#include "support/fenno_process.h"

#include "support/net.h"
#include "support/process_runner.h"

namespace fenno::test {
namespace {

// A /proc/PID/status field in KiB: VmRSS (all resident pages, shared
// libraries included) or RssAnon (the process's own heap and stacks).
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }
long anonKiB(pid_t pid) { return statusKiB(pid, "RssAnon"); }

struct Dispatcher {
  Dispatcher(int nslots, bool persist) {
    for (int i = 0; i < nslots; ++i)
      slots.push_back(std::make_unique<FakeSlotListener>("fenno-slot-" + std::to_string(i + 1)));
    std::vector<std::string> a = {
        "dispatcher",    "run",         "--relay",         relay.url(),
        "--forgejo-url", forgejo.url(), "--forgejo-token", "t",
        "--port",        "0",           "--state-file",    persist ? runner.home().file("state.json") : ""};
    for (auto& s : slots) {
      a.push_back("--slot");
      a.push_back(s->slotFlag());
    }
    proc = std::make_unique<FennoProcess>(runner, a);
    port = proc->announcedPort("dispatcher: listening on :");
    if (port == 0) std::fprintf(stderr, "dispatcher did not start: %s\n", proc->err().c_str());
  }
  ~Dispatcher() {
    proc->signal(SIGTERM);
    proc->wait();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  test::FennoRunner runner;
  FakeRelay relay;
  FakeForgejo forgejo{FakeHttpServer::Mode::Http};
  std::vector<std::unique_ptr<FakeSlotListener>> slots;
  int port = 0;  // the one it announces
  std::unique_ptr<FennoProcess> proc;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One iteration: one /claude comment on a new issue, routed to a free slot.
// When all 8 are busy, they are freed through /slot/free.
void routeRequests(benchmark::State& state, bool persist) {
  Dispatcher d(8, persist);
  HttpClient client(std::chrono::seconds(30));
  state.counters["rss_idle_KiB"] = static_cast<double>(rssKiB(d.proc->pid()));
  state.counters["anon_idle_KiB"] = static_cast<double>(anonKiB(d.proc->pid()));
  std::vector<double> latencies;
  int64_t issue = 0;
  std::size_t delivered = 0;
  std::vector<std::size_t> seen(d.slots.size(), 0);
  for (auto _ : state) {
    ++issue;
    Json e = Json::object();
    e["event"] = "issue_comment";
    e["repo"] = "pelmark/fenno";
    e["issue"] = issue;
    e["comment"] = "/claude fix issue " + std::to_string(issue);
    auto sent = std::chrono::steady_clock::now();
    auto r = client.postJSON(d.base() + "/wakeup", jsonEncode(e));
    if (!r.ok() || r->status != 200) state.SkipWithError("wakeup failed");
    // The listener whose count grew got it; its arrival time ends the span.
    for (std::size_t i = 0; i < d.slots.size(); ++i) {
      std::size_t n = d.slots[i]->wakeups().size();
      if (n == seen[i]) continue;
      seen[i] = n;
      latencies.push_back(
          std::chrono::duration<double, std::micro>(d.slots[i]->wakeups().last().at - sent).count());
      ++delivered;
    }
    if (issue % 8 == 0) {  // all busy: free them, as agents would, inside the timing
      for (auto& s : d.slots)
        (void)client.postJSON(d.base() + "/slot/free", "{\"slot\":\"" + s->name() + "\"}");
    }
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["rss_after_KiB"] = static_cast<double>(rssKiB(d.proc->pid()));
  state.counters["anon_after_KiB"] = static_cast<double>(anonKiB(d.proc->pid()));
  // Wall time per routed request (the CPU figure is the client's only).
  state.counters["routed_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RouteWithStateFile(benchmark::State& state) { routeRequests(state, true); }
void BM_RouteWithoutStateFile(benchmark::State& state) { routeRequests(state, false); }
BENCHMARK(BM_RouteWithStateFile)->Iterations(4000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteWithoutStateFile)->Iterations(4000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Many senders at once (16 threads, distinct issues) against 8 slots whose
// agents report done 5 ms after each dispatch: routing decisions per second
// with saves on, when the saves of overlapping requests can share a write.
void BM_RouteConcurrently(benchmark::State& state) {
  Dispatcher d(8, true);
  HttpClient client(std::chrono::seconds(30));
  constexpr int kSenders = 16;
  constexpr int kPerSender = 150;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> delivered{0};
  std::vector<std::thread> agents;
  for (auto& slot : d.slots) {
    agents.emplace_back([&, s = slot.get()] {
      std::size_t seen = 0;
      while (!stop.load()) {
        std::size_t n = s->wakeups().size();
        if (n == seen) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        delivered += static_cast<int64_t>(n - seen);
        seen = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)client.postJSON(d.base() + "/slot/free", "{\"slot\":\"" + s->name() + "\"}");
      }
    });
  }
  std::vector<double> latencies;
  std::mutex latMu;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        std::vector<double> mine;
        for (int i = 0; i < kPerSender; ++i) {
          Json e = Json::object();
          e["event"] = "issue_comment";
          e["repo"] = "pelmark/fenno";
          e["issue"] = 100000 * (t + 1) + i;
          e["comment"] = "/claude work";
          auto t0 = std::chrono::steady_clock::now();
          (void)client.postJSON(d.base() + "/wakeup", jsonEncode(e));
          mine.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        std::lock_guard lock(latMu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : senders) t.join();
  }
  stop.store(true);
  for (auto& a : agents) a.join();
  state.counters["routed_per_s"] = benchmark::Counter(
      static_cast<double>(kSenders * kPerSender * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["answer_p50_us"] = percentile(latencies, 0.50);
  state.counters["answer_p99_us"] = percentile(latencies, 0.99);
  state.counters["delivered"] = static_cast<double>(delivered.load());
}
BENCHMARK(BM_RouteConcurrently)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// /slots with 64 slots under wrk (2 threads, 32 connections, 5 s).
void BM_SlotsUnderWrk(benchmark::State& state) {
  Dispatcher d(64, true);
  double rps = 0;
  for (auto _ : state) {
    std::string cmd = "wrk -t2 -c32 -d5s " + d.base() + "/slots 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("wrk not found");
      break;
    }
    std::string out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    auto at = out.find("Requests/sec:");
    if (at == std::string::npos) {
      state.SkipWithError(("wrk failed: " + out).c_str());
      break;
    }
    rps = std::stod(out.substr(at + 13));
    std::fputs(out.c_str(), stderr);
  }
  state.counters["slots_req_per_s"] = rps;
  state.counters["rss_after_KiB"] = static_cast<double>(rssKiB(d.proc->pid()));
}
BENCHMARK(BM_SlotsUnderWrk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenno::test

BENCHMARK_MAIN();
