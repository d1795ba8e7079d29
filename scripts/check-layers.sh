#!/usr/bin/env bash
# The folders under src/ depend one way. Each line of LAYERS names a folder and
# the folders its files may include; anything else fails, naming the file.
set -euo pipefail
cd "$(dirname "$0")/../src"
declare -A allowed=(
  [base]=""
  [os]="base"
  [net]="base os"
  [settings]="base os"
  [cli]="base os"
  [shell]="base os net settings cli"
  [config]="base os settings cli shell"
  [forgejo]="base os net settings cli shell"
  [matrix]="base os net settings cli shell"
  [codesearch]="base os net settings cli shell"
  [provision]="base os net settings cli shell forgejo matrix"
  [dispatcher]="base os net settings cli shell forgejo matrix"
  [agent]="base os net settings cli shell forgejo matrix"
  [doctor]="base os net settings cli shell forgejo matrix dispatcher"
  [sandbox]="base os net settings cli shell"
)
status=0
for dir in */; do
  dir=${dir%/}
  if [[ ! -v allowed[$dir] ]]; then
    echo "src/$dir: a new folder; add it to scripts/check-layers.sh with what it may include"
    status=1
    continue
  fi
  while IFS=: read -r file _ target; do
    to=${target#*\"}
    to=${to%%/*}
    [[ $to == "$dir" ]] && continue
    if [[ " ${allowed[$dir]} " != *" $to "* ]]; then
      echo "src/$file includes $to/, which $dir/ may not use"
      status=1
    fi
  done < <(grep -rn '^#include "[a-z_]*/' "$dir" || true)
done
exit $status
