#!/usr/bin/env bash
# Fetches the newest Debian kernel image of a suite and prints the directory that holds its
# packages (the image, and the kernel and modules packages where the image is split).
#
#   fetch_kernel.sh <suite> [flavour]        (flavour: cloud-amd64 by default, or cloud-arm64)
#
# <suite> is a Debian release (its security updates included) or a backports suite. The
# flavour's last word is the architecture whose package lists are read.
#
# apt-get works through a private sources list, state and cache under $LUMO_VM_CACHE/<suite>
# (default /var/cache/lumo-vm; <suite>-<arch> for another architecture than amd64): the
# machine's apt configuration and lists stay as they are. The
# archive is the one the machine already uses (its sources list's Debian and Debian security
# URIs). The image is what the suite's metapackage (linux-image-<flavour>) depends on. The
# package lists are refreshed at most once a day; when the archive cannot be reached, the
# newest image already cached for the suite is used. Fails (status 1, the reason on stderr)
# when no image can be had.
set -euo pipefail

suite=${1:?usage: fetch_kernel.sh <suite> [flavour]}
flavour=${2:-cloud-amd64}
arch=${flavour##*-}
cache=${LUMO_VM_CACHE:-/var/cache/lumo-vm}/$suite
[[ "$arch" == amd64 ]] || cache+=-$arch
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# The machine's archive URIs: one-line sources and deb822 .sources files, the first plain
# Debian URI and the first security URI.
machine_uris() {
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }'
  } | grep -E '/debian(-security)?/?$' | sed 's:/*$::'
}
uris=$(machine_uris || true)
mirror=${LUMO_VM_MIRROR:-$(grep -v -- '-security$' <<<"$uris" | head -n 1)}
security=${LUMO_VM_SECURITY_MIRROR:-$(grep -- '-security$' <<<"$uris" | head -n 1)}
mirror=${mirror:-http://deb.debian.org/debian}
security=${security:-http://deb.debian.org/debian-security}

mkdir -p "$cache/apt/state/lists/partial" "$cache/apt/cache/archives/partial" "$cache/apt/etc"
exec 9>"$cache/lock"
flock 9

# A backports suite alone: its metapackage and image are both there, and the release's own
# (preferred by apt otherwise) stay out of the way.
echo "deb [signed-by=$keyring] $mirror $suite main" >"$cache/apt/etc/sources.list"
if [[ "$suite" != *-backports ]]; then
  echo "deb [signed-by=$keyring] $security $suite-security main" >>"$cache/apt/etc/sources.list"
fi
apt_opts=(
  -o "Dir::Etc::SourceList=$cache/apt/etc/sources.list" -o Dir::Etc::SourceParts=-
  -o "Dir::State=$cache/apt/state" -o "Dir::Cache=$cache/apt/cache" -o Dir::State::status=/dev/null
  -o APT::Architecture="$arch" -o APT::Architectures="$arch" -o Acquire::Retries=2 -o APT::Sandbox::User=root
)

# The newest image directory cached for the suite (complete downloads only).
newest_cached() {
  find "$cache" -mindepth 2 -maxdepth 2 -name complete -path "*/linux-image-*-${flavour}_*" -printf '%h\n' |
    sort -V | tail -n 1
}
use_cached() {
  local dir
  dir=$(newest_cached)
  [[ -n "$dir" ]] || return 1
  echo "$1, using the cached $(basename "$dir")" >&2
  echo "$dir"
  exit 0
}

stamp=$cache/apt/updated
if [[ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]]; then
  if timeout 300 apt-get "${apt_opts[@]}" -q --error-on=any update >"$cache/apt/update.log" 2>&1; then
    touch "$stamp"
  else
    echo "apt-get update for $suite failed: $(tail -n 3 "$cache/apt/update.log")" >&2
  fi
fi

# depends_on <package> <regex>: the first dependency of the package's candidate matching it.
depends_on() {
  apt-cache "${apt_opts[@]}" depends "$1" 2>/dev/null |
    awk -v re="$2" '$1 == "Depends:" && $2 ~ re { print $2; exit }' || true
}
image=""
if [[ -f "$stamp" ]]; then
  image=$(depends_on "linux-image-$flavour" "^linux-image-.*-$flavour\$")
fi
if [[ -z "$image" ]]; then
  use_cached "no package list for $suite" ||
    echo "no linux-image-$flavour in $suite at $mirror" >&2
  exit 1
fi

# Newer images are split: the kernel and the modules come in packages of their own.
release=${image#linux-image-}
packages=("$image")
for part in binary modules; do
  dep=$(apt-cache "${apt_opts[@]}" depends "$image" 2>/dev/null |
    awk -v n="linux-$part-$release" '$1 == "Depends:" && $2 == n { print $2; exit }' || true)
  [[ -n "$dep" ]] && packages+=("$dep")
done
version=$(apt-cache "${apt_opts[@]}" show "$image" 2>/dev/null | awk '$1 == "Version:" { print $2; exit }' || true)
dir="$cache/${image}_${version//:/%3a}"
if [[ ! -e "$dir/complete" ]]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  if ! (cd "$dir" && timeout 600 apt-get "${apt_opts[@]}" -q download "${packages[@]}" \
    >"$cache/apt/download.log" 2>&1); then
    rm -rf "$dir"
    use_cached "download of ${packages[*]} failed: $(tail -n 3 "$cache/apt/download.log")" || exit 1
  fi
  touch "$dir/complete"
  # Older images of the suite are not needed any more.
  find "$cache" -mindepth 1 -maxdepth 1 -type d -name "linux-image-*-${flavour}_*" ! -path "$dir" \
    -exec rm -rf {} +
fi
echo "$dir"
