#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

# zsh and fish: the completion tests run the generated scripts in them;
# prometheus brings promtool, which checks the /metrics answers; chromium
# loads the status page headless.
packages=(g++ cmake ninja-build pkg-config make git zstd ca-certificates
  libcurl4-openssl-dev libssl-dev libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libgtest-dev libgmock-dev zsh fish prometheus chromium)
case "${1:-}" in
  --bench) packages+=(libbenchmark-dev hyperfine wrk time curl python3 nginx-light) ;;
  --sanitizers) packages+=(clang libclang-rt-14-dev) ;;
  --package) packages+=(dpkg-dev file) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
