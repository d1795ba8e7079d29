#!/usr/bin/env bash
# Serving beside nginx, on the same wrk load in one run: the listener's
# POST /wakeup (each one a WAKEUP line in its log file) and the dispatcher's
# GET /slots with 64 slots, against nginx (Debian's, one worker, access log
# off) answering /wakeup with `return 200` and /slots with the dispatcher's
# own answer as a file. nginx runs from a config made here in a temporary
# directory and is stopped by its PID at the end. Loopback only.
#   bench/serving.sh [BUILD_DIR]   SERVING_SECS (default 8), SERVING_CONNS (default 32)
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
secs=${SERVING_SECS:-8}
conns=${SERVING_CONNS:-32}
command -v nginx >/dev/null && command -v wrk >/dev/null || {
  echo "serving: needs nginx and wrk (scripts/install-deps.sh --bench)"
  exit 1
}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

"$build/fenno-sandbox" serve --cert-file "$work/cert.pem" >"$work/sandbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "forgejo listening" "$work/sandbox.log" && break; sleep 0.1; done
relay=$(sed -n 's/^relay listening on //p' "$work/sandbox.log")
forgejo=$(sed -n 's/^forgejo listening on //p' "$work/sandbox.log")

lport=29881
"$build/fenno" agent wakeup --relay "$relay" --all --port "$lport" --slot bench \
  --url "http://127.0.0.1:$lport/wakeup" --log-file "$work/wakeup.log" 2>"$work/listener.err" &
pids+=($!)
dport=29882
slots=()
for i in $(seq 64); do slots+=(--slot "fenno-slot-$i=http://127.0.0.1:$((29900 + i))"); done
"$build/fenno" dispatcher run --relay "$relay" --forgejo-url "$forgejo" --forgejo-token t --port "$dport" \
  --url "http://127.0.0.1:$dport" --state-file "" --drain-interval 0 "${slots[@]}" 2>"$work/dispatcher.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "ready" "$work/listener.err" && grep -q "start-up checks done" "$work/dispatcher.err" && break
  sleep 0.1
done

mkdir -p "$work/www" "$work/nginx"
curl -sf "http://127.0.0.1:$dport/slots" >"$work/www/slots"
nport=29883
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
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location = /slots { default_type application/json; }
    location = /wakeup { return 200; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.log" &
pids+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nport/slots" && break; sleep 0.1; done

cat >"$work/wakeup.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"dispatch","repo":"pelmark/fenno","issue":12,"intent":"fix the build"}'
wrk.headers["Content-Type"] = "application/json"
LUA

rate() { wrk -t2 -c"$conns" -d"${secs}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }

echo "-- wrk -t2 -c$conns -d${secs}s, $(nproc) cores, nginx with 1 worker"
ours=$(rate -s "$work/wakeup.lua" "http://127.0.0.1:$lport/wakeup")
theirs=$(rate -s "$work/wakeup.lua" "http://127.0.0.1:$nport/wakeup")
echo "POST /wakeup: listener $ours req/s ($(wc -l <"$work/wakeup.log") WAKEUP lines), nginx $theirs req/s," \
  "ratio $(ratio "$ours" "$theirs")"
ours=$(rate "http://127.0.0.1:$dport/slots")
theirs=$(rate "http://127.0.0.1:$nport/slots")
echo "GET /slots (64 slots, $(wc -c <"$work/www/slots") bytes): dispatcher $ours req/s, nginx $theirs req/s," \
  "ratio $(ratio "$ours" "$theirs")"
