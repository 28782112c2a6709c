# shellcheck shell=bash disable=SC2034
# Set-up shared by the end-to-end test and the demo (sourced, not run).
#
# The real programs run with their real paths inside a private mount namespace: tmpfs covers
# the fixed directories, the kernel-module stand-in (modsim) is mounted at
# /sys/kernel/debug/lumo, the host-agent stand-in (kelpsim) owns the shared region in a private
# /dev/shm, and stub lumoctl/sysctl/lsmod/systemctl come first on PATH. Everything goes away
# with the namespace; the only change made outside it is creating missing mount points, which
# e2e_host_cleanup removes again.
#
# Usage, from a script that re-runs itself inside the namespace:
#   e2e_can_run || exit 77                       # outside: root, /dev/fuse, unshare
#   e2e_host_prepare; trap e2e_host_cleanup EXIT  # outside
#   unshare -m --propagation private "$0" ...     # then, inside:
#   e2e_ns_setup "$work"; e2e_start_kelpsim; e2e_start_modsim ...; e2e_start_agent conf.yaml
#   ...; e2e_stop_all
# Programs are found through LUMO_BIN_LUMO, LUMO_BIN_CHECK, LUMO_BIN_DECODE, LUMO_BIN_MODSIM
# and LUMO_BIN_KELPSIM.

E2E_MOUNTS=(/sys/kernel/debug /opt/lumo_agent /usr/local/kelp /var/lib/kelp /usr/local/quarry /dev/shm)
E2E_ROOT=/opt/lumo_agent
E2E_WATCH=/sys/kernel/debug/lumo
E2E_RESULT=/opt/lumo_agent/result
E2E_RING=/opt/lumo_agent/export/exceed_ring.log
E2E_CREATED_FILE=""

e2e_log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# Prints why the set-up cannot run here and fails, or succeeds silently.
e2e_can_run() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "needs root (mount namespaces, tmpfs and FUSE mounts)" >&2
    return 1
  fi
  if [[ ! -c /dev/fuse ]]; then
    echo "needs /dev/fuse" >&2
    return 1
  fi
  if ! command -v unshare >/dev/null; then
    echo "needs unshare (util-linux)" >&2
    return 1
  fi
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "cannot create a mount namespace here" >&2
    return 1
  fi
  local bin
  for bin in "$LUMO_BIN_LUMO" "$LUMO_BIN_CHECK" "$LUMO_BIN_DECODE" "$LUMO_BIN_MODSIM" "$LUMO_BIN_KELPSIM"; do
    if [[ -z "$bin" || ! -x "$bin" ]]; then
      echo "program not built: ${bin:-(unset)}" >&2
      return 1
    fi
  done
}

# Outside the namespace: makes the mount points that do not exist yet and remembers them in
# $1 (a file) so that e2e_host_cleanup removes exactly those.
#
# Removing a directory on the host detaches whatever is mounted on it in every other mount
# namespace, so one run's cleanup would pull the tmpfs mounts from under another run (a
# measurement beside a test, two developers' runs). Every run therefore holds a shared lock
# on E2E_LOCK while it lives, and only a run that can take it exclusively (the last one out)
# removes directories; the others hand their lists over in E2E_PENDING.
E2E_LOCK=${E2E_LOCK:-/run/lumo-e2e.lock}
E2E_PENDING=${E2E_PENDING:-/run/lumo-e2e.created}
E2E_LOCK_FD=""
e2e_host_prepare() {
  E2E_CREATED_FILE=$1
  : >"$E2E_CREATED_FILE"
  exec {E2E_LOCK_FD}>>"$E2E_LOCK"
  flock -s "$E2E_LOCK_FD"
  local d missing
  for d in "${E2E_MOUNTS[@]}" /usr/lib/systemd/system /sys/fs/cgroup; do
    missing=$d
    # Remember the topmost directory that mkdir -p creates.
    while [[ ! -e "$(dirname "$missing")" ]]; do
      missing=$(dirname "$missing")
    done
    if [[ ! -e "$d" ]]; then
      mkdir -p "$d"
      echo "$missing" >>"$E2E_CREATED_FILE"
    fi
  done
}

