#!/usr/bin/env bash
# Chaos run on loopback: N /claude comments (default 200, one every 0.6 s)
# through the sandbox's relay and Forgejo while the dispatcher is SIGKILLed
# K times (default 4; once its state file is deleted) and a listener once.
# Prints how many comments reached exactly one agent once, were refused with
# a comment, were lost or doubled. Bounded in time; stops everything it
# started, also on Ctrl-C.
#
#   bench/chaos/run.sh [BUILD_DIR] [--quick] [--n N] [--k K] [--interval S] [--keep] ...
#
# BUILD_DIR (default build) holds fenno and fenno-sandbox. The settings can
# also come from CHAOS_N, CHAOS_K, CHAOS_INTERVAL, CHAOS_WORK (MIN-MAX
# seconds an agent works), CHAOS_DOWN, CHAOS_SETTLE and CHAOS_SEED;
# CHAOS_QUICK=1 is --quick (N=20, K=1). `bench/chaos/run.sh build --help`
# lists every flag.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
extra=()
[ "${CHAOS_QUICK:-0}" = 1 ] && extra+=(--quick)
commit=$(git -C "$here" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$here" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit+changes"
fi
exec python3 -u "$here/chaos.py" "$build" --commit "${CHAOS_COMMIT:-$commit}" "${extra[@]}" "$@"
