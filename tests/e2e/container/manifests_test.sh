#!/usr/bin/env bash
# The manifests in deploy/kubernetes, rendered with kubectl kustomize, against Kubernetes' own
# schemas and each other (validate.mjs).
#
#   manifests_test.sh <source dir>
#
# Exit status: 0 pass, 1 fail, 77 skipped (no kubectl, node or the npm modules).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$1
for tool in kubectl node; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: needs $tool (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
if [[ ! -d "$here/node_modules/kubernetes-models" ]]; then
  echo "SKIP: npm modules missing in tests/e2e/container (scripts/install-deps.sh installs them)"
  exit 77
fi
rendered=$(mktemp /tmp/lumo-manifests.XXXXXX)
trap 'rm -f "$rendered"' EXIT
if ! kubectl kustomize "$src/deploy/kubernetes" >"$rendered"; then
  echo "FAIL: kubectl kustomize deploy/kubernetes"
  exit 1
fi
node "$here/validate.mjs" "$src/deploy/kubernetes/prometheus-scrape.yaml" <"$rendered"
