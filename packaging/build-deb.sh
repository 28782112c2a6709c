#!/usr/bin/env bash
# Builds the Debian package lumo-agent from the three programs of a build.
#
#   build-deb.sh [-fast] [-arch <arch>] <output dir> <lumo> <lumo_check> <lumo_decode>
#
# The package version is the top entry of packaging/debian/changelog, whose upstream part
# must be what `lumo -version` prints. -fast compresses with gzip -1 instead of xz (tests).
# -arch names the Debian architecture the programs were built for when it is not this
# machine's (a cross build, e.g. arm64): they are stripped with that architecture's binutils,
# dpkg-shlibdeps looks up that architecture's libraries, and `lumo -version` runs under
# qemu-user. Prints the path of the .deb. Needs dpkg-dev (dpkg-shlibdeps, dpkg-parsechangelog).
#
# Layout (the unit and lumo_check refer to these paths):
#   /usr/sbin/lumo, /usr/sbin/lumo_check, /usr/bin/lumo_decode   stripped
#   /etc/lumo_agent.conf                                          configuration file
#   /usr/lib/systemd/system/lumo_agent.service
#   /usr/share/man/man8/{lumo,lumo_check}.8.gz, man1/lumo_decode.1.gz
#   /usr/share/doc/lumo-agent/{copyright,changelog.Debian.gz}
#   /usr/share/lumo-agent/monitoring/                             Prometheus rules (with their
#                                                                 promtool tests), Grafana dashboard
# The maintainer scripts create /opt/lumo_agent (the agent's data) and its links.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
compress=(-Zxz)
arch=$(dpkg --print-architecture)
while (($# > 0)); do
  case $1 in
    -fast) compress=(-Zgzip -z1); shift ;;
    -arch) arch=${2:?"-arch needs a Debian architecture (e.g. arm64)"}; shift 2 ;;
    *) break ;;
  esac
done
if [[ $# -ne 4 ]]; then
  echo "usage: $0 [-fast] [-arch <arch>] <output dir> <lumo> <lumo_check> <lumo_decode>" >&2
  exit 2
fi
outdir=$1 lumo=$2 check=$3 decode=$4

strip=strip
run=()
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  strip=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-strip
  run=("qemu-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)-static")
  export DEB_HOST_ARCH=$arch
fi

for tool in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog "$strip" gzip "${run[@]}"; do
  command -v "$tool" >/dev/null || {
    echo "$tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done

program_version=$("${run[@]}" "$lumo" -version | awk '{print $2}')
version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
if [[ "${version%-*}" != "$program_version" ]]; then
  echo "debian/changelog is at $version but lumo -version says $program_version" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
doc=$root/usr/share/doc/lumo-agent

install -d "$root/DEBIAN" "$root/usr/sbin" "$root/usr/bin" "$root/etc" "$root/usr/lib/systemd/system" \
  "$root/usr/share/man/man8" "$root/usr/share/man/man1" "$doc" "$root/usr/share/lumo-agent/monitoring"
install -m 0755 "$lumo" "$check" "$root/usr/sbin/"
install -m 0755 "$decode" "$root/usr/bin/"
# What dh_strip does: no symbols, no compiler notes.
"$strip" --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$root/usr/sbin/lumo" "$root/usr/sbin/lumo_check" "$root/usr/bin/lumo_decode"
install -m 0644 "$here/conf.yaml" "$root/etc/lumo_agent.conf"
install -m 0644 "$here/lumo_agent.service" "$root/usr/lib/systemd/system/"
install -m 0644 "$here/man/lumo.8" "$here/man/lumo_check.8" "$root/usr/share/man/man8/"
install -m 0644 "$here/man/lumo_decode.1" "$root/usr/share/man/man1/"
install -m 0644 "$here/monitoring/lumo-rules.yml" "$here/monitoring/lumo-rules_test.yml" \
  "$here/monitoring/lumo-dashboard.json" "$root/usr/share/lumo-agent/monitoring/"
install -m 0644 "$here/debian/copyright" "$doc/"
install -m 0644 "$here/debian/changelog" "$doc/changelog.Debian"
gzip -9n "$root"/usr/share/man/man*/* "$doc/changelog.Debian"

# Library dependencies as dpkg-shlibdeps finds them; it wants a debian/control to stand in.
mkdir -p "$work/src/debian"
printf 'Source: lumo-agent\n\nPackage: lumo-agent\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -e"$root/usr/sbin/lumo" -e"$root/usr/sbin/lumo_check" \
  -e"$root/usr/bin/lumo_decode" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
# procps: /bin/kill of the unit's ExecReload.
depends="${shlibs:+$shlibs, }procps"

installed_size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  -e "s/@DEPENDS@/$depends/" "$here/debian/control" >"$root/DEBIAN/control"
install -m 0644 "$here/debian/conffiles" "$root/DEBIAN/"
install -m 0755 "$here/debian/preinst" "$here/debian/postinst" "$here/debian/prerm" "$here/debian/postrm" \
  "$root/DEBIAN/"
(cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"

mkdir -p "$outdir"
deb=$outdir/lumo-agent_${version}_${arch}.deb
dpkg-deb --root-owner-group "${compress[@]}" --build "$root" "$deb" >/dev/null
echo "$deb"
