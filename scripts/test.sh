#!/usr/bin/env bash
# Installs what is missing, builds lumo with AddressSanitizer + UndefinedBehaviorSanitizer
# and runs every unit and end-to-end test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan
