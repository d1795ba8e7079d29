// What operators see of a running dispatcher: /metrics, the decision log
// (also after a kill -9 in the middle of a burst) and the status page in a
// real browser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "dispatcher/decision_log.h"
#include "support/headless_browser.h"
#include "support/promtool.h"
#include "harness.h"

namespace fenno::test {
namespace {

using namespace std::chrono_literals;

std::string metrics(const DispatcherHarness& h) { return h.get("/metrics").body; }

// Waits until a series has the value (acknowledgements are posted after
// the answer).
bool waitMetric(const DispatcherHarness& h, const std::string& series, double value) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (metricValue(metrics(h), series) == value) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<Decision> logLines(const std::string& path, std::string* failure) {
  std::vector<Decision> out;
  const std::string text = readFileText(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      *failure = "a cut line at byte " + std::to_string(pos);
      return out;
    }
    auto d = parseDecisionLogLine(std::string_view(text).substr(pos, end + 1 - pos));
    if (!d.ok()) {
      *failure = "line " + std::to_string(out.size() + 1) + ": " + d.error().message();
      return out;
    }
    out.push_back(std::move(*d));
    pos = end + 1;
  }
  return out;
}

TEST(DispatcherObserve, MetricsCountDecisionsAndPassPromtool) {
  DispatcherHarness h;
  h.start();
  EXPECT_EQ(h.comment(12, "/claude fix the build").status, 200);
  EXPECT_EQ(h.comment(13, "/claude add a test").status, 200);
  EXPECT_EQ(h.comment(14, "/claude later").status, 200);  // both busy: queued
  EXPECT_EQ(h.comment(14, "just talking").status, 200);

  ASSERT_TRUE(waitMetric(h, "fenno_acknowledgements_total{result=\"posted\"}", 3)) << metrics(h);
  auto resp = h.get("/metrics");
  EXPECT_EQ(resp.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = resp.body;
  const std::pair<const char*, double> expected[] = {
      {"fenno_decisions_total{outcome=\"assigned\"}", 2},
      {"fenno_decisions_total{outcome=\"queued\"}", 1},
      {"fenno_decisions_total{outcome=\"ignored\"}", 1},
      {"fenno_decisions_total{outcome=\"refused\"}", 0},
      {"fenno_deliveries_total{result=\"delivered\"}", 2},
      {"fenno_identity_checks_total{result=\"ok\"}", 2},
      {"fenno_acknowledgements_total{result=\"failed\"}", 0},
      {"fenno_queue_length", 1},
      {"fenno_slots{state=\"busy\"}", 2},
      {"fenno_slots{state=\"free\"}", 0},
      {"fenno_slots_lost", 0},
      {"fenno_decision_duration_seconds_count", 4},
      {"fenno_relay_registration_renewals_total{result=\"ok\"}", 0},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(metricValue(text, series), value) << series << "\n" << text;
  EXPECT_GE(metricValue(text, "fenno_queue_oldest_age_seconds"), 0);
  // Forgejo is read at start and before each comment record.
  EXPECT_GE(metricValue(text, "fenno_sweeps_total{result=\"ok\"}"), 1) << text;
  RunResult check = promtoolCheckMetrics(text);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err << text;
  EXPECT_EQ(text.find(kDefaultToken), std::string::npos);

  // A slot that stops answering is lost once a call to it fails.
  h.slot(0).stop();
  EXPECT_EQ(h.post("/slot/free", R"({"slot":"fenno-slot-1"})").status, 200);  // the queued one goes out
  ASSERT_TRUE(waitMetric(h, "fenno_slots_lost", 1)) << metrics(h);
}

TEST(DispatcherObserve, DecisionLogHasOneLinePerDecision) {
  DispatcherHarness h;
  const std::string log = h.home.file("decisions.log");
  h.start({"--decision-log", log});
  EXPECT_EQ(h.comment(12, "/claude fix the build").status, 200);
  EXPECT_EQ(h.comment(12, "/claude and the docs").status, 200);
  EXPECT_EQ(h.comment(13, "/claude " + std::string(300, 'x')).status, 200);
  EXPECT_EQ(h.comment(14, "/claude third", "pelmark/fenno", "mallory").status, 200);
  std::string failure;
  auto lines = logLines(log, &failure);
  ASSERT_EQ(failure, "");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].outcome, DecisionOutcome::assigned);
  EXPECT_EQ(lines[0].issue, 12);
  EXPECT_EQ(lines[0].repo, "pelmark/fenno");
  EXPECT_EQ(lines[0].sender, "alice");
  EXPECT_EQ(lines[0].intent, "fix the build");
  EXPECT_EQ(lines[0].slot, "fenno-slot-1");
  EXPECT_GT(lines[0].duration.count(), 0);
  // The hand-out is named, and a follow-up belongs to the same one.
  const int64_t assignment = h.slotJson("fenno-slot-1")["assignment"].get<int64_t>();
  EXPECT_GT(assignment, 0);
  EXPECT_EQ(lines[0].assignment, assignment);
  EXPECT_EQ(lines[1].assignment, assignment);
  EXPECT_EQ(lines[3].assignment, 0);
  EXPECT_EQ(lines[1].outcome, DecisionOutcome::followUp);
  EXPECT_EQ(lines[2].intent, std::string(200, 'x'));
  EXPECT_EQ(lines[3].outcome, DecisionOutcome::queued);
  EXPECT_EQ(lines[3].sender, "mallory");
  EXPECT_EQ(readFileText(log).find(kDefaultToken), std::string::npos);

  // A restart appends, and a log that cannot be opened stops the start.
  h.stop();
  DispatcherHarness h2;
  auto r = runFenno(h2.runner, h2.args({"--decision-log", h2.home.file("no/such/dir/decisions.log")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("opening decision log: "), std::string::npos) << r.err;
}

// Four clients flood the dispatcher with comments; it is killed with
// SIGKILL once the log is a few megabytes. Lines never mix; at most the last
// one is cut (the kernel stops a write at a page boundary for SIGKILL), and
// the restarted dispatcher removes it: the log holds whole lines only.
TEST(DispatcherObserve, KillNineDuringHeavyLoggingLeavesWholeLines) {
  DispatcherHarness h;
  const std::string log = h.home.file("decisions.log");
  h.start({"--decision-log", log});
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&h, &stop, t] {
      HttpClient client(2s);
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        Json e = Json::object();
        e["event"] = "issue_comment";
        e["repo"] = "pelmark/fenno";
        e["issue"] = 1000 + i;
        e["user"] = std::string(static_cast<std::size_t>(1 + (i * 31 + t) % 2000), 'u');
        e["comment"] = "no request here";
        (void)client.postJSON(h.base() + "/wakeup", jsonEncode(e));
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  struct stat st {};
  while (std::chrono::steady_clock::now() < until) {
    if (::stat(log.c_str(), &st) == 0 && st.st_size > (4 << 20)) break;
    std::this_thread::sleep_for(2ms);
  }
  h.proc->signal(SIGKILL);
  stop.store(true);
  for (auto& c : clients) c.join();
  h.proc->wait();
  h.proc.reset();
  const std::string killed = readFileText(log);
  const std::size_t lastWhole = killed.rfind('\n') + 1;
  std::string failure;
  logLines(log, &failure);
  EXPECT_TRUE(failure == "" || failure == "a cut line at byte " + std::to_string(lastWhole)) << failure;

  h.start({"--decision-log", log});
  h.stop();
  EXPECT_EQ(readFileText(log).substr(0, lastWhole), killed.substr(0, lastWhole));
  failure.clear();
  auto lines = logLines(log, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_GT(lines.size(), 1000u);
  for (const Decision& d : lines) EXPECT_EQ(d.outcome, DecisionOutcome::ignored);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DispatcherObserve, StatusPageInAHeadlessBrowser) {
  DispatcherHarness h;
  h.start({"--decision-log", h.home.file("decisions.log")});
  const std::string page = h.base() + "/";

  // Headless chromium takes the DOM through script of its own, so "scripts
  // off" is the page's own script refused by a policy: a stand-in in front
  // serves the page with `script-src 'none'`.
  FakeHttpServer noScripts;
  noScripts.onHandler("GET", "/", [page](const RecordedRequest&) {
    auto r = HttpClient(5s).get(page);
    FakeResponse answer{200, r.ok() ? r->body : "", "text/html; charset=utf-8"};
    answer.headers.push_back({"Content-Security-Policy", "script-src 'none'"});
    return answer;
  });

  // Assigned: what a browser without scripts shows.
  EXPECT_EQ(h.comment(12, "/claude fix the build").status, 200);
  RunResult plain = browserDumpDom(noScripts.url() + "/", {.budget = 2000ms});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  const std::string& dom = plain.out;
  EXPECT_TRUE(has(dom, R"(<tr data-slot="fenno-slot-1" data-state="busy">)")) << dom;
  EXPECT_TRUE(has(dom, R"(<tr data-slot="fenno-slot-2" data-state="free">)")) << dom;
  EXPECT_TRUE(has(dom, "<a href=\"" + h.forgejo.url() + "/pelmark/fenno/issues/12\">#12</a>")) << dom;
  EXPECT_TRUE(has(dom, "1 of 2 slots busy, 0 waiting")) << dom;
  EXPECT_TRUE(has(dom, "Nothing waits.")) << dom;
  EXPECT_TRUE(has(dom, R"(<span class="badge assigned">assigned</span> fenno-slot-1)")) << dom;
  EXPECT_TRUE(has(dom, "<span id=\"live\">as of ")) << dom;

  // Queued, with markup in the comment and the sender's name: shown as
  // text, never as elements; the script has swapped in a fresh state.
  EXPECT_EQ(h.comment(13, "/claude add a test").status, 200);
  EXPECT_EQ(h.comment(14, "/claude <img src=x onerror=alert(1)> & <script>alert(2)</script>", "pelmark/fenno",
                      "<b>eve</b>")
                .status,
            200);
  RunResult live = browserDumpDom(page, {.budget = 2000ms});
  ASSERT_EQ(live.exitCode, 0) << live.err;
  const std::string& dom2 = live.out;
  EXPECT_TRUE(has(dom2, "2 of 2 slots busy, 1 waiting")) << dom2;
  EXPECT_TRUE(has(dom2, "<td>1</td><td><a href=\"" + h.forgejo.url() + "/pelmark/fenno/issues/14\">#14</a></td>"))
      << dom2;
  EXPECT_TRUE(has(dom2, "&lt;img src=x onerror=alert(1)&gt; &amp; &lt;script&gt;alert(2)&lt;/script&gt;")) << dom2;
  EXPECT_TRUE(has(dom2, "<td>&lt;b&gt;eve&lt;/b&gt;</td>")) << dom2;
  EXPECT_FALSE(has(dom2, "<img")) << dom2;
  EXPECT_FALSE(has(dom2, "<b>eve")) << dom2;
  EXPECT_TRUE(has(dom2, "<span id=\"live\" class=\"live\">live, updated ")) << dom2;
  EXPECT_FALSE(has(dom2, kDefaultToken));

  const std::string png = testArtefactPath("status-page.png");
  RunResult shot = browserScreenshot(page, png, {.budget = 1000ms, .windowSize = "412,1000"});
  ASSERT_EQ(shot.exitCode, 0) << shot.err;
  struct stat st {};
  ASSERT_EQ(::stat(png.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);
}

}  // namespace
}  // namespace fenno::test
