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
  qemu-system-x86 qemu-system-arm busybox-static cpio kmod xz-utils zstd debian-archive-keyring
  buildah podman runc
)
# The arm64 cross build (scripts/build-arm64.sh): Debian's cross compiler, qemu-user to run the
# arm64 programs (the unit tests, `lumo -version` of the .deb) and the arm64 libraries the build
# links. LUMO_NO_ARM64=1 leaves them out. libyaml-cpp-dev cannot be installed for two
# architectures at once: the arm64 build takes amd64's headers and arm64's shared library.
ARM64_PACKAGES=(
  g++-aarch64-linux-gnu qemu-user-static
  libyaml-cpp0.7:arm64
  libprotobuf-dev:arm64 zlib1g-dev:arm64 libre2-dev:arm64 libfmt-dev:arm64
  libnl-3-dev:arm64 libnl-route-3-dev:arm64
  libcpp-httplib-dev:arm64 libssl-dev:arm64 libcrypt-dev:arm64
  libgoogle-perftools-dev:arm64 libfuse3-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libbpf-dev:arm64 libelf-dev:arm64
)
arm64=0
if [[ "${LUMO_NO_ARM64:-0}" != 1 && "$(dpkg --print-architecture)" == amd64 ]]; then
  arm64=1
  PACKAGES+=("${ARM64_PACKAGES[@]}")
fi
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
  if ((arm64)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

container_test=$(cd "$(dirname "$0")/../tests/e2e/container" && pwd)
if ! cmp -s "$container_test/package-lock.json" "$container_test/node_modules/.lumo-installed"; then
  echo "installing the container test's npm modules"
  (cd "$container_test" && npm ci --no-audit --no-fund --loglevel=error &&
    cp package-lock.json node_modules/.lumo-installed)
fi
