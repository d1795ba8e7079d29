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
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
ulimit -n 20000 2>/dev/null || true
IDLE=${ABUSE_IDLE:-1000}
TRICKLE=${ABUSE_TRICKLE:-500}
SECS=${ABUSE_SECS:-20}

"$build/fenno-sandbox" serve >"$work/sandbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "forgejo listening" "$work/sandbox.log" && break; sleep 0.1; done
relay=$(sed -n 's/^relay listening on //p' "$work/sandbox.log")
forgejo=$(sed -n 's/^forgejo listening on //p' "$work/sandbox.log")

lport=29871
"$build/fenno" agent wakeup --relay "$relay" --all --port "$lport" --slot bench \
  --url "http://127.0.0.1:$lport/wakeup" --log-file "$work/wakeup.log" 2>"$work/listener.err" &
lpid=$!
pids+=($lpid)

dport=29872
slots=()
for i in $(seq 64); do slots+=(--slot "fenno-slot-$i=http://127.0.0.1:$((29900 + i))"); done
"$build/fenno" dispatcher run --relay "$relay" --forgejo-url "$forgejo" --forgejo-token t --port "$dport" \
  --state-file "" "${slots[@]}" 2>"$work/dispatcher.err" &
dpid=$!
pids+=($dpid)
for _ in $(seq 100); do
  grep -q "ready" "$work/listener.err" && grep -q "listening" "$work/dispatcher.err" && break
  sleep 0.1
done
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
  mkdir -p "$work/www" "$work/nginx"
  curl -s "http://127.0.0.1:$dport/slots" >"$work/www/slots"
  nport=29873
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
user $(id -un);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nport; root $work/www; location = /slots { default_type application/json; } }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work/nginx" 2>/dev/null &
  pids+=($!)
  sleep 0.5
  rate() { wrk -t2 -c32 -d8s "$1" | awk '/Requests\/sec/ {print $2}'; }
  ours=$(rate "http://127.0.0.1:$dport/slots")
  theirs=$(rate "http://127.0.0.1:$nport/slots")
  echo "-- GET /slots, 64 slots ($(wc -c <"$work/www/slots") bytes), wrk -t2 -c32: dispatcher $ours req/s," \
    "nginx (1 worker) $theirs req/s, ratio $(awk "BEGIN {printf \"%.2f\", $ours / $theirs}")"
fi
