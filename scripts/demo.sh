#!/usr/bin/env bash
# The main job on local stand-ins: a relay and a Forgejo stand-in
# (fenno-sandbox), a dispatcher and two slot listeners in temporary
# worktrees, all on 127.0.0.1. A few /claude comments go through the whole
# road; everything started here is stopped at the end, also on Ctrl-C.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
fenno="$build/fenno"
sandbox="$build/fenno-sandbox"
repo=pelmark/fenno

work=$(mktemp -d "${TMPDIR:-/tmp}/fenno-demo.XXXXXX")
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "interrupted"; exit 130' INT TERM

# A port that nothing listens on yet, from a start value upward.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}
wait_for() {  # file text
  for _ in $(seq 100); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() {  # prefix file: follow a file, prefixing its lines
  tail -n +1 -F "$2" 2>/dev/null | sed -u "s/^/$1 /" &
  pids+=($!)
}

export HOME="$work/home"
mkdir -p "$HOME"

say "starting the sandbox (relay and Forgejo stand-ins)"
"$sandbox" serve \
  --user alice-token=alice --user dispatcher-token=fenno-bot \
  --user slot1-token=fenno-slot-1-bot --user slot2-token=fenno-slot-2-bot \
  --issue "$repo#12=The build is broken" --issue "$repo#13=Add tests for the parser" \
  --issue "$repo#14=Document the relay" >"$work/sandbox.log" 2>&1 &
pids+=($!)
wait_for "$work/sandbox.log" "forgejo listening on"
relay=$(sed -n 's/^relay listening on //p' "$work/sandbox.log")
forgejo=$(sed -n 's/^forgejo listening on //p' "$work/sandbox.log")
show "[sandbox]   " "$work/sandbox.log"

say "starting two slot listeners in worktrees fenno-slot-1 and fenno-slot-2"
for n in 1 2; do
  dir="$work/worktrees/fenno-slot-$n"
  mkdir -p "$dir"
  port=$((19998 + n))
  (cd "$dir" && exec "$fenno" agent wakeup --relay "$relay" --branch "demo-$n" \
    --url "http://127.0.0.1:$port/wakeup" --log-file "$work/wakeup-$n.log") 2>"$work/listener-$n.err" &
  pids+=($!)
  wait_for "$work/listener-$n.err" "wakeup listener ready"
  show "[fenno-slot-$n]" "$work/wakeup-$n.log"
done

say "starting the dispatcher"
dport=$(free_port 18081)
"$fenno" dispatcher run --repo "$repo" --relay "$relay" --port "$dport" \
  --slot fenno-slot-1=http://127.0.0.1:19999 --slot fenno-slot-2=http://127.0.0.1:20000 \
  --slot-token fenno-slot-1=slot1-token --slot-token fenno-slot-2=slot2-token \
  --forgejo-url "$forgejo" --forgejo-token dispatcher-token \
  --state-file "$work/dispatcher-state.json" 2>"$work/dispatcher.log" &
pids+=($!)
wait_for "$work/dispatcher.log" "dispatcher: listening on"
show "[dispatcher]" "$work/dispatcher.log"
dispatcher="http://127.0.0.1:$dport"

comment() {  # issue body
  echo
  echo "alice comments on #$1: $2"
  "$sandbox" comment --forgejo "$forgejo" --token alice-token --repo "$repo" --issue "$1" "$2"
  sleep 1
}
status() {
  echo
  echo "GET /slots: $("$sandbox" get "$dispatcher/slots")"
  echo "GET /queue: $("$sandbox" get "$dispatcher/queue")"
}

say "a request for issue 12 goes to a free slot"
comment 12 "/claude fix the build"
say "a second request for issue 13 goes to the other slot"
comment 13 "/claude add tests for the parser"
say "a follow-up on issue 12 reaches the same slot"
comment 12 "/claude also check the release job"
say "all slots are busy: issue 14 is queued"
comment 14 "/claude document the relay"
status

say "fenno-slot-1 finishes: 'fenno agent done' frees it and the queued request goes out"
(cd "$work/worktrees/fenno-slot-1" && "$fenno" agent done --dispatcher-url "$dispatcher")
sleep 1
status

say "'/claude stop' on issue 13 stops fenno-slot-2"
comment 13 "/claude stop"
status

say "done; stopping everything"
