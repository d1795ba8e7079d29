#!/usr/bin/env bash
# Start-to-exit time of the commands agents run most, beside reference
# programs, and their peak memory.
set -euo pipefail
build=${1:-build-bench}
fenno=$(cd "$build" && pwd)/fenno
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fenno-slot-3/src"
cd "$work/fenno-slot-3/src"

hyperfine --warmup 20 --runs 300 -N \
  -n '/bin/true' '/bin/true' \
  -n 'git --version' 'git --version' \
  -n 'curl --version' 'curl --version' \
  -n 'fenno agent slot-info' "$fenno agent slot-info" \
  -n 'fenno --help' "$fenno --help"

for cmd in "agent slot-info" "--help"; do
  # shellcheck disable=SC2086
  peak=$(/usr/bin/time -f '%M' "$fenno" $cmd 2>&1 >/dev/null | tail -n 1)
  echo "peak RSS of fenno $cmd: ${peak} KiB"
done
