#!/usr/bin/env bash
# Builds the agent's OCI image from this repository's own files, with buildah and no base
# image: the root file system holds lumo, lumo_check and lumo_decode, the shared libraries
# they link (as ldd lists them, with the dynamic loader), the container configuration
# (deploy/kubernetes/lumo_agent.conf as /etc/lumo/lumo_agent.conf), an empty /tmp and the
# agent's data directory /var/lib/lumo. Nothing else: no shell, no package manager.
#
#   deploy/build-image.sh [--arch amd64|arm64] [--preset release|deb]
#                         [--programs <lumo> <lumo_check> <lumo_decode>] [--tag NAME] [--archive FILE]
#
# Without --programs it configures and builds the preset (release by default; with ccache when
# it is installed) and strips the programs. --arch arm64 makes the image of an arm64 node:
# without --programs the programs come from scripts/build-arm64.sh (build/arm64), and their
# libraries are those of this machine's arm64 multiarch (the arm64 loader lists them under
# qemu-user); nothing runs inside the image, so building it needs no emulation set up.
# --tag names the image in buildah's and podman's local storage (default lumo:<version>, and
# lumo:<version>-arm64 for arm64); --archive also writes it as an OCI archive, which a
# cluster node imports (e.g. ctr -n k8s.io images import FILE). Prints the image's size.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
version=$(sed -nE 's/^project\(lumo VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
preset=release
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
host_arch=$arch
tag=""
archive=""
programs=()

while (($# > 0)); do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --tag) tag=$2; shift 2 ;;
    --archive) archive=$2; shift 2 ;;
    --programs) programs=("$2" "$3" "$4"); shift 4 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
strip=strip
ldd=(ldd)
suffix=""
if [[ $arch != "$host_arch" ]]; then
  case $arch in
    arm64)
      strip=aarch64-linux-gnu-strip
      # What ldd prints, from the arm64 loader's own listing.
      ldd=(qemu-aarch64-static /lib/ld-linux-aarch64.so.1 --list)
      suffix=-arm64
      ;;
    *) echo "unsupported --arch $arch (amd64 or arm64)" >&2; exit 2 ;;
  esac
fi
tag=${tag:-lumo:$version$suffix}

for tool in buildah "${ldd[0]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "needs $tool (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

strip_programs=0
if ((${#programs[@]} == 0)); then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  dir=$preset
  if [[ $arch == "$host_arch" ]]; then
    (cd "$src" && cmake --preset "$preset" "${launcher[@]}" >/dev/null &&
      cmake --build "build/$preset" --target lumo lumo_check lumo_decode)
  else
    dir=$arch
    "$src/scripts/build-$arch.sh" --target lumo lumo_check lumo_decode
  fi
  programs=("$src/build/$dir/src/cmd/lumo/lumo" "$src/build/$dir/src/cmd/lumo_check/lumo_check"
    "$src/build/$dir/src/cmd/lumo_decode/lumo_decode")
  strip_programs=1
fi

rootfs=$(mktemp -d /tmp/lumo-image.XXXXXX)
container=""
cleanup() {
  [[ -n "$container" ]] && buildah rm "$container" >/dev/null 2>&1
  rm -rf "$rootfs"
}
trap cleanup EXIT

install -d -m 0755 "$rootfs/usr/sbin" "$rootfs/usr/bin" "$rootfs/etc/lumo" "$rootfs/var/lib/lumo/export"
install -d -m 1777 "$rootfs/tmp"
install -m 0755 "${programs[0]}" "${programs[1]}" "$rootfs/usr/sbin/"
install -m 0755 "${programs[2]}" "$rootfs/usr/bin/"
if ((strip_programs)); then
  "$strip" --strip-unneeded "$rootfs/usr/sbin/lumo" "$rootfs/usr/sbin/lumo_check" "$rootfs/usr/bin/lumo_decode"
fi
install -m 0644 "$here/kubernetes/lumo_agent.conf" "$rootfs/etc/lumo/lumo_agent.conf"

# Every library the programs link, at the path the loader finds it, and the loader itself.
listing() { for p in "${programs[@]}"; do "${ldd[@]}" "$p"; done; }
libs=$(listing | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $1 !~ /:$/ { print $1 }' | sort -u)
if grep -q "not found" < <(listing); then
  echo "a library of the programs is missing:" >&2
  listing | grep "not found" >&2
  exit 1
fi
for lib in $libs; do
  install -D -m 0644 "$(readlink -f "$lib")" "$rootfs$lib"
done
# The kernel runs the dynamic loader like a program.
chmod 0755 "$rootfs"/lib64/ld-linux-*.so.* "$rootfs"/lib/ld-linux-*.so.* 2>/dev/null || true

revision=$(git -C "$src" rev-parse HEAD 2>/dev/null || echo unknown)
if ! git -C "$src" diff --quiet HEAD 2>/dev/null; then
  revision="$revision-dirty"
fi
source_url=${LUMO_SOURCE_URL:-$(git -C "$src" config --get remote.origin.url 2>/dev/null || echo "file://$src")}

container=$(buildah from scratch)
buildah copy --quiet "$container" "$rootfs" / >/dev/null
buildah config \
  --os linux \
  --arch "$arch" \
  --entrypoint '["/usr/sbin/lumo"]' \
  --cmd '["-conf", "/etc/lumo/lumo_agent.conf"]' \
  --workingdir /var/lib/lumo \
  --env PATH=/usr/sbin:/usr/bin \
  --stop-signal SIGTERM \
  --port 9477/tcp \
  --label org.opencontainers.image.title=lumo \
  --label "org.opencontainers.image.description=In-host TCP latency agent (eBPF probes), with lumo_check and lumo_decode" \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.revision=$revision" \
  --label "org.opencontainers.image.source=$source_url" \
  "$container"
buildah commit --quiet --format oci --rm "$container" "$tag" >/dev/null
container=""

if [[ -n "$archive" ]]; then
  rm -f "$archive"
  buildah push --quiet "$tag" "oci-archive:$archive:$tag"
fi

size=$(buildah images --noheading --format '{{.Size}}' "$tag" | head -n 1)
echo "image $tag: $size (root file system $(du -sh "$rootfs" | cut -f1))"
