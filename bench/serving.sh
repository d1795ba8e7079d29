#!/usr/bin/env bash
# Serving beside nginx, on the same wrk load in one run: the listener's
# POST /wakeup (each one synced to its pending file, and a WAKEUP line in
# its log, before the 200) and the dispatcher's
# GET /slots with 64 slots, against nginx (Debian's, one worker, access log
# off) answering /wakeup with `return 200` and /slots with the dispatcher's
# own answer as a file. nginx runs from a config made here in a temporary
# directory and is stopped by its PID at the end. Loopback only.
#   bench/serving.sh [BUILD_DIR]   SERVING_SECS (default 8), SERVING_CONNS (default 32),
#   NGINX_WORKERS (default 1; the listener runs 3 event loops, 1 on two CPUs or fewer, so as many compares like with like),
#   SERVING_PORT (default 29881; it and the next two are used, so that two runs side by side can use their own)
#   SERVING_PERF=1: also the CPU each server spends per request (perf stat's task-clock over the run;
#   needs perf, Debian's linux-perf, and the right to watch the process)
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
secs=${SERVING_SECS:-8}
conns=${SERVING_CONNS:-32}
command -v nginx >/dev/null && command -v wrk >/dev/null || {
  echo "serving: needs nginx and wrk (scripts/install-deps.sh --bench)"
  exit 1
}
. "$(dirname "$0")/lib.sh"

start_sandbox --cert-file "$work/cert.pem"

base=${SERVING_PORT:-29881}
start_listener "$base"
start_dispatcher $((base + 1)) --url "http://127.0.0.1:$((base + 1))" --state-file "" --drain-interval 0
wait_ready "start-up checks done"

start_nginx $((base + 2)) 'location = /wakeup { return 200; }'

cat >"$work/wakeup.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"dispatch","repo":"pelmark/fenno","issue":12,"intent":"fix the build"}'
wrk.headers["Content-Type"] = "application/json"
LUA

rate() { wrk -t2 -c"$conns" -d"${secs}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
# cpu PID WRK-ARGS...: "<rate> req/s", with " (<us> us CPU/request)" for PID when SERVING_PERF=1.
cpu() {
  local pid=$1
  shift
  if [ "${SERVING_PERF:-}" != 1 ] || ! command -v perf >/dev/null; then
    echo "$(rate "$@") req/s"
    return
  fi
  perf stat -x, -e task-clock -p "$pid" -o "$work/perf.csv" &
  local perfpid=$! out
  out=$(wrk -t2 -c"$conns" -d"${secs}s" "$@")
  kill -INT "$perfpid"
  wait "$perfpid" || true
  echo "$out" | awk -v f="$work/perf.csv" '/requests in/ {n=$1} /Requests\/sec/ {r=$2}
    END {while ((getline l < f) > 0) if (l ~ /task-clock/) {split(l, a, ","); ms=a[1]}
         printf "%s req/s (%.1f us CPU/request)", r, ms * 1000 / n}'
}
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }

echo "-- wrk -t2 -c$conns -d${secs}s, $(nproc) cores, nginx with ${NGINX_WORKERS:-1} worker(s)"
ours=$(cpu "$lpid" -s "$work/wakeup.lua" "http://127.0.0.1:$lport/wakeup")
theirs=$(rate -s "$work/wakeup.lua" "http://127.0.0.1:$nport/wakeup")
echo "POST /wakeup: listener $ours ($(wc -l <"$work/wakeup.log") WAKEUP lines), nginx $theirs req/s," \
  "ratio $(ratio "${ours%% *}" "$theirs")"
ours=$(cpu "$dpid" "http://127.0.0.1:$dport/slots")
theirs=$(rate "http://127.0.0.1:$nport/slots")
echo "GET /slots (64 slots, $(wc -c <"$work/www/slots") bytes): dispatcher $ours, nginx $theirs req/s," \
  "ratio $(ratio "${ours%% *}" "$theirs")"