e2e_host_cleanup() {
  [[ -n "$E2E_CREATED_FILE" && -f "$E2E_CREATED_FILE" ]] || return 0
  if [[ -n "$E2E_LOCK_FD" ]] && ! flock -x -n "$E2E_LOCK_FD"; then
    # Another run still uses the mount points: leave them to the last one.
    cat "$E2E_CREATED_FILE" >>"$E2E_PENDING"
    rm -f "$E2E_CREATED_FILE"
    exec {E2E_LOCK_FD}>&-
    E2E_LOCK_FD=""
    return 0
  fi
  local d
  # Deepest first; rmdir only removes what is still empty.
  cat "$E2E_CREATED_FILE" "$E2E_PENDING" 2>/dev/null | sort -ru | while read -r d; do
    [[ -n "$d" ]] && find "$d" -depth -type d -empty -delete 2>/dev/null
  done
  rm -f "$E2E_CREATED_FILE" "$E2E_PENDING"
  if [[ -n "$E2E_LOCK_FD" ]]; then
    exec {E2E_LOCK_FD}>&-
    E2E_LOCK_FD=""
  fi
}

# Inside the namespace: tmpfs over the fixed directories, the install layout, stub commands.
# $1 is a work directory outside the tmpfs mounts (logs, stubs, outputs).
e2e_ns_setup() {
  E2E_WORK=$1
  mkdir -p "$E2E_WORK/stubs"
  local d
  for d in "${E2E_MOUNTS[@]}"; do
    mount -t tmpfs -o mode=0755,size=256m lumo-e2e "$d"
  done
  chmod 1777 /dev/shm
  mkdir -p "$E2E_WATCH" "$E2E_ROOT/bin" "$E2E_ROOT/config" "$E2E_ROOT/log" /usr/local/kelp/var \
    /usr/local/quarry/plugins
  cp "$LUMO_BIN_LUMO" "$LUMO_BIN_CHECK" "$LUMO_BIN_DECODE" "$E2E_ROOT/bin/"
  E2E_PIDS=()
  e2e_write_stubs "$E2E_WORK/stubs"
  export PATH="$E2E_WORK/stubs:$PATH"
}

e2e_write_stubs() {
  local dir=$1
  echo 0 >"$E2E_WORK/monitor_mode"
  cat >"$dir/systemctl" <<EOF
#!/bin/bash
# systemd stand-in: the agent of this test counts as the running lumo_agent unit.
case "\$1" in
  status)
    echo "* lumo_agent.service - lumo in-host TCP latency agent"
    echo "     Active: active (running) since \$(cat "$E2E_WORK/agent.started" 2>/dev/null)"
    ;;
  show)
    echo "ActiveEnterTimestamp=\$(cat "$E2E_WORK/agent.started" 2>/dev/null)"
    ;;
esac
exit 0
EOF
  cat >"$dir/sysctl" <<EOF
#!/bin/bash
# sysctl stand-in for the kernel module's keys.
[[ "\$1" == "-n" ]] && shift
case "\$1" in
  net.lumo.enable_lumo) echo 2 ;;
  net.lumo.monitor_mode) cat "$E2E_WORK/monitor_mode" ;;
  net.lumo.atomic_wrt) echo 2 ;;
  *) echo "sysctl: cannot stat /proc/sys/\${1//.//}: No such file or directory" >&2; exit 255 ;;
esac
EOF
  cat >"$dir/lsmod" <<'EOF'
#!/bin/bash
printf 'Module                  Size  Used by\nlumo                  524288  0\n'
EOF
  cat >"$dir/lumoctl" <<'EOF'
#!/bin/bash
# Control-tool stand-in: a module without capture rules.
if [[ "$1" == "list" ]]; then
  echo "idx dir family src_ip dst_ip src_ports dst_ports"
  exit 0
