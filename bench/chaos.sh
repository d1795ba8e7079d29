#!/usr/bin/env bash
# Chaos: N=200 /claude comments while the dispatcher is SIGKILLed 4 times
# (once losing its state file) and a listener once; counts per comment
# delivered once, refused with a comment, lost, doubled. Loopback only,
# bounded in time (see bench/chaos.py).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/chaos.py" "$build" --n "${CHAOS_N:-200}" --k "${CHAOS_K:-4}"
