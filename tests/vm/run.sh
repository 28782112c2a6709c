#!/usr/bin/env bash
# The eBPF end-to-end check in a virtual machine on a Debian kernel (qemu, TCG), or on this
# machine's own kernel.
#
#   run.sh <suite|host> [--send-path auto|tstamp|trace] [--sanity] [--agent PATH]
#          [--lumo PATH] [--lumo-check PATH] [--lumo-decode PATH] [--rrgen PATH] [--tap PATH]
#
# <suite> is bullseye, bookworm, trixie or a backports suite (trixie-backports): the suite's
# newest cloud kernel is fetched (cached in $LUMO_VM_CACHE, default /var/cache/lumo-vm),
# packed with busybox, the programs and the veth module into an initramfs, and booted under
# qemu; the guest runs guest.sh and powers off, and its console (the check's lines, the agent's log on failure, the result block) is
# shown here. "host" runs guest.sh on this machine in a private mount namespace instead.
# --send-path sets collector.ebpf.send_path (unset by default); --sanity checks the machine
# and the veth traffic without the agent (proves the harness on any kernel). The programs
# default to the asan build of this checkout; --agent is --lumo.
#
# <suite>-arm64 (bookworm-arm64, trixie-arm64) boots the suite's arm64 cloud kernel on qemu's
# emulated arm64 machine (virt) instead, with arm64 programs: the programs default to the
# cross build (build/arm64, scripts/build-arm64.sh), busybox, bash and the other tools the
# guest runs are this machine's suite's arm64 packages (fetch_userland.sh).
#
# Environment: LUMO_VM_TIMEOUT (seconds the VM may run, default 420; 600 on arm64), LUMO_VM_CPUS (2),
# LUMO_VM_MEM (MiB, default 2048: the asan agent alone grows to about 1 GiB), LUMO_VM_KEEP=1
# keeps the work directory.
# Exit status: 0 pass, 1 fail, 2 usage, 77 skipped (the reason printed: the kernel or the
# arm64 packages cannot be fetched, no qemu or busybox).
set -uo pipefail
shopt -s extglob

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$repo/build/asan

usage() {
  sed -n '5,6p' "$0" | sed 's/^# *//' >&2
  exit 2
}
(($# >= 1)) || usage
target=$1
shift
arch=amd64 suite=$target
if [[ "$target" == *-arm64 ]]; then
  arch=arm64 suite=${target%-arm64}
  build=$repo/build/arm64
fi
lumo=$build/src/cmd/lumo/lumo
lumo_check=$build/src/cmd/lumo_check/lumo_check
lumo_decode=$build/src/cmd/lumo_decode/lumo_decode
rrgen=$build/tools/rrgen/rrgen
tap=$build/src/internal/collector/ebpf/lumo_ebpf_tap
send_path="" mode=full
while (($# > 0)); do
  case "$1" in
  --send-path) send_path=${2:?}; shift ;;
  --sanity) mode=sanity ;;
  --agent | --lumo) lumo=${2:?}; shift ;;
  --lumo-check) lumo_check=${2:?}; shift ;;
  --lumo-decode) lumo_decode=${2:?}; shift ;;
  --rrgen) rrgen=${2:?}; shift ;;
  --tap) tap=${2:?}; shift ;;
  *) usage ;;
  esac
  shift
