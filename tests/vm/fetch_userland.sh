#!/usr/bin/env bash
# Fetches the programs a virtual machine of another architecture runs besides ours (busybox,
# bash, iproute2's ip, bpftool, util-linux's nsenter and unshare, coreutils) and the libraries
# they load, as that architecture's Debian packages, and prints the directory they are
# unpacked into (a tree like /).
#
#   fetch_userland.sh <arch>        (arm64)
#
# The packages are those of this machine's own suite, fetched with its apt-get (the
# architecture must be one dpkg knows: scripts/install-deps.sh adds arm64); they cannot be
# installed beside this machine's own. Cached in $LUMO_VM_CACHE/userland-<arch> (default
# /var/cache/lumo-vm): a tree is unpacked once for a set of package versions. When the archive
# cannot be reached the last tree unpacked is used. Fails (status 1, the reason on stderr) when
# there is none.
set -euo pipefail

arch=${1:?usage: fetch_userland.sh <arch>}
# The programs, then every library package they need (the same on each architecture).
PACKAGES=(busybox-static bash iproute2 bpftool util-linux coreutils
  libc6 libtinfo6 libbpf1 libbsd0 libmd0 libcap2 libelf1 libmnl0 libpcre2-8-0 libselinux1 zlib1g)

cache=${LUMO_VM_CACHE:-/var/cache/lumo-vm}/userland-$arch
mkdir -p "$cache/debs"
exec 9>"$cache/lock"
flock 9

last_tree() {
  local tree
  tree=$(cat "$cache/last" 2>/dev/null || true)
  if [[ -n "$tree" && -e "$tree/complete" ]]; then
    echo "$1, using the last tree unpacked" >&2
    echo "$tree"
    exit 0
  fi
  echo "$1" >&2
  exit 1
}

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  last_tree "dpkg does not know the architecture $arch (scripts/install-deps.sh adds it)"
fi
# The candidate of each package, in the name apt-get download gives its file.
mapfile -t files < <(apt-cache show --no-all-versions "${PACKAGES[@]/%/:$arch}" 2>/dev/null |
  awk '$1 == "Package:" { p = $2 } $1 == "Version:" { v = $2; gsub(":", "%3a", v) }
       $1 == "Architecture:" { print p "_" v "_" $2 ".deb" }')
if ((${#files[@]} != ${#PACKAGES[@]})); then
  last_tree "not every one of ${PACKAGES[*]} for $arch is in this machine's package lists"
fi
missing=()
for i in "${!PACKAGES[@]}"; do
  [[ -s "$cache/debs/${files[i]}" ]] || missing+=("${PACKAGES[i]}:$arch")
done
if ((${#missing[@]} > 0)); then
  if ! (cd "$cache/debs" && timeout 600 apt-get -q -o APT::Sandbox::User=root download "${missing[@]}" \
    >"$cache/download.log" 2>&1); then
    last_tree "download of ${missing[*]} failed: $(tail -n 3 "$cache/download.log")"
  fi
fi

tree=$cache/tree-$(printf '%s\n' "${files[@]}" | sort | md5sum | cut -c1-12)
if [[ ! -e "$tree/complete" ]]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  for f in "${files[@]}"; do
    dpkg-deb -x "$cache/debs/$f" "$tree"
  done
  touch "$tree/complete"
  echo "$tree" >"$cache/last"
  # Trees of other package versions, and their packages, are not needed any more.
  find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'tree-*' ! -path "$tree" -exec rm -rf {} +
  find "$cache/debs" -name '*.deb' | while read -r deb; do
    printf '%s\n' "${files[@]}" | grep -qxF "${deb##*/}" || rm -f "$deb"
  done
fi
echo "$tree"