fi
echo "usage: lumoctl list" >&2
exit 1
EOF
  chmod 755 "$dir"/*
}

# Starts a program in the background with its output in $E2E_WORK/<name>.out/.err and
# remembers its pid; sets E2E_LAST_PID.
e2e_spawn() {
  local name=$1
  shift
  "$@" >"$E2E_WORK/$name.out" 2>"$E2E_WORK/$name.err" &
  E2E_LAST_PID=$!
  E2E_PIDS+=("$E2E_LAST_PID")
}

# Waits up to $1 seconds for the command in the other arguments to succeed.
e2e_wait_for() {
  local timeout=$1
  shift
  local end=$((SECONDS + timeout))
  until "$@" 2>/dev/null; do
    if ((SECONDS >= end)); then
      return 1
    fi
    sleep 0.2
  done
}

# kelpsim owning the region (its groups go to $E2E_WORK/kelpsim.out, appended when it is
# started again).
e2e_run_kelpsim() {
  "$LUMO_BIN_KELPSIM" -interval_ms 200 -replace >>"$E2E_WORK/kelpsim.out" 2>"$E2E_WORK/kelpsim.err" &
  E2E_KELPSIM_PID=$!
  E2E_PIDS+=("$E2E_KELPSIM_PID")
  e2e_wait_for 10 grep -q "ready" "$E2E_WORK/kelpsim.err" || {
    e2e_log "kelpsim did not start: $(cat "$E2E_WORK/kelpsim.err")"
    return 1
  }
  echo "$E2E_KELPSIM_PID" >/var/lib/kelp/kelp.lock
}

# kelpsim, and the host agent's lock and companion pid files that the agent checks look for.
e2e_start_kelpsim() {
  e2e_run_kelpsim || return 1
  # Processes named like the host agent's companions, for the kelp check.
  (exec -a quarry-service sleep 100000) &
  E2E_PIDS+=("$!")
  echo "$!" >/usr/local/quarry/quarry-service.pid
  (exec -a marl-taskchannel sleep 100000) &
  E2E_PIDS+=("$!")
  echo "$!" >/usr/local/quarry/plugins/marl-taskchannel.pid
}

# modsim mounted at the watch directory; extra modsim flags in the arguments.
e2e_start_modsim() {
  e2e_spawn modsim "$LUMO_BIN_MODSIM" "$@" "$E2E_WATCH"
  E2E_MODSIM_PID=$E2E_LAST_PID
  e2e_wait_for 10 test -e "$E2E_WATCH/status" || {
    e2e_log "modsim did not mount: $(cat "$E2E_WORK/modsim.err")"
    return 1
  }
}

# A TCP port nothing uses now (chosen at random above 20000), so runs beside other tests and
# services do not collide.
e2e_free_port() {
  local p _
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if ! grep -q "$(printf ':%04X ' "$p")" /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# A Prometheus server on the loopback address scraping 127.0.0.1:<port> every second for each
# port in $1 (a comma-separated list); sets E2E_PROM_URL. $2 names it (default "prometheus": its
# configuration $E2E_WORK/<name>.yml, storage $E2E_WORK/<name>, output <name>.out/.err); further
# arguments are extra flags (such as --enable-feature=native-histograms).
e2e_start_prometheus() {
  local targets=$1 name=${2:-prometheus} port
  shift $(($# < 2 ? $# : 2))
  command -v prometheus >/dev/null || {
    e2e_log "prometheus not installed (Debian package prometheus)"
    return 1
  }
  port=$(e2e_free_port) || return 1
  cat >"$E2E_WORK/$name.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: lumo
    static_configs:
      - targets: [$(sed -E "s/([0-9]+)/'127.0.0.1:\1'/g; s/,/, /g" <<<"$targets")]
EOF
  e2e_spawn "$name" prometheus --config.file="$E2E_WORK/$name.yml" \
    --storage.tsdb.path="$E2E_WORK/$name" --storage.tsdb.retention.time=1h \
    --web.listen-address="127.0.0.1:$port" "$@"
  E2E_PROM_URL="http://127.0.0.1:$port"
  e2e_wait_for 30 curl -sf "$E2E_PROM_URL/-/ready" -o /dev/null || {
    e2e_log "prometheus $name did not start: $(tail -n 5 "$E2E_WORK/$name.err")"
    return 1
  }
}

# The value of the one series an instant query ($1) returns from Prometheus; empty when none.
e2e_prom_query() {
  curl -sfG "$E2E_PROM_URL/api/v1/query" --data-urlencode "query=$1" |
    sed -nE 's/.*"value":\[[0-9.e+]+,"([^"]*)"\].*/\1/p'
}

