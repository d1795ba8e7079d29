#!/usr/bin/env bash
# What a command costs before it does its work: instructions (callgrind's
# total Ir, which does not move with machine load), wall time (hyperfine)
# and peak RSS of the commands agents run most, beside reference programs;
# then the resident and private memory of the two services at idle, after
# their first relay call (a loopback stand-in relay). Usage:
#   bench/startup.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
fenno=$build/fenno
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for tool in valgrind hyperfine jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (make bench installs it)" >&2; exit 1; }
done

# slot-info reads the slot from the working directory.
mkdir -p "$work/fenno-slot-3/src"
cd "$work/fenno-slot-3/src"

names=('/bin/true' 'git --version' 'fenno --help' 'fenno help agent' 'fenno agent slot-info'
  'fenno completion bash')
cmds=('/bin/true' 'git --version' "$fenno --help" "$fenno help agent" "$fenno agent slot-info"
  "$fenno completion bash")
if "$fenno" config list >/dev/null 2>&1; then
  names+=('fenno config list')
  cmds+=("$fenno config list")
fi

hf_args=()
for i in "${!cmds[@]}"; do hf_args+=(-n "${names[$i]}" "${cmds[$i]}"); done
hyperfine -N --warmup 20 --runs 200 --style none --export-json "$work/hf.json" "${hf_args[@]}" >/dev/null 2>&1

printf '%-24s %14s %16s %14s\n' command 'instructions' 'wall (ms)' 'peak RSS'
for i in "${!cmds[@]}"; do
  # shellcheck disable=SC2086
  ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null ${cmds[$i]} 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p')
  wall=$(jq -r --arg n "${names[$i]}" \
    '.results[] | select(.command == $n) | "\(.mean * 1000 | . * 100 | round / 100) ± \(.stddev * 1000 | . * 100 | round / 100)"' \
    "$work/hf.json")
  # The smallest of a few runs: page-cache and ASLR noise only ever add.
  peak=$(for _ in 1 2 3 4 5; do
    # shellcheck disable=SC2086
    /usr/bin/time -f '%M' ${cmds[$i]} 2>&1 >/dev/null | tail -n 1
  done | sort -n | head -n 1)
  printf '%-24s %12.2f M %16s %10.2f MiB\n' "${names[$i]}" "$(echo "$ir / 1000000" | bc -l)" "$wall" \
    "$(echo "$peak / 1024" | bc -l)"
done

# Services: RSS and private memory (what the process alone holds) at idle.
mem() {
  local pid=$1 rss priv
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")
  priv=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup")
  printf '%8.2f MB RSS %8.2f MB private' "$(echo "$rss * 1024 / 1000000" | bc -l)" \
    "$(echo "$priv * 1024 / 1000000" | bc -l)"
}
wait_for() {  # file pattern
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for \"$2\" in $1:" >&2
  cat "$1" >&2
  exit 1
}

"$build/fenno-sandbox" serve >"$work/sandbox.log" 2>&1 &
pids+=($!)
wait_for "$work/sandbox.log" "forgejo listening"
relay=$(sed -n 's/^relay listening on //p' "$work/sandbox.log")
forgejo=$(sed -n 's/^forgejo listening on //p' "$work/sandbox.log")
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
echo
echo "idle, 2 s after the first relay call (one service at a time):"

port=$(free_port)
env -u MATRIX_BOT_TOKEN -u MATRIX_SYNC_TOKEN HOME="$work" \
  "$fenno" agent wakeup --relay "$relay" --all --port "$port" --slot bench \
  --url "http://127.0.0.1:$port/wakeup" --log-file "$work/wakeup.log" 2>"$work/listener.err" &
pid=$!
pids+=($pid)
wait_for "$work/listener.err" "ready"
sleep 2
printf '  %-24s %s\n' "wakeup listener" "$(mem "$pid")"
stop "$pid"

port=$(free_port)
slots=()
for n in $(seq 64); do slots+=(--slot "fenno-slot-$n=http://127.0.0.1:$((20000 + n))"); done
env -u MATRIX_BOT_TOKEN -u MATRIX_SYNC_TOKEN HOME="$work" \
  "$fenno" dispatcher run --relay "$relay" --port "$port" --forgejo-url "$forgejo" --forgejo-token bench \
  --state-file "$work/dispatcher-state.json" "${slots[@]}" >"$work/dispatcher.log" 2>&1 &
pid=$!
pids+=($pid)
wait_for "$work/dispatcher.log" "listening on"
sleep 2
printf '  %-24s %s\n' "dispatcher, 64 slots" "$(mem "$pid")"
stop "$pid"
