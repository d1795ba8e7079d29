# shellcheck shell=bash
# Sourced by the bench scripts (after `set -euo pipefail` and setting
# $build): a scratch directory, and the sandbox, a wakeup listener, a
# dispatcher with 64 slots and nginx started on 127.0.0.1, each stopped by
# its PID at exit.
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# start_sandbox [ARG...]: sets $relay and $forgejo.
start_sandbox() {
  "$build/fenno-sandbox" serve "$@" >"$work/sandbox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q "forgejo listening" "$work/sandbox.log" && break; sleep 0.1; done
  relay=$(sed -n 's/^relay listening on //p' "$work/sandbox.log")
  forgejo=$(sed -n 's/^forgejo listening on //p' "$work/sandbox.log")
}

# start_listener PORT: logs WAKEUP lines to $work/wakeup.log; sets $lport and $lpid.
start_listener() {
  lport=$1
  "$build/fenno" agent wakeup --relay "$relay" --all --port "$lport" --slot bench \
    --url "http://127.0.0.1:$lport/wakeup" --log-file "$work/wakeup.log" 2>"$work/listener.err" &
  lpid=$!
  pids+=($lpid)
}

# start_dispatcher PORT [ARG...]: 64 slots, the ARGs before them; sets $dport and $dpid.
start_dispatcher() {
  dport=$1
  shift
  local slots=() i
  for i in $(seq 64); do slots+=(--slot "fenno-slot-$i=http://127.0.0.1:$((29900 + i))"); done
  "$build/fenno" dispatcher run --relay "$relay" --forgejo-url "$forgejo" --forgejo-token t --port "$dport" \
    "$@" "${slots[@]}" 2>"$work/dispatcher.err" &
  dpid=$!
  pids+=($dpid)
}

# wait_ready WORDS: until the listener is ready and the dispatcher has logged WORDS.
wait_ready() {
  for _ in $(seq 100); do
    grep -q "ready" "$work/listener.err" && grep -q "$1" "$work/dispatcher.err" && break
    sleep 0.1
  done
}

# start_nginx PORT [LOCATION...]: $NGINX_WORKERS workers (default 1), access log off, serving the
# dispatcher's GET /slots answer as a file (and the LOCATION lines); sets $nport.
start_nginx() {
  nport=$1
  shift
  mkdir -p "$work/www" "$work/nginx"
  curl -sf "http://127.0.0.1:$dport/slots" >"$work/www/slots"
  local locations
  locations=$(printf '    %s\n' "location = /slots { default_type application/json; }" "$@")
  cat >"$work/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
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
$locations
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.log" &
  pids+=($!)
  for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nport/slots" && break; sleep 0.1; done
}