# Seconds until the next minute boundary of the wall clock.
e2e_to_boundary() { echo $((60 - $(date +%s) % 60)); }

# The agent from the install layout, as the unit starts it: working directory bin, the
# configuration $1 installed as ../config/conf.yaml, no -conf flag.
e2e_start_agent() {
  cp "$1" "$E2E_ROOT/config/conf.yaml"
  date '+%a %Y-%m-%d %H:%M:%S %Z' >"$E2E_WORK/agent.started"
  (cd "$E2E_ROOT/bin" && exec ./lumo) >"$E2E_WORK/agent.out" 2>"$E2E_WORK/agent.err" &
  E2E_AGENT_PID=$!
  E2E_PIDS+=("$E2E_AGENT_PID")
}

# Sends SIGTERM to the agent and waits up to $1 seconds; sets E2E_AGENT_RC (or "timeout")
# and E2E_AGENT_STOP_MS.
e2e_stop_agent() {
  local limit=$1 start end
  start=$(date +%s%N)
  kill -TERM "$E2E_AGENT_PID" 2>/dev/null
  local deadline=$((SECONDS + limit + 1))
  while kill -0 "$E2E_AGENT_PID" 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      E2E_AGENT_RC=timeout
      kill -KILL "$E2E_AGENT_PID" 2>/dev/null
      wait "$E2E_AGENT_PID" 2>/dev/null
      return 1
    fi
    sleep 0.05
  done
  end=$(date +%s%N)
  wait "$E2E_AGENT_PID"
  E2E_AGENT_RC=$?
  E2E_AGENT_STOP_MS=$(((end - start) / 1000000))
}

# modsim's totals block (printed on SIGUSR1) into $1.
e2e_modsim_totals() {
  local before
  before=$(grep -c "modsim totals end" "$E2E_WORK/modsim.out")
  kill -USR1 "$E2E_MODSIM_PID"
  e2e_wait_for 5 bash -c "[[ \$(grep -c 'modsim totals end' '$E2E_WORK/modsim.out') -gt $before ]]" || return 1
  awk '/modsim totals begin/{buf=""} {buf=buf $0 "\n"} END{printf "%s", buf}' "$E2E_WORK/modsim.out" |
    sed -n '/modsim totals begin/,/modsim totals end/p' >"$1"
}

