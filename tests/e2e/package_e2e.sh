#!/usr/bin/env bash
# The Debian package lumo-agent as dpkg and an administrator handle it:
#   package_e2e.sh <lumo> <lumo_check> <lumo_decode> <packaging dir>
#
# Builds the .deb from the given programs and runs dpkg in a chroot onto an overlay of this
# machine's root (private mount namespace, copy-on-write upper layer on tmpfs), so the host's
# dpkg database and files stay as they were. The real deb-systemd-helper and deb-systemd-invoke
# run; a systemctl stand-in passes offline unit-file operations to the real systemctl and
# records the runtime ones (start, stop, restart, daemon-reload) instead of running them.
# Shows: install into an image without a running systemd (enabled, not started), install,
# upgrade and reinstall with systemd (started, restarted, an administrator's disable kept),
# the configuration file kept across upgrades when edited in place or replaced, removal
# (stopped) and purge (what the agent wrote is gone), the move of an edited configuration
# from the earlier /opt layout, lintian without errors, and the unit verified by
# systemd-analyze. Needs root. Takes one to seven minutes (stripping, packing and lintian of
# the sanitizer build's large programs, on an idle or a busy machine); safe beside other tests.
set -uo pipefail

if [[ $# -ne 4 ]]; then
  echo "usage: $0 <lumo> <lumo_check> <lumo_decode> <packaging dir>" >&2
  exit 2
fi

if [[ "${LUMO_PKG_INNER:-}" != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root (mount namespace, overlay, chroot)"
    exit 77
  fi
  for tool in unshare dpkg-deb dpkg-shlibdeps lintian systemd-analyze deb-systemd-helper; do
    command -v "$tool" >/dev/null || {
      echo "SKIP: $tool not installed (scripts/install-deps.sh)"
      exit 77
    }
  done
  work=$(mktemp -d /tmp/lumo-pkg.XXXXXX)
  LUMO_PKG_INNER=1 LUMO_PKG_WORK=$work unshare -m --propagation private bash "$0" "$@"
  rc=$?
  if [[ $rc -ne 0 && -n "${LUMO_E2E_KEEP:-}" ]]; then
    echo "work directory kept: $work"
  else
    rm -rf "$work"
  fi
  exit $rc
fi

# pass and fail.
source "$(dirname "$0")/lib.sh"
work=$LUMO_PKG_WORK
packaging=$4
failures=0
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# ---- the packages: this build's, the next revision with a changed configuration file, and
# one in the layout before 3.0.1-1.
"$packaging/build-deb.sh" -fast "$work/debs" "$1" "$2" "$3" >"$work/build.out" 2>&1 || {
  cat "$work/build.out"
  echo "FAIL: build-deb.sh"
  exit 1
}
deb=$(tail -n 1 "$work/build.out")
version=$(dpkg-deb -f "$deb" Version)
next=${version%-*}-$((${version##*-} + 1))
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
echo "# a comment the next revision adds" >>"$work/next/etc/lumo_agent.conf"
dpkg-deb --root-owner-group -Zgzip -z1 -b "$work/next" "$work/debs/next.deb" >/dev/null

mkdir -p "$work/old/DEBIAN" "$work/old/opt/lumo_agent/config" "$work/old/etc"
printf 'Package: lumo-agent\nVersion: 3.0.1\nArchitecture: %s\nMaintainer: lumo maintainers <lumo-maintainers@example.org>\nDescription: layout up to 3.0.1\n' \
  "$(dpkg --print-architecture)" >"$work/old/DEBIAN/control"
echo /opt/lumo_agent/config/conf.yaml >"$work/old/DEBIAN/conffiles"
cp "$packaging/conf.yaml" "$work/old/opt/lumo_agent/config/conf.yaml"
ln -s /opt/lumo_agent/config/conf.yaml "$work/old/etc/lumo_agent.conf"
dpkg-deb --root-owner-group -Zgzip -z1 -b "$work/old" "$work/debs/old.deb" >/dev/null

# lintian runs beside the dpkg scenarios.
lintian --no-tag-display-limit "$deb" >"$work/lintian.out" 2>&1 &
lintian_pid=$!
trap 'kill "$lintian_pid" 2>/dev/null' EXIT

# ---- the chroot: this machine's root under a copy-on-write layer.
mkdir -p "$work/layer"
mount -t tmpfs -o size=2g lumo-pkg "$work/layer"
mkdir -p "$work/layer/upper" "$work/layer/work" "$work/layer/root"
if ! mount -t overlay lumo-pkg -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" \
  "$work/layer/root"; then
  echo "SKIP: no overlay file system over / here"
  exit 77
fi
root=$work/layer/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
for d in /run /tmp /opt /var/log; do
  mount -t tmpfs lumo-pkg "$root$d"
done
# Starting services is allowed here (container images often forbid it), and the manual page
# index is not rebuilt on every dpkg run.
rm -f "$root/usr/sbin/policy-rc.d" "$root/var/lib/man-db/auto-update"
mkdir -p "$root/stub" "$root/tmp/debs"
cp "$work/debs"/*.deb "$root/tmp/debs/"

# systemctl stand-in: unit-file operations (preset, enable, disable, is-enabled) go to the
# real systemctl, which works on the files when no systemd runs here; the service manager's
# operations are recorded in /stub/calls, and is-active answers from what was recorded.
cat >"$root/stub/systemctl" <<'EOF'
#!/bin/bash
args=" $* "
case "$args" in
  *" is-enabled "* | *" preset "* | *" enable "* | *" disable "* | *" --root="*)
    SYSTEMD_OFFLINE=1 exec /usr/bin/systemctl "$@" ;;
  *" is-active "*)
    [[ -e /stub/active ]]; exit ;;
esac
echo "systemctl $*" | sed 's/--system //; s/--quiet //' >>/stub/calls
case "$args" in
  *" start "* | *" restart "*) touch /stub/active ;;
  *" stop "*) rm -f /stub/active ;;
esac
exit 0
EOF
chmod 755 "$root/stub/systemctl"

in_root() {
  chroot "$root" env -i PATH=/stub:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}
dpkg_do() {
  : >"$root/stub/calls"
  if ! in_root dpkg --force-confdef --force-confold "$@" >"$work/dpkg.out" 2>&1; then
    cat "$work/dpkg.out"
    fail "dpkg $*"
  fi
}
# The recorded calls joined by ";", a run of daemon-reloads as one (postrm and the helpers
# each reload).
calls() { uniq "$root/stub/calls" | tr '\n' ';'; }
wants=/etc/systemd/system/multi-user.target.wants/lumo_agent.service
enabled() { [[ -L "$root$wants" ]]; }
disabled() { [[ ! -e "$root$wants" && ! -L "$root$wants" ]]; }
is_link_to() { [[ -L "$root$1" && "$(readlink "$root$1")" == "$2" ]]; }
regular() { [[ -f "$root$1" && ! -L "$root$1" ]]; }
absent() { [[ ! -e "$root$1" && ! -L "$root$1" ]]; }
has_line() { grep -qxF "$2" "$root$1"; }
calls_are() {
  local got
  got=$(calls)
  [[ "$got" == "$1" ]] || {
    echo "      calls: '$got', want '$1'"
    return 1
  }
}

# ---- 1. An image being built: no systemd runs.
dpkg_do -i /tmp/debs/$(basename "$deb")
check "image: enabled without a running systemd" enabled
check "image: nothing started (no service manager calls)" calls_are ""
check "image: /etc/lumo_agent.conf is a regular configuration file" regular /etc/lumo_agent.conf
check "image: dpkg knows it as a conffile" \
  bash -c "chroot '$root' dpkg-query -W -f='\${Conffiles}' lumo-agent | grep -q ' /etc/lumo_agent.conf '"
check "image: /opt/lumo_agent/config/conf.yaml links to it" \
  is_link_to /opt/lumo_agent/config/conf.yaml /etc/lumo_agent.conf
check "image: /opt/lumo_agent/bin/lumo links to /usr/sbin/lumo" is_link_to /opt/lumo_agent/bin/lumo /usr/sbin/lumo
for p in lumo lumo_check lumo_decode; do
  out=$(in_root bash -c "command -v $p; $p -version" | tr '\n' ' ')
  check "image: on PATH, -version: $out" [ "${out#* }" == "$p ${version%-*} " ]
done
check "image: manual pages lumo(8) lumo_check(8) lumo_decode(1)" bash -c \
  "[[ -f '$root/usr/share/man/man8/lumo.8.gz' && -f '$root/usr/share/man/man8/lumo_check.8.gz' && -f '$root/usr/share/man/man1/lumo_decode.1.gz' ]]"
check "image: the monitoring kit's rules pass their tests where installed" in_root bash -c \
  "cd /usr/share/lumo-agent/monitoring && promtool test rules lumo-rules_test.yml >/dev/null && jq -e '.panels | length > 0' lumo-dashboard.json >/dev/null"
out=$(in_root systemd-analyze verify /usr/lib/systemd/system/lumo_agent.service 2>&1)
check "systemd-analyze verify: clean${out:+ ($out)}" [ -z "$out" ]
score=$(in_root systemd-analyze security --offline=true /usr/lib/systemd/system/lumo_agent.service 2>&1 |
  sed -n 's/.*Overall exposure level for lumo_agent.service: \([0-9.]*\).*/\1/p')
echo "info: systemd-analyze security --offline=true: exposure ${score:-?}"
check "systemd-analyze security: exposure below 5" awk -v s="${score:-99}" 'BEGIN { exit !(s < 5) }'
dpkg_do --purge lumo-agent

# ---- 2. With a running systemd.
mkdir -p "$root/run/systemd/system"
dpkg_do -i /tmp/debs/$(basename "$deb")
check "install: enabled" enabled
check "install: daemon-reload and start" calls_are "systemctl daemon-reload;systemctl start lumo_agent.service;"

# The agent at work, and an administrator who edits the configuration file in place and
# with a tool that replaces it.
mkdir -p "$root/usr/local/kelp/var" "$root/opt/lumo_agent/export"
echo "[STATS]" >"$root/opt/lumo_agent/result"
echo "[STATS]" >"$root/opt/lumo_agent/result.old"
head -c 4096 /dev/zero >"$root/opt/lumo_agent/export/exceed_ring.log"
echo "started" >"$root/opt/lumo_agent/log/lumo_agent.log"
echo "10.0.0.1 1 serial" >"$root/usr/local/kelp/var/machine.ip"
echo "# kept across upgrades" >>"$root/etc/lumo_agent.conf"
in_root sed -i 's/^  interval_min: 1$/  interval_min: 2/' /etc/lumo_agent.conf

dpkg_do -i /tmp/debs/next.deb
check "upgrade: daemon-reload and restart" calls_are "systemctl daemon-reload;systemctl restart lumo_agent.service;"
check "upgrade: still enabled" enabled
check "upgrade: edits kept (appended line)" has_line /etc/lumo_agent.conf "# kept across upgrades"
check "upgrade: edits kept (sed -i)" has_line /etc/lumo_agent.conf "  interval_min: 2"
check "upgrade: still a regular file" regular /etc/lumo_agent.conf
check "upgrade: the new revision's file beside it (.dpkg-dist)" \
  has_line /etc/lumo_agent.conf.dpkg-dist "# a comment the next revision adds"

# The administrator disables the service; an upgrade keeps it so.
in_root systemctl disable lumo_agent.service >/dev/null 2>&1
check "disable: link gone" disabled
dpkg_do -i /tmp/debs/next.deb
check "reinstall after disable: still disabled" disabled
check "reinstall after disable: restart of the running service" \
  calls_are "systemctl daemon-reload;systemctl restart lumo_agent.service;"
in_root systemctl enable lumo_agent.service >/dev/null 2>&1

dpkg_do -r lumo-agent
check "remove: stop, daemon-reload" calls_are "systemctl stop lumo_agent.service;systemctl daemon-reload;"
check "remove: programs gone" absent /usr/sbin/lumo
check "remove: configuration file stays" regular /etc/lumo_agent.conf
check "remove: results stay" regular /opt/lumo_agent/result

dpkg_do --purge lumo-agent
check "purge: daemon-reload only" calls_are "systemctl daemon-reload;"
for f in /opt/lumo_agent /etc/lumo_agent.conf /usr/local/kelp/var/machine.ip "$wants" \
  /etc/systemd/system/lumo_agent.service /var/lib/systemd/deb-systemd-helper-enabled/lumo_agent.service.dsh-also; do
  check "purge: $f gone" absent "$f"
done
check "purge: the host agent's directory stays" test -d "$root/usr/local/kelp/var"

# ---- 3. From the layout before 3.0.1-1, with an edited configuration.
dpkg_do -i /tmp/debs/old.deb
echo "# edited under /opt" >>"$root/opt/lumo_agent/config/conf.yaml"
dpkg_do -i /tmp/debs/$(basename "$deb")
check "migration: /etc/lumo_agent.conf is a regular file" regular /etc/lumo_agent.conf
check "migration: the edit moved along" has_line /etc/lumo_agent.conf "# edited under /opt"
check "migration: /opt/lumo_agent/config/conf.yaml links to it" \
  is_link_to /opt/lumo_agent/config/conf.yaml /etc/lumo_agent.conf
check "migration: restart" calls_are "systemctl daemon-reload;systemctl restart lumo_agent.service;"
dpkg_do --purge lumo-agent

# ---- lintian
wait "$lintian_pid"
lintian_pid=""
grep -E '^[EWI]: ' "$work/lintian.out" | sed 's/^/lintian: /'
if grep -q '^E: ' "$work/lintian.out"; then
  fail "lintian reports errors"
else
  pass "lintian: no errors ($(grep -c '^W: ' "$work/lintian.out") warnings)"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
exit 0
