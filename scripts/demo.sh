#!/usr/bin/env bash
# The main job on local stand-ins: a relay and a Forgejo stand-in
# (fenno-sandbox), a dispatcher and two slot listeners in temporary
# worktrees, all on 127.0.0.1. A few /claude comments go through the whole
# road; everything started here is stopped at the end, also on Ctrl-C.
set -euo pipefail

shown_build=${1:-build}
build=$(cd "$shown_build" && pwd)
fenno="$build/fenno"
sandbox="$build/fenno-sandbox"
repo=pelmark/fenno

work=$(mktemp -d "${TMPDIR:-/tmp}/fenno-demo.XXXXXX")
names=() pids=() logs=()  # the services
tails=()                  # the processes showing their logs
waiting_on=""             # the service a wait is for

# On failure, the log of the service that died (or that was waited for) is
# shown before everything is removed.
explain_failure() {
  local shown=0 i
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null || [ "${names[$i]}" = "$waiting_on" ]; then
      printf '\n--- log of %s (%s):\n' "${names[$i]}" "${logs[$i]}" >&2
      cat "${logs[$i]}" >&2 || true
      shown=1
    fi
  done
  [ "$shown" = 1 ] || echo "(every service was still running)" >&2
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ "$status" = 0 ] || [ "$status" = 130 ] || explain_failure
  # Last started first: the dispatcher and the listeners withdraw from the
  # relay while it still runs.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  for pid in "${tails[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${tails[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "interrupted"; exit 130' INT TERM

