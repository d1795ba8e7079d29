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
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

"$build/fenno-sandbox" serve --cert-file "$work/cert.pem" >"$work/sandbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "forgejo listening" "$work/sandbox.log" && break; sleep 0.1; done
relay=$(sed -n 's/^relay listening on //p' "$work/sandbox.log")
forgejo=$(sed -n 's/^forgejo listening on //p' "$work/sandbox.log")

lport=29891
"$build/fenno" agent wakeup --relay "$relay" --all --port "$lport" --slot bench \
  --url "http://127.0.0.1:$lport/wakeup" --log-file "$work/wakeup.log" 2>"$work/listener.err" &
pids+=($!)
dport=29892
slots=()
for i in $(seq 64); do slots+=(--slot "fenno-slot-$i=http://127.0.0.1:$((29900 + i))"); done
"$build/fenno" dispatcher run --relay "$relay" --forgejo-url "$forgejo" --forgejo-token t --port "$dport" \
  --url "http://127.0.0.1:$dport" --state-file "" --drain-interval 0 --decision-log "$work/decisions.log" \
  "${slots[@]}" 2>"$work/dispatcher.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "ready" "$work/listener.err" && grep -q "start-up checks done" "$work/dispatcher.err" && break
  sleep 0.1
done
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
