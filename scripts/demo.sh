#!/usr/bin/env bash
# The demo arrives with the wakeup listener; until then it shows the tool.
set -euo pipefail
build=${1:-build}
echo "The local demo (dispatcher, two slot listeners and stand-ins) is not built yet."
echo "Here is the command tree of $build/fenno:"
echo
"$build/fenno" --help
