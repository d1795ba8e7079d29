// The CPU side of the CI commands: decoding a full page of the task list
// (the scan reads up to ten) and laying out the runs table.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "forgejo/runs.h"
#include "forgejo/tables.h"

namespace {

std::string taskPageJson() {
  std::string out = R"({"total_count":50,"workflow_runs":[)";
  for (int i = 0; i < 50; ++i) {
    out += fmt::format(
        R"j({}{{"id":{},"name":"build (ubuntu-latest, \u00e9t\u00e9)","run_number":{},"head_branch":"feat/x","status":"success","display_title":"feat: a change","created":"2024-05-01T10:00:00Z"}})j",
        i ? "," : "", 2000 - i, 900 - i / 3);
  }
  return out + "]}";
}

void BM_DecodeTaskPage(benchmark::State& state) {
  const std::string page = taskPageJson();
  for (auto _ : state) {
    // Parsing and decoding are both timed; the page is built once, before the loop.
    auto j = fenno::jsonParsePrefix(page);
    auto tasks = fenno::decodeTaskList(*j);
    benchmark::DoNotOptimize(tasks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecodeTaskPage);

void BM_RunsTable(benchmark::State& state) {
  std::vector<fenno::workflowRun> runs(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto& r = runs[i];
    r.IndexInRepo = static_cast<int64_t>(900 + i);
    r.Status = "success";
    // Alternates a short ref with a long non-ASCII one, so column widths are worked out from
    // uneven rows.
    r.PrettyRef = i % 2 ? "#42" : "feature/\u00e9t\u00e9-long-branch";
    r.Event = "pull_request";
    r.Title = "T\u00eftle with \u00fcmlauts that runs well past the forty-byte cut";
    r.Created = fenno::Time::fromUnix(1700000000);
    // 3725 seconds after Created, that is 1 h 2 min 5 s.
    r.Updated = fenno::Time::fromUnix(1700003725);
  }
  for (auto _ : state) benchmark::DoNotOptimize(fenno::formatRunsTable(runs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunsTable)->Arg(20)->Arg(70);

}  // namespace

BENCHMARK_MAIN();
