#!/usr/bin/env bash
# Packs a kernel and a small initramfs for the virtual-machine test.
#
#   mkinitramfs.sh [--userland <dir>] <kernel dir> <out dir> <lumo> <lumo_check> <lumo_decode> <rrgen> <lumo_ebpf_tap>
#
# <kernel dir> holds the kernel's packages (fetch_kernel.sh).
#
# Writes <out dir>/vmlinuz (an uncompressed image) and <out dir>/initrd (newc cpio,
# uncompressed) and prints the kernel release. The initramfs holds busybox (static) for the
# basic commands, the host's bash, iproute2's ip, bpftool and the few util-linux/coreutils
# programs the test scripts need, the five programs with every shared library ldd names (the
# sanitizer runtimes of an asan build included), the test scripts, and the veth module with
# the modules it depends on.
#
# For a machine of another architecture, --userland names a tree of that architecture's
# packages (fetch_userland.sh) that busybox and the other programs come from; the libraries
# every program needs are then found from its ELF headers (ldd cannot run a foreign program),
# first in that tree, then in this machine's multiarch directories (the cross build's). A kernel package carries no modules.dep, so each module's dependencies come from its
# modinfo "depends=" field; compressed modules are unpacked here, and /modules/order lists
# them so that insmod loads dependencies first.
set -euo pipefail

userland=""
if [[ "${1:-}" == --userland ]]; then
  userland=${2:?}
  shift 2
