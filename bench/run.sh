#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark binaries, then the scripts,
# then each bench/*/run.sh (the chaos run: CHAOS_QUICK=1 for a short one).
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
for bin in "$build"/bench/*_bench; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin"
done
for script in "$here"/*.sh; do
  case "$(basename "$script")" in run.sh | lib.sh) continue ;; esac
  echo "== $(basename "$script")"
  "$script" "$build"
done
for script in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$script")")"
  "$script" "$build"
done
