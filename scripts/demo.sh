#!/usr/bin/env bash
# Runs the agent's main job on the stand-ins of the kernel module and the host agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "The demo is not built yet: it arrives with the end-to-end harness."
echo "Meanwhile: scripts/test.sh builds everything and runs the tests."