# Ends every process started here, newest first, each by its own pid.
e2e_stop_all() {
  local i pid
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${E2E_PIDS[i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
    fi
  done
  for pid in "${E2E_PIDS[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  E2E_PIDS=()
  # modsim unmounts on SIGTERM; a lazy unmount covers a modsim that had to be killed.
  if mountpoint -q "$E2E_WATCH" 2>/dev/null; then
    fusermount3 -u -z "$E2E_WATCH" 2>/dev/null || umount -l "$E2E_WATCH" 2>/dev/null
  fi
}

# Runs lumo_check with the arguments in a nested namespace in which the shipped unit file
# and a cgroup matching resource_limit ($1 CPU percent, $2 memory bytes) are in place, and no
# override or drop-in of the machine's in /etc or /run changes the unit.
e2e_check_with_unit() {
  local cpu=$1 mem=$2 unit=$3
  shift 3
  unshare -m --propagation private bash -c '
    set -e
    mount -t tmpfs lumo-e2e /usr/lib/systemd/system
    for d in /etc/systemd/system /run/systemd/system; do
      if [[ -d $d ]]; then mount -t tmpfs lumo-e2e "$d"; fi
    done
    cp "$1" /usr/lib/systemd/system/lumo_agent.service
    mount -t tmpfs lumo-e2e /sys/fs/cgroup
    d=/sys/fs/cgroup/system.slice/lumo_agent.service
    mkdir -p "$d"
    echo "$(($2 * 1000)) 100000" >"$d/cpu.max"
    echo "$3" >"$d/memory.max"
    shift 3
    exec "$@"' _ "$unit" "$cpu" "$mem" "$E2E_ROOT/bin/lumo_check" "$@"
}

# ---- shared by the e2e test scripts ----

# Takes the programs from the script's arguments "<lumo> <lumo_check> <lumo_decode> <modsim>
# <kelpsim>" and exports them; $1 names the further arguments the script wants after them
# (empty: none). A wrong count prints the usage and exits 2.
e2e_take_programs() {
  local extra=$1 more
  shift
  more=$(tr -cd '<' <<<"$extra" | wc -c) # one <name> per extra argument; a name may hold spaces
  if [[ $# -ne $((5 + more)) ]]; then
    echo "usage: $0 <lumo> <lumo_check> <lumo_decode> <modsim> <kelpsim>${extra:+ $extra}" >&2
    exit 2
  fi
  export LUMO_BIN_LUMO=$1 LUMO_BIN_CHECK=$2 LUMO_BIN_DECODE=$3 LUMO_BIN_MODSIM=$4 LUMO_BIN_KELPSIM=$5
}

# Outside the namespace: skips (77) where the test cannot run, else re-runs the calling script
# with its arguments inside a private mount namespace and exits with its status. Inside the
# namespace it returns at once.
e2e_enter_namespace() {
  [[ "${LUMO_E2E_INNER:-}" == 1 ]] && return 0
  local why work rc
  if ! why=$(e2e_can_run 2>&1); then
    echo "SKIP: $why"
    exit 77
  fi
  work=$(mktemp -d /tmp/lumo-e2e.XXXXXX)
  e2e_host_prepare "$work.created"
  LUMO_E2E_INNER=1 LUMO_E2E_WORK=$work unshare -m --propagation private bash "$0" "$@"
  rc=$?
  e2e_host_cleanup
  if [[ $rc -ne 0 && -n "${LUMO_E2E_KEEP:-}" ]]; then
    echo "work directory kept: $work"
  else
    rm -rf "$work"
  fi
  exit $rc
}

# Inside the namespace: sets up the stand-ins in $LUMO_E2E_WORK (as $work) and, on exit, stops
# every program and shows the logs and the last $1 lines of the result file when a check failed.
e2e_test_begin() {
  work=$LUMO_E2E_WORK
  failures=0
  E2E_RESULT_TAIL=$1
  trap e2e_test_finish EXIT
  e2e_ns_setup "$work" || exit 1
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok:   $*"; }

e2e_test_finish() {
  e2e_stop_all
  if ((failures > 0)); then
    local f
    for f in "$work"/{agent.out,agent.err,modsim.err,kelpsim.err} "$E2E_ROOT/log/lumo_agent.log"; do
      echo "---- $(basename "$f") (last 40 lines)"
      tail -n 40 "$f" 2>/dev/null
    done
    echo "---- result"
    tail -n "$E2E_RESULT_TAIL" "$E2E_RESULT" 2>/dev/null
  fi
}

# ---- the eBPF record source ----

# Prints why the eBPF source cannot run here and fails, or succeeds silently: root, kernel
# BTF, a kernel with the BPF TX timestamping callbacks (6.15), an agent built with the source,
# and ip, nsenter and bpftool for the traffic and the checks.
e2e_ebpf_unsupported() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "needs root (loads eBPF programs)"
    return 0
  fi
  if [[ ! -r /sys/kernel/btf/vmlinux ]]; then
    echo "no kernel BTF at /sys/kernel/btf/vmlinux"
    return 0
  fi
  if grep -q "not built into this agent" "$LUMO_BIN_LUMO" 2>/dev/null; then
    echo "the agent was built without the eBPF source (no clang, bpftool, libbpf or BTF at build time)"
    return 0
  fi
  local tool
  for tool in ip nsenter bpftool; do
    if ! command -v "$tool" >/dev/null; then
      echo "needs $tool"
      return 0
    fi
  done
  return 1
}

# Two private network namespaces, each held by a sleeping process (so nothing named is left
# on the host), joined by a veth pair made inside the first: $1 gets 10.213.7.1, $2 ...2.
# Sets E2E_NS_A and E2E_NS_B to the holders' pids (run a command in one with
# "nsenter -t $E2E_NS_A -n ...").
E2E_NS_A_IP=10.213.7.1
E2E_NS_B_IP=10.213.7.2
e2e_start_netns_pair() {
  unshare -n sleep 100000 &
  E2E_NS_A=$!
  E2E_PIDS+=("$E2E_NS_A")
  unshare -n sleep 100000 &
  E2E_NS_B=$!
  E2E_PIDS+=("$E2E_NS_B")
  local own pid
  own=$(readlink /proc/self/ns/net)
  for pid in "$E2E_NS_A" "$E2E_NS_B"; do
    # unshare has switched namespaces once the holder's differs from ours.
    e2e_wait_for 5 bash -c "[[ \$(readlink /proc/$pid/ns/net) != '$own' ]]" || return 1
  done
  nsenter -t "$E2E_NS_A" -n ip link add lumo-a type veth peer name lumo-b netns "/proc/$E2E_NS_B/ns/net" &&
    nsenter -t "$E2E_NS_A" -n sh -c "ip addr add $E2E_NS_A_IP/24 dev lumo-a && ip link set lumo-a up && ip link set lo up" &&
    nsenter -t "$E2E_NS_B" -n sh -c "ip addr add $E2E_NS_B_IP/24 dev lumo-b && ip link set lumo-b up && ip link set lo up"
}

# The kinds of connection whose sockets are IPv6, beside plain IPv4 between the pair's first
# addresses: a dual-stack server (bound to [::], IPV6_V6ONLY off) reached from an IPv4 client;
# an IPv6 client connecting to an IPv4-mapped address (::ffff:<server>); plain IPv6. Each side
# of each has an address of its own, so granularity pod tells them apart: the first two must
# appear under their IPv4 addresses, the last under its IPv6 ones.
E2E_KINDS=(dual mapped ipv6)
declare -A E2E_KIND_CLIENT=([dual]=10.213.7.11 [mapped]=10.213.7.13 [ipv6]=fd00:200::5)
declare -A E2E_KIND_SERVER=([dual]=10.213.7.12 [mapped]=10.213.7.14 [ipv6]=fd00:200::2)
declare -A E2E_KIND_PORT=([dual]=5203 [mapped]=5204 [ipv6]=5205)

# The kinds' addresses on the pair's veth ends (after e2e_start_netns_pair).
e2e_add_kind_addresses() {
  local k a=() b=()
  for k in "${E2E_KINDS[@]}"; do
    if [[ $k == ipv6 ]]; then
      a+=("ip -6 addr add ${E2E_KIND_CLIENT[$k]}/64 dev lumo-a nodad")
      b+=("ip -6 addr add ${E2E_KIND_SERVER[$k]}/64 dev lumo-b nodad")
    else
      a+=("ip addr add ${E2E_KIND_CLIENT[$k]}/24 dev lumo-a")
      b+=("ip addr add ${E2E_KIND_SERVER[$k]}/24 dev lumo-b")
    fi
  done
  nsenter -t "$E2E_NS_A" -n sh -c "$(IFS=';' && echo "${a[*]}")" &&
    nsenter -t "$E2E_NS_B" -n sh -c "$(IFS=';' && echo "${b[*]}")"
}

# e2e_kind_exchanges <rrgen> <tag> <n> <size> <delay_ms>: per kind, one connection from the first
# namespace exchanging n requests of size bytes with a server in the second that waits delay_ms
# before each read; the kinds one after the other. Outputs in $E2E_WORK/{server,client}.<kind>.<tag>.out.
e2e_kind_exchanges() {
  local rrgen=$1 tag=$2 n=$3 size=$4 delay=$5 k c s p listen connect bind
  for k in "${E2E_KINDS[@]}"; do
    c=${E2E_KIND_CLIENT[$k]} s=${E2E_KIND_SERVER[$k]} p=${E2E_KIND_PORT[$k]}
    case $k in
    dual) listen="[::]:$p" connect="$s:$p" bind=$c ;;
    mapped) listen="$s:$p" connect="[::ffff:$s]:$p" bind="[::ffff:$c]" ;;
    ipv6) listen="[$s]:$p" connect="[$s]:$p" bind="[$c]" ;;
    esac
    e2e_spawn "server.$k.$tag" nsenter -t "$E2E_NS_B" -n "$rrgen" server -listen "$listen" -size "$size" \
      -delay_ms "$delay" -count "$n"
    if ! e2e_wait_for 10 grep -q listening "$E2E_WORK/server.$k.$tag.out"; then
      fail "$tag: $k: rrgen server did not start: $(cat "$E2E_WORK/server.$k.$tag.err")"
      continue
    fi
    nsenter -t "$E2E_NS_A" -n "$rrgen" client -bind "$bind" -connect "$connect" -size "$size" -count "$n" \
      >"$E2E_WORK/client.$k.$tag.out" 2>&1 || fail "$tag: $k: rrgen client: $(cat "$E2E_WORK/client.$k.$tag.out")"
  done
}

# e2e_tap_start <tap> <tag> <send path> and e2e_tap_stop <tag>: the probes' own reader
# (lumo_ebpf_tap) loaded beside the agent, counting the records of the kinds' addresses until
# stopped; its table ends in $E2E_WORK/tap.<tag>.out.
e2e_tap_start() {
  local tap=$1 tag=$2 path=$3 k args=()
  for k in "${E2E_KINDS[@]}"; do
    args+=(-addr "${E2E_KIND_CLIENT[$k]}" -addr "${E2E_KIND_SERVER[$k]}")
  done
  rm -f "$E2E_WORK/tap.$tag.stop"
  e2e_spawn "tap.$tag" "$tap" -send_path "$path" -stop_file "$E2E_WORK/tap.$tag.stop" "${args[@]}"
  E2E_TAP_PID=$E2E_LAST_PID
  e2e_wait_for 60 grep -q "ebpf stages:" "$E2E_WORK/tap.$tag.out" ||
    fail "$tag: the probes' reader did not attach: $(cat "$E2E_WORK/tap.$tag.err")"
}
e2e_tap_stop() {
  touch "$E2E_WORK/tap.$1.stop"
  wait "$E2E_TAP_PID" || fail "$1: the probes' reader exited with status $?: $(tail -n 3 "$E2E_WORK/tap.$1.err")"
}

# The field $3 (count or avg, in µs) of interval $2 for sender address $1 in the reader's table $4.
e2e_tap_value() {
  awk -v a="$1" -v i="$2" -v f="$3" '$1 == a && $2 == i { print (f == "count" ? $3 : $4) }' "$4"
}

# e2e_check_kinds <tag> <n> <delay_ms> <table> <kind>...: each kind's sides hold n samples of
# send2qdisc, send2drv, send2ack and drv2recv, and the client's data (the delayed reads) show
# the wait in drv2recv; in the agent's result file when <table> is empty, else in that table of
# the probes' reader.
e2e_check_kinds() {
  local tag=$1 n=$2 delay=$3 table=$4 k ip interval cnt v
  shift 4
  for k in "$@"; do
    if [[ -z $table ]]; then
      e2e_check_ebpf_block "${E2E_KIND_CLIENT[$k]}" "$n" "${E2E_KIND_SERVER[$k]}" "$n"
      e2e_check_ebpf_wait "${E2E_KIND_CLIENT[$k]}" "${E2E_KIND_SERVER[$k]}" "$delay"
      continue
    fi
    for ip in "${E2E_KIND_CLIENT[$k]}" "${E2E_KIND_SERVER[$k]}"; do
      for interval in send2qdisc send2drv send2ack drv2recv; do
        cnt=$(e2e_tap_value "$ip" "$interval" count "$table")
        [[ "$cnt" == "$n" ]] && pass "$tag: $k: $ip $interval cnt=$cnt (probes' reader)" ||
          fail "$tag: $k: $ip $interval cnt=${cnt:-none}, want $n (probes' reader)"
      done
    done
    v=$(e2e_tap_value "${E2E_KIND_CLIENT[$k]}" drv2recv avg "$table")
    awk -v v="$v" -v d="$delay" 'BEGIN { exit !(v >= d * 1000 * 0.8 && v < d * 1000 * 1.5) }' &&
      pass "$tag: $k: delayed reads: drv2recv avg ${v}us (probes' reader)" ||
      fail "$tag: $k: delayed reads: drv2recv avg ${v:-none}us, want about $delay ms (probes' reader)"
  done
}

# The field $3 (cnt, avg, ...) of the metric line $1 for sender address $2 in the first block
# of the result file that has one.
e2e_result_value() {
  grep -m1 "^$1\[source_ip=$2\]:" "$E2E_RESULT" | sed -E "s/.* $3=([0-9.]+).*/\1/"
}

# Checks the round's block against pairs of "<sender address> <sends>" in the arguments: for
# each address, that many samples of every stage (send2qdisc, send2drv, send2ack on the
# sender's side, drv2recv for the reads of its data), and send2ack averaging at least send2drv.
e2e_check_ebpf_block() {
  local ip want m cnt drv ack
  while (($# >= 2)); do
    ip=$1 want=$2
    shift 2
    for m in Send2QdiscMetrics SendToDrvMetrics TcpToAckMetrics DrvToRecvMetrics; do
      cnt=$(e2e_result_value "$m" "$ip" cnt)
      [[ "$cnt" == "$want" ]] && pass "$ip $m cnt=$cnt" || fail "$ip $m cnt=${cnt:-none}, want $want"
    done
    drv=$(e2e_result_value SendToDrvMetrics "$ip" avg)
    ack=$(e2e_result_value TcpToAckMetrics "$ip" avg)
    awk -v a="$ack" -v d="$drv" 'BEGIN { exit !(a != "" && a >= d) }' &&
      pass "$ip send2ack avg $ack >= send2drv avg $drv" || fail "$ip send2ack avg ${ack:-none} < send2drv avg $drv"
  done
}

# lumo_check -scope module against the running agent: its report goes to $1 and is shown,
# and its status must be 0. $2 prefixes the check lines.
e2e_check_ebpf_module() {
  local rc
  "$E2E_ROOT/bin/lumo_check" -scope module -conf "$E2E_ROOT/config/conf.yaml" >"$1" 2>&1
  rc=$?
  cat "$1"
  [[ $rc -eq 0 ]] && pass "${2}lumo_check -scope module: status 0" || fail "${2}lumo_check -scope module: status $rc"
}

# SIGTERM: the agent exits 0 within $2 s and none of its programs (ids $3...) stays loaded.
# $1 prefixes the check lines.
e2e_stop_ebpf_agent() {
  local prefix=$1
  e2e_stop_agent "$2"
  shift 2
  [[ "$E2E_AGENT_RC" == 0 ]] && pass "${prefix}agent exit status 0 on SIGTERM" ||
    fail "${prefix}agent exit status $E2E_AGENT_RC"
  e2e_check_programs_gone "$prefix" "$@"
}

# None of the programs with ids $2... stays loaded, within 10 s of the agent's exit (the kernel
# frees them once their last holder is gone). $1 prefixes the check line.
e2e_check_programs_gone() {
  local prefix=$1 id left=()
  shift
  for _ in $(seq 40); do
    left=()
    for id in "$@"; do
      bpftool prog show id "$id" >/dev/null 2>&1 && left+=("$id")
    done
    ((${#left[@]} == 0)) && break
    sleep 0.25
  done
  [[ ${#left[@]} -eq 0 ]] && pass "${prefix}no program of the agent left loaded" ||
    fail "${prefix}programs left loaded: ${left[*]}"
}

# Checks that the reads of $1's data, each delayed by $3 ms, show the wait in drv2recv, and
# that the reads of $2's data (not delayed) do not.
e2e_check_ebpf_wait() {
  local delayed prompt
  delayed=$(e2e_result_value DrvToRecvMetrics "$1" avg)
  prompt=$(e2e_result_value DrvToRecvMetrics "$2" avg)
  awk -v v="$delayed" -v d="$3" 'BEGIN { exit !(v >= d * 1000 * 0.8 && v < d * 1000 * 1.5) }' &&
    pass "delayed reads: drv2recv avg ${delayed}us reflects the $3 ms wait" ||
    fail "delayed reads: drv2recv avg ${delayed:-none}us, want about $3 ms"
  awk -v v="$prompt" -v d="$3" 'BEGIN { exit !(v != "" && v < d * 1000 / 3) }' &&
    pass "prompt reads: drv2recv avg ${prompt}us" || fail "prompt reads: drv2recv avg ${prompt:-none}us, want well below the wait"
}