start() {  # name log command...: runs a service in the background
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  names+=("$name") pids+=($!) logs+=("$log")
}
# A port that nothing listens on yet, from a start value upward.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}
count() {  # file text
  local n
  n=$(grep -cF -- "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}
alive() {  # name
  local i
  for i in "${!names[@]}"; do
    [ "${names[$i]}" = "$1" ] && kill -0 "${pids[$i]}" 2>/dev/null && return 0
  done
  return 1
}
wait_for() {  # name file text [count]: waits until the text is there count times
  waiting_on=$1
  for _ in $(seq 100); do
    [ "$(count "$2" "$3")" -ge "${4:-1}" ] && waiting_on="" && return 0
    if ! alive "$1"; then
      echo "$1 ended before it said '$3'" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "timed out waiting for '$3' from $1" >&2
  return 1
}
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
note() { printf '\033[2m%s\033[0m\n' "$@"; }
show() {  # prefix file: follows a file, prefixing its lines; tokens are masked
  tail -n +1 -F "$2" 2>/dev/null |
    sed -u -e "s/^/$1 /" -e 's/"forgejo_token":"[^"]*"/"forgejo_token":"(hidden)"/g' &
  tails+=($!)
}

export HOME="$work/home"
mkdir -p "$HOME"
cert="$work/forgejo-cert.pem"
export SSL_CERT_FILE="$cert"  # the clients here trust the sandbox's Forgejo
# The two shared secrets of a deployment, made now: the dispatcher signs every
# message to the slots, whose listeners check it, and `fenno agent done` shows
# the control secret to the dispatcher. Every process here inherits them.
FENNO_SLOT_SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
FENNO_CONTROL_SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export FENNO_SLOT_SECRET FENNO_CONTROL_SECRET

say "what runs here, all on 127.0.0.1"
note "  fenno-sandbox: a webhook relay and a Forgejo stand-in (HTTPS) with issues #12, #13 and #14" \
  "  two slot listeners ('fenno agent wakeup') in worktrees fenno-slot-1 and fenno-slot-2" \
  "  the dispatcher ('fenno dispatcher run'), which hears every event of $repo through the relay" \
  "  (with FENNO_SLOT_SECRET and FENNO_CONTROL_SECRET set, as a deployment should have them)" \
  "Each line says who wrote it:" \
  "  [sandbox]       comments posted on Forgejo, and each delivery the relay makes (to the" \
  "                  registered port on 127.0.0.1, whatever address was registered)" \
  "  [dispatcher]    the dispatcher's log" \
  "  [fenno-slot-N]  WAKEUP lines of the slot's listener: what its agent reads"

say "starting the sandbox"
start sandbox "$work/sandbox.log" "$sandbox" serve --cert-file "$cert" \
  --user alice-token=alice --user dispatcher-token=fenno-bot \
  --user slot1-token=fenno-slot-1-bot --user slot2-token=fenno-slot-2-bot \
  --issue "$repo#12=The build is broken" --issue "$repo#13=Add tests for the parser" \
  --issue "$repo#14=Document the relay"
show "[sandbox]     " "$work/sandbox.log"
wait_for sandbox "$work/sandbox.log" "forgejo listening on"
relay=$(sed -n 's/^relay listening on //p' "$work/sandbox.log")
forgejo=$(sed -n 's/^forgejo listening on //p' "$work/sandbox.log")

dport=$(free_port 18081)
dispatcher="http://127.0.0.1:$dport"
say "starting two slot listeners in worktrees fenno-slot-1 and fenno-slot-2"
slot_flags=()
port=19999
for n in 1 2; do
  dir="$work/worktrees/fenno-slot-$n"
  mkdir -p "$dir"
  port=$(free_port "$port")
  start "fenno-slot-$n listener" "$work/listener-$n.err" \
    bash -c 'cd "$1" && shift && exec "$@"' _ "$dir" "$fenno" agent wakeup --relay "$relay" --branch "demo-$n" \
    --port "$port" --url "http://127.0.0.1:$port/wakeup" --dispatcher-url "$dispatcher" \
    --log-file "$work/wakeup-$n.log"
  : >"$work/wakeup-$n.log"  # tail follows an existing file at once
  show "[fenno-slot-$n]" "$work/wakeup-$n.log"
  wait_for "fenno-slot-$n listener" "$work/listener-$n.err" "wakeup listener ready"
  slot_flags+=(--slot "fenno-slot-$n=http://127.0.0.1:$port" --slot-token "fenno-slot-$n=slot$n-token")
  port=$((port + 1))
done

say "starting the dispatcher"
start dispatcher "$work/dispatcher.log" "$fenno" dispatcher run --repo "$repo" --relay "$relay" \
  --port "$dport" "${slot_flags[@]}" --forgejo-url "$forgejo" --forgejo-token dispatcher-token \
  --state-file "$work/dispatcher-state.json"
show "[dispatcher]  " "$work/dispatcher.log"
wait_for dispatcher "$work/dispatcher.log" "dispatcher: listening on"
sleep 0.3

deliveries=0
settle() {  # n: waits for n more relay deliveries, then for the logs to show
  deliveries=$((deliveries + $1))
  wait_for sandbox "$work/sandbox.log" "[relay] " "$deliveries"
  sleep 0.3
}
comment() {  # issue body deliveries
  echo
  echo "alice comments on #$1: $2"
  "$sandbox" comment --forgejo "$forgejo" --token alice-token --repo "$repo" --issue "$1" "$2"
  settle "$3"
}
status() {
  echo
  echo "the dispatcher's /slots and /queue:"
  "$sandbox" status "$dispatcher" | sed 's/^/    /'
}

say "a request for issue 12 goes to a free slot"
comment 12 "/claude fix the build" 2
note "" \
  "The relay brought alice's comment to the dispatcher: the first [relay] line, printed once the" \
  "dispatcher had answered. Meanwhile it woke fenno-slot-1 (its WAKEUP line) and acknowledged on" \
  "the issue as the slot's bot. That acknowledgement is a comment too, so the relay brings it to" \
  "the dispatcher as well (the second [relay] line), which finds no /claude in it and lets it be."
say "a second request for issue 13 goes to the other slot"
comment 13 "/claude add tests for the parser" 2
say "a follow-up on issue 12 reaches the same slot"
comment 12 "/claude also check the release job" 2
say "all slots are busy: issue 14 is queued"
comment 14 "/claude document the relay" 2
status

say "fenno-slot-1 finishes: 'fenno agent done' frees it and the queued request goes out"
(cd "$work/worktrees/fenno-slot-1" && "$fenno" agent done --dispatcher-url "$dispatcher")
settle 1
status

say "'/claude stop' on issue 13 stops fenno-slot-2"
comment 13 "/claude stop" 2
status

say "try it yourself"
fport=${forgejo##*:}
if [ -t 0 ]; then
  note "Everything keeps running until you press Enter. In another terminal:"
else
  note "While the demo runs (from a terminal it waits for Enter before stopping):"
fi
echo "  SSL_CERT_FILE=$cert FORGEJO_TOKEN=alice-token $shown_build/fenno issue view $repo 12 --comments --host 127.0.0.1:$fport"
echo "  SSL_CERT_FILE=$cert $shown_build/fenno-sandbox comment --forgejo $forgejo --token alice-token --issue 13 '/claude try again'"
echo "  $shown_build/fenno-sandbox status $dispatcher"
if [ -t 0 ]; then
  read -r _ || true
fi
say "done; stopping everything"
