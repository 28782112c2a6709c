#!/usr/bin/env bash
# Installs every Debian package lumo needs to build, test, benchmark and fuzz.
# Idempotent: when everything is present it does nothing (no apt-get update).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-16 libclang-rt-16-dev
  libyaml-cpp-dev
  libprotobuf-dev protobuf-compiler
  zlib1g-dev
  libre2-dev
  libfmt-dev
  libnl-3-dev libnl-route-3-dev
  libcpp-httplib-dev libssl-dev libcrypt-dev openssl
  libgoogle-perftools-dev
  libfuse3-dev fuse3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev
  util-linux procps tzdata
  dpkg-dev lintian systemd init-system-helpers man-db
  prometheus curl jq
  clang libbpf-dev bpftool libelf-dev iproute2 linux-perf
  qemu-system-x86 busybox-static cpio kmod xz-utils zstd debian-archive-keyring
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
