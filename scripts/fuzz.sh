#!/usr/bin/env bash
# Runs every fuzz target over its seed corpus.
#   scripts/fuzz.sh BUILD_DIR smoke        a fixed number of runs each (CI)
#   scripts/fuzz.sh BUILD_DIR long [SECS]  SECS seconds each (default 300)
# New inputs go to BUILD_DIR/fuzz-corpus/<target> (the seeds in the tree stay
# as they are); a crashing input is written to BUILD_DIR/fuzz-artifacts/ and
# belongs in fuzz/corpus/<target>/ once fixed, as a regression case.
set -euo pipefail
build=${1:?build dir}
mode=${2:-smoke}
secs=${3:-300}
root="$(cd "$(dirname "$0")/.." && pwd)"
targets=(json event claude_comment slot_path git_remote tea_config credentials rfc3339 http_request request_guard state_file)

mkdir -p "$build/fuzz-artifacts"
status=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  args=(-artifact_prefix="$build/fuzz-artifacts/$t-" -print_final_stats=1 -max_len=8192 -timeout=10 -rss_limit_mb=2048)
  case $t in
    json | event | credentials | state_file) args+=(-dict="$root/fuzz/json.dict") ;;
    http_request) args+=(-dict="$root/fuzz/http.dict") ;;
  esac
  if [ "$mode" = long ]; then
    args+=(-max_total_time="$secs")
  else
    args+=(-runs=20000 -seed=1)
  fi
  log="$build/fuzz-artifacts/$t.log"
  if "$bin" "${args[@]}" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz $t: ok, $runs runs, $cov"
  else
    echo "fuzz $t: FAILED (see $log)"
    tail -40 "$log"
    status=1
  fi
done
exit $status
