#!/usr/bin/env bash
# The operator's path on a fresh Debian 12 machine, from a clone: build the
# package, install it with apt-get, and check the installed fenno: version,
# man pages, bash completion, the account and the units. Slow (a whole
# build); run it in a fresh root, not in `make test`:
#   /work/shared/tools/fresh-debian.sh "$PWD" bash scripts/fresh-debian-package.sh
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

make package
apt-get install -y ./build-package/fenno_*.deb
# What an operator's machine has for reading the docs and completing.
apt-get install -y --no-install-recommends man-db bash-completion

fail() { echo "FAIL: $*" >&2; exit 1; }
echo "--- fenno --version"
fenno --version | grep -E '^fenno version [0-9]+\.[0-9]+\.[0-9]+' || fail "fenno --version"
echo "--- man -w"
man -w fenno || fail "man -w fenno"
man -w fenno-dispatcher-run || fail "man -w fenno-dispatcher-run"
echo "--- bash completion"
words=$(bash -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader fenno
  COMP_WORDS=(fenno disp); COMP_CWORD=1; COMP_LINE="fenno disp"; COMP_POINT=${#COMP_LINE}
  _fenno fenno disp fenno
  echo "${COMPREPLY[*]}"')
echo "completes 'fenno disp' to: $words"
[[ " $words " == *" dispatcher "* ]] || fail "bash completion"
echo "--- account, files"
getent passwd fenno || fail "no fenno user"
test -f /lib/systemd/system/fenno-dispatcher.service || fail "no system unit"
test -f /usr/lib/systemd/user/fenno-wakeup@.service || fail "no user unit"
test "$(stat -c %a /etc/fenno/dispatcher.env)" = 600 || fail "dispatcher.env mode"
dpkg-query -W -f='${Depends}\n' fenno
echo "--- settings"
FENNO_REPO=team/app fenno config get repo | grep -x team/app || fail "config get"
echo "fresh-debian-package: all checks passed"
