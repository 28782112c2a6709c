#!/usr/bin/env bash
# Installs every Debian package lumo needs to build, test, benchmark and fuzz.
# Idempotent: when everything is present it does nothing (no apt-get update). Also installs the
# npm modules of the container test (Kubernetes' schemas) into tests/e2e/container/node_modules,
# from the npm registry, at the versions its package-lock.json pins.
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
  buildah podman runc
)
# kubectl renders the manifests (kubectl kustomize) and node validates them; a kubectl or a
# node.js installed otherwise is used as it is.
command -v kubectl >/dev/null || PACKAGES+=(kubernetes-client)
command -v npm >/dev/null || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

container_test=$(cd "$(dirname "$0")/../tests/e2e/container" && pwd)
if ! cmp -s "$container_test/package-lock.json" "$container_test/node_modules/.lumo-installed"; then
  echo "installing the container test's npm modules"
  (cd "$container_test" && npm ci --no-audit --no-fund --loglevel=error &&
    cp package-lock.json node_modules/.lumo-installed)
fi
