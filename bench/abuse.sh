#!/usr/bin/env bash
# Abuse: 1,000 idle connections and 500 that trickle a request head one byte
# a second, held open against the wakeup listener and against the dispatcher
# (64 slots), while a well-behaved client (one request every 10 ms) measures
# GET /healthz and POST /wakeup latency, then wrk measures them at full rate. Reports peak resident memory during the abuse and the
# open descriptors before and after it. Then GET /slots of the dispatcher
# beside nginx serving the same answer as a file. Loopback only.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$(dirname "$0")/lib.sh"
ulimit -n 20000 2>/dev/null || true
IDLE=${ABUSE_IDLE:-1000}
TRICKLE=${ABUSE_TRICKLE:-500}
SECS=${ABUSE_SECS:-20}

start_sandbox

start_listener 29871
start_dispatcher 29872 --state-file ""
wait_ready "listening"
sleep 1

cat >"$work/wakeup.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"bench","repo":"team/app","issue":1}'
wrk.headers["Content-Type"] = "application/json"
LUA

fds() { ls "/proc/$1/fd" | wc -l; }
kib() { awk "/^$2:/ {print \$2}" "/proc/$1/status"; }

abuse() {  # name pid port
  local name=$1 pid=$2 port=$3
  local fd0 rss0 peak=0
  fd0=$(fds "$pid")
  rss0=$(kib "$pid" VmRSS)
  python3 "$here/abuse_client.py" 127.0.0.1 "$port" "$IDLE" "$TRICKLE" "$SECS" >"$work/abuser.out" &
  local apid=$!
  ( while kill -0 "$apid" 2>/dev/null; do kib "$pid" VmRSS; sleep 0.5; done ) >"$work/rss.txt" &
  local spid=$!
  sleep 4
  echo "-- $name under abuse ($IDLE idle + $TRICKLE trickling connections)"
  echo "   open descriptors with the abuse: $(fds "$pid")"
  python3 "$here/probe_client.py" 127.0.0.1 "$port" 4 10 | sed 's/^/   paced client (every 10 ms): /'
  echo "   wrk GET /healthz: $(wrk -t1 -c4 -d4s --latency "http://127.0.0.1:$port/healthz" |
    awk '/Requests\/sec/ {r=$2} / 50%/ {p50=$2} / 99%/ {p99=$2} END {print r " req/s, p50 " p50 ", p99 " p99}')"
  echo "   wrk POST /wakeup: $(wrk -t1 -c4 -d4s --latency -s "$work/wakeup.lua" "http://127.0.0.1:$port/wakeup" |
    awk '/Requests\/sec/ {r=$2} / 50%/ {p50=$2} / 99%/ {p99=$2} END {print r " req/s, p50 " p50 ", p99 " p99}')"
  wait "$apid"
  wait "$spid" || true
  peak=$(sort -n "$work/rss.txt" | tail -1)
  sleep 2
  echo "   $(cat "$work/abuser.out")"
  echo "   RSS: $rss0 KiB before, peak $peak KiB during, $(kib "$pid" VmRSS) KiB after"
  echo "   descriptors: $fd0 before, $(fds "$pid") after"
}

abuse listener "$lpid" "$lport"
abuse dispatcher "$dpid" "$dport"

# GET /slots beside nginx serving the same bytes.
if command -v nginx >/dev/null; then
  start_nginx 29873
  rate() { wrk -t2 -c32 -d8s "$1" | awk '/Requests\/sec/ {print $2}'; }
  ours=$(rate "http://127.0.0.1:$dport/slots")
  theirs=$(rate "http://127.0.0.1:$nport/slots")
  echo "-- GET /slots, 64 slots ($(wc -c <"$work/www/slots") bytes), wrk -t2 -c32: dispatcher $ours req/s," \
    "nginx (1 worker) $theirs req/s, ratio $(awk "BEGIN {printf \"%.2f\", $ours / $theirs}")"
fi
