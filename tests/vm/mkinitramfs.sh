#!/usr/bin/env bash
# Packs a kernel and a small initramfs for the virtual-machine test.
#
#   mkinitramfs.sh <kernel dir> <out dir> <lumo> <lumo_check> <lumo_decode> <rrgen> <lumo_ebpf_tap>
#
# <kernel dir> holds the kernel's packages (fetch_kernel.sh).
#
# Writes <out dir>/vmlinuz and <out dir>/initrd (newc cpio, uncompressed) and prints the
# kernel release. The initramfs holds busybox (static) for the basic commands, the host's
# bash, iproute2's ip, bpftool and the few util-linux/coreutils programs the test scripts
# need, the five programs with every shared library ldd names (the sanitizer runtimes of an
# asan build included), the test scripts, and the veth module with the modules it depends
# on. A kernel package carries no modules.dep, so each module's dependencies come from its
# modinfo "depends=" field; compressed modules are unpacked here, and /modules/order lists
# them so that insmod loads dependencies first.
set -euo pipefail

if [[ $# -ne 7 ]]; then
  echo "usage: $0 <kernel dir> <out dir> <lumo> <lumo_check> <lumo_decode> <rrgen> <lumo_ebpf_tap>" >&2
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
cp "$vmlinuz" "$out/vmlinuz"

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
# copy_elf <file> <dest in root>: the file and every library ldd resolves for it, each at its
# real path (the tree has /lib and /lib64 as links into /usr).
declare -A have_lib=()
copy_elf() {
  local src=$1 dest=$2 lib real
  mkdir -p "$(dirname "$root$dest")"
  cp "$src" "$root$dest"
  while read -r lib; do
    [[ -z "$lib" || -n "${have_lib[$lib]:-}" ]] && continue
    have_lib[$lib]=1
    real=$(readlink -f "$lib")
    lib=${lib#/usr}
    mkdir -p "$root/usr$(dirname "$lib")"
    cp "$real" "$root/usr$lib"
  done < <(ldd "$src" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
}

for tool in "${HOST_TOOLS[@]}"; do
  path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$tool")
  copy_elf "$(readlink -f "$path")" "/bin/$tool"
done
ln -s bash "$root/bin/sh"
cp /bin/busybox "$root/bin/busybox"
# Busybox applets for everything the host programs above do not provide (its own ip would
# shadow iproute2's).
for applet in $(/bin/busybox --list); do
  [[ -e "$root/bin/$applet" || -L "$root/bin/$applet" ]] || ln -s busybox "$root/bin/$applet"
done

names=(lumo lumo_check lumo_decode rrgen lumo_ebpf_tap)
for i in "${!programs[@]}"; do
  # Debug sections only slow the packing and the unpacking in the guest; the symbol table
  # stays for the sanitizers' reports.
  objcopy --strip-debug "${programs[i]}" "$tmp/${names[i]}"
  copy_elf "$tmp/${names[i]}" "/vm/bin/${names[i]}"
done

cp "$here/init" "$root/init"
cp "$here/guest.sh" "$e2e/lib.sh" "$root/vm/"
chmod 755 "$root/init"
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"

(cd "$root" && find . -print0 | cpio --null -o -H newc --owner 0:0 --quiet) >"$out/initrd"
echo "$release"
