#!/usr/bin/env bash
# Installs what is missing, builds lumo with AddressSanitizer + UndefinedBehaviorSanitizer
# and runs every unit and end-to-end test. On an amd64 machine it also cross-builds lumo for
# arm64 (scripts/build-arm64.sh): the vm tests boot an arm64 kernel with those programs, and
# the arm64 unit tests (label arm64) run under qemu-user. LUMO_NO_ARM64=1 leaves arm64 out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

arm64=0
if [[ "${LUMO_NO_ARM64:-0}" != 1 && "$(dpkg --print-architecture)" == amd64 ]]; then
  arm64=1
fi

cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
if ((arm64)); then
  bash scripts/build-arm64.sh -j "$(nproc)"
fi
ctest --preset asan
if ((arm64)); then
  ctest --test-dir build/arm64 -L arm64 -j "$(nproc)" --output-on-failure --timeout 600
fi
