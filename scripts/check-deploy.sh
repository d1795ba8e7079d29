#!/usr/bin/env bash
# Checks the deployment files: the systemd units of a build directory with
# `systemd-analyze verify` (no running systemd needed), and the Kubernetes
# manifests by rendering them (`kubectl kustomize`), plus a client-side dry
# run when kubectl reaches a cluster. Usage: check-deploy.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check-deploy.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

if command -v systemd-analyze >/dev/null; then
  # The units name the installed binary; point them at the built one, and
  # their man pages at the generated ones.
  mkdir -p "$work/units" "$work/run"
  for unit in fenno-dispatcher.service fenno-wakeup@.service; do
    sed "s#^ExecStart=[^ ]*/fenno #ExecStart=$build/fenno #" "$build/systemd/$unit" >"$work/units/$unit"
  done
  export MANPATH="$build/doc" XDG_RUNTIME_DIR="$work/run"
  # A template is checked through an instance, as systemctl would start it.
  cp "$work/units/fenno-wakeup@.service" "$work/units/fenno-wakeup@home-agent-work-fenno\\x2dslot\\x2d1.service"
  systemd-analyze verify "$work/units/fenno-dispatcher.service" || status=1
  systemd-analyze verify --user "$work/units/fenno-wakeup@home-agent-work-fenno\\x2dslot\\x2d1.service" || status=1
  echo "systemd units: $([ $status -eq 0 ] && echo ok || echo FAILED)"
else
  echo "systemd units: skipped (no systemd-analyze)"
fi

if command -v kubectl >/dev/null; then
  if kubectl kustomize "$src/deploy/kubernetes" >"$work/manifests.yaml"; then
    echo "kubernetes manifests: rendered"
  else
    status=1
  fi
  if kubectl version --request-timeout=2s >/dev/null 2>&1; then
    kubectl apply --dry-run=client -f "$work/manifests.yaml" -f "$src/deploy/kubernetes/secret.example.yaml" || status=1
  else
    echo "kubernetes manifests: no cluster reachable, client-side dry run skipped"
  fi
else
  echo "kubernetes manifests: skipped (no kubectl)"
fi
exit $status