done
case "$send_path" in
"" | auto | tstamp | trace) ;;
*) usage ;;
esac
for p in "$lumo" "$lumo_check" "$lumo_decode" "$rrgen" "$tap"; do
  [[ -x "$p" ]] && continue
  if [[ "$arch" != amd64 && "$p" == "$build"/* ]]; then
    echo "SKIP: $target: the $arch programs are not built ($p; scripts/build-$arch.sh builds them)"
    exit 77
  fi
  echo "program not built: $p" >&2
  exit 1
done

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-vm.XXXXXX")
cleanup() {
  if [[ -n "${LUMO_VM_KEEP:-}" ]]; then
    echo "work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

mkdir -p "$work/bin"
ln -s "$(readlink -f "$lumo")" "$work/bin/lumo"
ln -s "$(readlink -f "$lumo_check")" "$work/bin/lumo_check"
ln -s "$(readlink -f "$lumo_decode")" "$work/bin/lumo_decode"
ln -s "$(readlink -f "$rrgen")" "$work/bin/rrgen"
ln -s "$(readlink -f "$tap")" "$work/bin/lumo_ebpf_tap"

# ---- this machine's kernel ----
if [[ "$target" == host ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: host: needs root"
    exit 77
  fi
  # shellcheck source=../e2e/lib.sh
  source "$here/../e2e/lib.sh"
  e2e_host_prepare "$work/created"
  mkdir -p "$work/guest"
  LUMO_VM_BIN=$work/bin LUMO_VM_MODE=$mode LUMO_VM_SEND_PATH=$send_path LUMO_E2E_WORK=$work/guest \
    unshare -m --propagation private bash "$here/guest.sh"
  rc=$?
  e2e_host_cleanup
  exit $rc
fi

# ---- a Debian kernel in a virtual machine ----
case "$suite" in
bullseye | bookworm | trixie | *-backports) ;;
*) usage ;;
esac
# The emulated machine: a PC, or arm64's virt board (its console is the PL011 UART; pointer
# authentication with qemu's own cheap algorithm, the architected one is slow under TCG).
case "$arch" in
amd64)
  qemu=(qemu-system-x86_64 -machine pc -cpu max)
  console=ttyS0
  limit=${LUMO_VM_TIMEOUT:-420}
  ;;
arm64)
  qemu=(qemu-system-aarch64 -machine virt -cpu max,pauth-impdef=on)
  console=ttyAMA0
  limit=${LUMO_VM_TIMEOUT:-600}
  # Emulated arm64 is several times slower than emulated x86: a prompt read takes 10 to 20 ms
  # of its own on a loaded machine, so the server's wait is doubled to stay clear of it.
  delay_ms=100
  ;;
esac
for tool in "${qemu[0]}" busybox cpio dpkg-deb modinfo readelf xz zstd apt-get; do
  if ! PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null; then
    echo "SKIP: $target: needs $tool (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
if ! debs=$(bash "$here/fetch_kernel.sh" "$suite" "cloud-$arch" 2>"$work/fetch.err"); then
  echo "SKIP: $target: the kernel cannot be fetched: $(cat "$work/fetch.err")"
  exit 77
fi
[[ -s "$work/fetch.err" ]] && cat "$work/fetch.err"
echo "kernel packages: $(cd "$debs" && echo *.deb)"
userland=()
if [[ "$arch" != amd64 ]]; then
  if ! tree=$(bash "$here/fetch_userland.sh" "$arch" 2>"$work/fetch.err"); then
    echo "SKIP: $target: the $arch packages the guest runs cannot be fetched: $(cat "$work/fetch.err")"
    exit 77
  fi
  [[ -s "$work/fetch.err" ]] && cat "$work/fetch.err"
  userland=(--userland "$tree")
fi
if ! release=$(bash "$here/mkinitramfs.sh" "${userland[@]}" "$debs" "$work/boot" "$work/bin/lumo" \
  "$work/bin/lumo_check" "$work/bin/lumo_decode" "$work/bin/rrgen" "$work/bin/lumo_ebpf_tap"); then
  echo "FAIL: $target: packing the initramfs"
  exit 1
fi
echo "initramfs: $(du -m "$work/boot/initrd" | cut -f1) MiB, kernel $release"

cpus=${LUMO_VM_CPUS:-2}
append="console=$console panic=-1 loglevel=4 lumo.time=$(date +%s) lumo.mode=$mode"
[[ -n "$send_path" ]] && append+=" lumo.send_path=$send_path"
[[ -n "${delay_ms:-}" ]] && append+=" lumo.delay_ms=$delay_ms"
accel=tcg
((cpus > 1)) && accel=tcg,thread=multi

start=$EPOCHREALTIME
booted="" result="" rc=""
while IFS= read -r line; do
  # The firmware's terminal escapes and the serial line's carriage returns.
  line=${line//$'\e'\[?(\?)*([0-9;])[a-zA-Z]/}
  line=${line%$'\r'}
  printf '%s\n' "$line"
  case "$line" in
  *LUMO-VM-BOOTED*) booted=$EPOCHREALTIME ;;
  *LUMO-VM-RESULT*)
    result=$EPOCHREALTIME
    rc=$(sed -nE 's/.*rc=([0-9]+).*/\1/p' <<<"$line")
    ;;
  esac
done < <(timeout -k 10 "$limit" "${qemu[@]}" -accel "$accel" -smp "$cpus" \
  -m "${LUMO_VM_MEM:-2048}" -nographic -no-reboot -net none \
  -kernel "$work/boot/vmlinuz" -initrd "$work/boot/initrd" -append "$append" </dev/null 2>&1)

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
if [[ -z "$booted" ]]; then
  echo "FAIL: $target ($release): the kernel did not reach init within ${limit} s"
  exit 1
fi
if [[ -z "$result" ]]; then
  echo "FAIL: $target ($release): no result within ${limit} s (init after $(secs "$start" "$booted") s)"
  exit 1
fi
summary="$target ($release${send_path:+, send path $send_path}): init after $(secs "$start" "$booted") s,"
summary+=" boot to result $(secs "$start" "$result") s"
if [[ "$rc" == 0 ]]; then
  echo "PASS: $summary"
  exit 0
fi
echo "FAIL: $summary, check status $rc"
exit 1
