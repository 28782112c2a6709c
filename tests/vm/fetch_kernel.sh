#!/usr/bin/env bash
# Fetches the newest Debian kernel image package of a suite and prints the path of the .deb.
#
#   fetch_kernel.sh <suite> [flavour]        (flavour: cloud-amd64 by default)
#
# apt-get works through a private sources list, state and cache under $LUMO_VM_CACHE/<suite>
# (default /var/cache/lumo-vm): the machine's apt configuration and lists stay as they are. The
# archive is the one the machine already uses (its sources list's Debian and Debian security
# URIs). The image is what the suite's metapackage (linux-image-<flavour>) depends on. The
# package lists are refreshed at most once a day; when the archive cannot be reached, the
# newest .deb already cached for the suite is used. Fails (status 1, the reason on stderr)
# when no image can be had.
set -euo pipefail

suite=${1:?usage: fetch_kernel.sh <suite> [flavour]}
flavour=${2:-cloud-amd64}
cache=${LUMO_VM_CACHE:-/var/cache/lumo-vm}/$suite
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

cat >"$cache/apt/etc/sources.list" <<EOF
deb [signed-by=$keyring] $mirror $suite main
deb [signed-by=$keyring] $security $suite-security main
EOF
apt_opts=(
  -o "Dir::Etc::SourceList=$cache/apt/etc/sources.list" -o Dir::Etc::SourceParts=-
  -o "Dir::State=$cache/apt/state" -o "Dir::Cache=$cache/apt/cache" -o Dir::State::status=/dev/null
  -o APT::Architecture=amd64 -o Acquire::Retries=2 -o APT::Sandbox::User=root
)

newest_cached() {
  find "$cache" -maxdepth 1 -name "linux-image-*-${flavour}_*.deb" | sort -V | tail -n 1
}

stamp=$cache/apt/updated
if [[ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]]; then
  if timeout 300 apt-get "${apt_opts[@]}" -q --error-on=any update >"$cache/apt/update.log" 2>&1; then
    touch "$stamp"
  else
    echo "apt-get update for $suite failed: $(tail -n 3 "$cache/apt/update.log")" >&2
  fi
fi

image=""
if [[ -f "$stamp" ]]; then
  image=$(apt-cache "${apt_opts[@]}" depends "linux-image-$flavour" 2>/dev/null |
    awk -v f="$flavour" '$1 == "Depends:" && $2 ~ ("^linux-image-.*-" f "$") { print $2; exit }' || true)
fi
if [[ -z "$image" ]]; then
  deb=$(newest_cached)
  if [[ -n "$deb" ]]; then
    echo "archive not reachable for $suite, using the cached $(basename "$deb")" >&2
    echo "$deb"
    exit 0
  fi
  echo "no linux-image-$flavour in $suite at $mirror" >&2
  exit 1
fi

version=$(apt-cache "${apt_opts[@]}" show "$image" 2>/dev/null | awk '$1 == "Version:" { print $2; exit }' || true)
deb="$cache/${image}_${version//:/%3a}_amd64.deb"
if [[ ! -s "$deb" ]]; then
  rm -f "$cache/apt/cache/archives/"*.deb
  if ! (cd "$cache/apt/cache/archives" && timeout 600 apt-get "${apt_opts[@]}" -q download "$image" \
    >"$cache/apt/download.log" 2>&1); then
    echo "download of $image failed: $(tail -n 3 "$cache/apt/download.log")" >&2
    deb=$(newest_cached)
    [[ -n "$deb" ]] || exit 1
    echo "using the cached $(basename "$deb")" >&2
    echo "$deb"
    exit 0
  fi
  mv "$cache/apt/cache/archives/${image}_"*.deb "$deb.tmp"
  mv "$deb.tmp" "$deb"
  # Older images of the suite are not needed any more.
  find "$cache" -maxdepth 1 -name "linux-image-*-${flavour}_*.deb" ! -path "$deb" -delete
fi
echo "$deb"
