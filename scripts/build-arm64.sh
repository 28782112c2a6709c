#!/usr/bin/env bash
# Cross-builds lumo for arm64 into build/arm64: Debian's aarch64-linux-gnu compilers and this
# machine's arm64 libraries (scripts/install-deps.sh installs both), a Release build with
# Debian's hardening flags, the unit tests included (ctest runs them under qemu-user), the eBPF
# probes built for arm64's kprobe registers. With no arguments it builds everything and the
# Debian package (build/arm64/lumo-agent_<version>_arm64.deb); arguments go to
# `cmake --build` instead (e.g. --target lumo lumo_check lumo_decode). Uses ccache when it is
# installed. Prints the path of the .deb when it built one.
#
#   scripts/build-arm64.sh [cmake --build arguments...]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build/arm64

for tool in aarch64-linux-gnu-g++ cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

mkdir -p "$src/build"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$build" -G Ninja --toolchain "$src/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLUMO_DEB_BUILDFLAGS=ON "${launcher[@]}" >"$build.configure.log" 2>&1 || {
  cat "$build.configure.log" >&2
  exit 1
}
if (($# > 0)); then
  exec cmake --build "$build" "$@"
fi
cmake --build "$build"
cmake --build "$build" --target deb | tail -n 1
