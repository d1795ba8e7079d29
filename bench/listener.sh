#!/usr/bin/env bash
# Wakeup listener: notifications per second turned into WAKEUP lines (with a
# log file), latency of POST /wakeup (the line is written before the answer),
# and resident memory at idle and after the load. Loopback only.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

"$build/fenno-sandbox" serve >"$work/sandbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "relay listening" "$work/sandbox.log" && break; sleep 0.1; done
relay=$(sed -n 's/^relay listening on //p' "$work/sandbox.log")

port=29999
"$build/fenno" agent wakeup --relay "$relay" --all --port "$port" --slot bench \
  --url "http://127.0.0.1:$port/wakeup" --log-file "$work/wakeup.log" 2>"$work/listener.err" &
lpid=$!
pids+=($lpid)
for _ in $(seq 50); do grep -q "ready" "$work/listener.err" && break; sleep 0.1; done
sleep 1
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$lpid/status)"

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"dispatch","repo":"pelmark/fenno","issue":12,"intent":"fix the build"}'
wrk.headers["Content-Type"] = "application/json"
LUA
wrk -t2 -c8 -d10s --latency -s "$work/post.lua" "http://127.0.0.1:$port/wakeup" | \
  grep -E "Requests/sec|50%|99%|requests in"
echo "WAKEUP lines written: $(wc -l <"$work/wakeup.log")"
echo "RSS after load (pending queue full at its bound): $(awk '/VmRSS/ {print $2, $3}' /proc/$lpid/status)"
