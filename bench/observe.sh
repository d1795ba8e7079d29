#!/usr/bin/env bash
# What watching costs: wrk on the dispatcher's status page (GET /) and
# /metrics with 64 slots, and on a listener's /metrics. Everything runs on
# 127.0.0.1 and is stopped by its PID at the end.
#   bench/observe.sh [BUILD_DIR]   OBSERVE_SECS (default 5), OBSERVE_CONNS (default 16)
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
secs=${OBSERVE_SECS:-5}
conns=${OBSERVE_CONNS:-16}
command -v wrk >/dev/null || { echo "observe: needs wrk (scripts/install-deps.sh --bench)"; exit 1; }
. "$(dirname "$0")/lib.sh"

start_sandbox --cert-file "$work/cert.pem"

start_listener 29891
start_dispatcher 29892 --url "http://127.0.0.1:29892" --state-file "" --drain-interval 0 \
  --decision-log "$work/decisions.log"
wait_ready "start-up checks done"
# Fifty decisions for the page's history.
for i in $(seq 50); do
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"event\":\"issue_comment\",\"repo\":\"pelmark/fenno\",\"issue\":$i,\"user\":\"alice\",\"comment\":\"hello\"}" \
    "http://127.0.0.1:$dport/wakeup"
done
printf '%-28s %12s %10s %10s %9s\n' target requests/s p50 p99 bytes
for target in "dispatcher /:http://127.0.0.1:$dport/" "dispatcher /metrics:http://127.0.0.1:$dport/metrics" \
  "listener /metrics:http://127.0.0.1:$lport/metrics"; do
  name=${target%%:http*}
  url=${target#*:}
  bytes=$(curl -sf "$url" | wc -c)
  out=$(wrk -t 2 -c "$conns" -d "${secs}s" --latency "$url")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s %10s %10s %9s\n' "$name" "$rps" "$p50" "$p99" "$bytes"
done