fi
if [[ $# -ne 7 ]]; then
  echo "usage: $0 [--userland <dir>] <kernel dir> <out dir> <lumo> <lumo_check> <lumo_decode> <rrgen> <lumo_ebpf_tap>" >&2
  exit 2
fi
debs=$1 out=$2
shift 2
programs=("$@")
here=$(cd "$(dirname "$0")" && pwd)
e2e=$(cd "$here/../e2e" && pwd)

# Host programs the guest runs besides busybox's applets.
HOST_TOOLS=(bash ip bpftool nsenter unshare date comm sort stat)
MODULES=(veth)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumo-vm-pack.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$out" "$root"/{bin,usr/lib,usr/lib64,etc,proc,sys,dev,run,tmp,root,modules,vm} \
  "$root"/{opt/lumo_agent,usr/local/kelp,var/lib/kelp,usr/local/quarry,dev/shm,sys/kernel/debug}
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
ln -s bin "$root/sbin"
ln -s ../bin "$root/usr/bin"
ln -s ../bin "$root/usr/sbin"

# ---- the kernel and its modules ----
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$tmp/kernel"
done
# /boot/vmlinuz-<release>, or /usr/lib/modules/<release>/vmlinuz in newer packages.
vmlinuz=$(find "$tmp/kernel" -type f \( -name 'vmlinuz-*' -o -path '*/modules/*/vmlinuz' \) | head -n 1)
[[ -n "$vmlinuz" ]] || {
  echo "no vmlinuz in $debs" >&2
  exit 1
}
if [[ "$vmlinuz" == */vmlinuz ]]; then
  release=$(basename "$(dirname "$vmlinuz")")
else
  release=${vmlinuz##*/vmlinuz-}
fi
moddir=$(find "$tmp/kernel" -maxdepth 4 -type d -path "*/modules/$release" | head -n 1)
# An arm64 image may come gzip-compressed, which qemu's loader does not unpack.
if [[ "$(head -c 2 "$vmlinuz" | od -An -tx1 | tr -d ' ')" == 1f8b ]]; then
  gzip -dc "$vmlinuz" >"$out/vmlinuz"
else
  cp "$vmlinuz" "$out/vmlinuz"
fi

declare -A loaded=()
order=()
# add_module <name>: the module and, first, what it depends on (names use - and _ alike).
add_module() {
  local name=${1//-/_} file dep deps
  [[ -n "${loaded[$name]:-}" ]] && return 0
  loaded[$name]=1
  if grep -qE "/${name//_/[-_]}\.ko$" "$moddir/modules.builtin" 2>/dev/null; then
    return 0
  fi
  file=$(find "$moddir" -regextype posix-extended -regex ".*/${name//_/[-_]}\.ko(\.xz|\.zst|\.gz)?" | head -n 1)
  if [[ -z "$file" ]]; then
    echo "module $name not in $release" >&2
    exit 1
  fi
  case "$file" in
  *.xz) xz -dc "$file" >"$root/modules/$name.ko" ;;
  *.zst) zstd -qdc "$file" >"$root/modules/$name.ko" ;;
  *.gz) gzip -dc "$file" >"$root/modules/$name.ko" ;;
  *) cp "$file" "$root/modules/$name.ko" ;;
  esac
  deps=$(modinfo -F depends "$root/modules/$name.ko")
  for dep in ${deps//,/ }; do
    add_module "$dep"
  done
  order+=("$name")
}
for m in "${MODULES[@]}"; do
  add_module "$m"
done
printf '%s\n' "${order[@]}" >"$root/modules/order"

# ---- programs and libraries ----
# libraries_of <file>: the path of every library the file loads, its interpreter included.
libraries_of() {
  ldd "$1" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
}
# userland_path <path>: where a path of the guest's tree is on this machine, links followed
# inside the tree (the packages' absolute links, /sbin/ip -> /bin/ip, point into it).
userland_path() {
  local path=$1 link
  if [[ -z "$userland" || ! -e "$userland$path" && ! -L "$userland$path" ]]; then
    readlink -f "$path"
    return
  fi
  while link=$(readlink "$userland$path"); do
    [[ "$link" == /* ]] || link=$(dirname "$path")/$link
    path=$link
  done
  echo "$userland$path"
}
if [[ -n "$userland" ]]; then
  # The loader's search: the interpreter by its path, each DT_NEEDED name in the multiarch and
  # plain library directories, the userland tree before this machine; then their own needs.
  triplet=$(find "$userland/lib" "$userland/usr/lib" -maxdepth 1 -name '*-linux-gnu*' -printf '%f\n' 2>/dev/null |
    head -n 1)
  find_library() {
    local base dir
    for base in "$userland" ""; do
      for dir in lib/$triplet usr/lib/$triplet lib usr/lib; do
        if [[ -e "$base/$dir/$1" ]]; then
          echo "/$dir/$1"
          return 0
        fi
      done
    done
    echo "library $1 not found in $userland or this machine" >&2
    return 1
  }
  libraries_of() {
    local -A seen=()
    local queue=("$1") file name path
    readelf -lW "$1" | sed -nE 's/.*program interpreter: ([^]]+)].*/\1/p'
    while ((${#queue[@]} > 0)); do
      file=${queue[0]}
      queue=("${queue[@]:1}")
      for name in $(readelf -dW "$file" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
        [[ -n "${seen[$name]:-}" ]] && continue
        seen[$name]=1
        path=$(find_library "$name") || return 1
        echo "$path"
        queue+=("$(userland_path "$path")")
      done
    done
  }
fi

# copy_elf <file> <dest in root>: the file and every library it loads, each at its real path
# (the tree has /lib and /lib64 as links into /usr).
declare -A have_lib=()
copy_elf() {
  local src=$1 dest=$2 lib real libs
  mkdir -p "$(dirname "$root$dest")"
  cp "$src" "$root$dest"
  libs=$(libraries_of "$src") || exit 1
  while read -r lib; do
    [[ -z "$lib" || -n "${have_lib[$lib]:-}" ]] && continue
    have_lib[$lib]=1
    real=$(userland_path "$lib")
    lib=${lib#/usr}
    mkdir -p "$root/usr$(dirname "$lib")"
    cp "$real" "$root/usr$lib"
  done <<<"$libs"
}

for tool in "${HOST_TOOLS[@]}"; do
  path=""
  for dir in /usr/sbin /usr/bin /sbin /bin; do
    if [[ -x "$userland$dir/$tool" ]]; then
      path=$dir/$tool
      break
    fi
  done
  if [[ -z "$path" ]]; then
    echo "no $tool in ${userland:-this machine}" >&2
    exit 1
  fi
  copy_elf "$(userland_path "$path")" "/bin/$tool"
done
ln -s bash "$root/bin/sh"
cp "$userland/bin/busybox" "$root/bin/busybox"
# Busybox applets for everything the host programs above do not provide (its own ip would
# shadow iproute2's).
for applet in $(/bin/busybox --list); do
  [[ -e "$root/bin/$applet" || -L "$root/bin/$applet" ]] || ln -s busybox "$root/bin/$applet"
done

names=(lumo lumo_check lumo_decode rrgen lumo_ebpf_tap)
for i in "${!programs[@]}"; do
  # Debug sections only slow the packing and the unpacking in the guest; the symbol table
  # stays for the sanitizers' reports.
  objcopy --strip-debug "${programs[i]}" "$tmp/${names[i]}" 2>/dev/null || cp "${programs[i]}" "$tmp/${names[i]}"
  copy_elf "$tmp/${names[i]}" "/vm/bin/${names[i]}"
done

cp "$here/init" "$root/init"
cp "$here/guest.sh" "$e2e/lib.sh" "$root/vm/"
chmod 755 "$root/init"
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"

(cd "$root" && find . -print0 | cpio --null -o -H newc --owner 0:0 --quiet) >"$out/initrd"
echo "$release"
