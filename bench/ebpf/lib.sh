# shellcheck shell=bash
# Shared by the eBPF benchmarks (sourced): root and bpftool checks, a work directory, a private
# network namespace with loopback up ($ns), and the cleanup on exit (every pid in pids killed,
# kernel.bpf_stats_enabled put back as it was, the work directory removed); one loopback run
# (run), an agent's configuration (write_agent_conf) and the floor programs (build_floor).

# ebpf_bench_build [build dir]: sets lumo and rrgen from the build (default build/release of
# this checkout), and stops when either is not built.
ebpf_bench_build() {
  local src
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  local build=${1:-$src/build/release}
  lumo=$build/src/cmd/lumo/lumo
  rrgen=$build/tools/rrgen/rrgen
  for bin in "$lumo" "$rrgen"; do
    [[ -x "$bin" ]] || { echo "not built: $bin" >&2; exit 1; }
  done
}

# ebpf_bench_init <name>: sets work, stats_before, pids and ns.
ebpf_bench_init() {
  [[ $(id -u) -eq 0 ]] || { echo "needs root" >&2; exit 77; }
  command -v bpftool >/dev/null || { echo "needs bpftool" >&2; exit 77; }
  work=$(mktemp -d "/tmp/lumo-ebpf-$1.XXXXXX")
  stats_before=$(sysctl -n kernel.bpf_stats_enabled)
  pids=()
  trap ebpf_bench_cleanup EXIT
  unshare -n sleep 100000 &
  ns=$!
  pids+=("$ns")
  sleep 0.3
  nsenter -t "$ns" -n ip link set lo up
}

ebpf_bench_cleanup() {
  sysctl -q -w kernel.bpf_stats_enabled="$stats_before"
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}

# run [client flags]: one request/response run of $secs s over loopback in $ns with $rrgen,
# SIZE bytes each way (default 1); prints the exchange rate. With PIN set to a CPU number,
# client and server both run on that CPU. FAMILY=6 runs it over IPv6 loopback ([::1]).
port=7000
run() {
  port=$((port + 1))
  local on=() lo=127.0.0.1
  [[ -n ${PIN:-} ]] && on=(taskset -c "$PIN")
  [[ ${FAMILY:-4} == 6 ]] && lo="[::1]"
  "${on[@]}" nsenter -t "$ns" -n "$rrgen" server -listen "$lo:$port" -size "${SIZE:-1}" >"$work/server.out" 2>&1 &
  local server=$!
  for _ in $(seq 50); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  "${on[@]}" nsenter -t "$ns" -n "$rrgen" client -connect "$lo:$port" -size "${SIZE:-1}" -duration_s "${secs:?}" "$@" \
    >"$work/client.out" 2>&1
  wait "$server" 2>/dev/null
  sed -E 's/.*rate=([0-9.]+).*/\1/' "$work/client.out"
}

# build_floor: $work/floor.o (programs on the probes' tracepoints that do nothing, and one that
# only reads the clock), $work/floor_trace.o (the same on the hooks the trace send method adds)
# and $work/floor_attach, which holds them attached until its standard input closes
# (floor_hold, floor_release); sets floors to the objects of the floor under SEND_PATH. Fails
# without clang or libbpf-dev.
build_floor() {
  local here obj
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  for obj in floor floor_trace; do
    clang -O2 -g -target bpf -I"$here/../../src/internal/collector/ebpf/probes" \
      -I"/usr/include/$(gcc -dumpmachine)" -c "$here/$obj.bpf.c" -o "$work/$obj.o" || return 1
  done
  floors=("$work/floor.o")
  [[ ${SEND_PATH:-auto} == trace ]] && floors+=("$work/floor_trace.o")
  cc -O2 "$here/floor_attach.c" -o "$work/floor_attach" -lbpf
}

# write_agent_conf <dir> <send path>: <dir>/conf.yaml for an agent with collector.source: ebpf
# that logs to <dir>/agent.log and writes its results under <dir>/out.
write_agent_conf() {
  mkdir -p "$1/out"
  cat >"$1/conf.yaml" <<EOF
global:
  env: dev
  log:
    level: 1
    enable_file: true
    file_path: $1/agent.log
collector:
  interval_min: 1
  source: ebpf
  ebpf:
    send_path: $2
parser:
  level: all
  granularity: host
  output_dir: $1/out/
EOF
}

# floor_hold [-c cgroup] <object>...: attaches the objects' programs (floor_attach) until
# floor_release.
floor_hold() {
  rm -f "$work/floor.in"
  mkfifo "$work/floor.in"
  "$work/floor_attach" "$@" <"$work/floor.in" >"$work/floor.out" 2>&1 &
  floor_pid=$!
  pids+=("$floor_pid")
  exec 3>"$work/floor.in"
  for _ in $(seq 50); do grep -q attached "$work/floor.out" && break; sleep 0.1; done
}

floor_release() {
  exec 3>&-
  wait "$floor_pid" 2>/dev/null
}

# start_agent <lumo binary> <dir> <send path>: writes <dir>/conf.yaml (write_agent_conf), starts
# the agent and waits until its probes are attached; sets agent_pid (a child of this shell, so
# `wait` sees it exit). Fails, with the agent's output on stderr, when they never attach.
start_agent() {
  write_agent_conf "$2" "$3"
  rm -f "$2/agent.log"
  "$1" -conf "$2/conf.yaml" >"$2/agent.out" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 100); do grep -q "probes attached" "$2/agent.log" 2>/dev/null && return 0; sleep 0.1; done
  echo "agent $1 did not attach:" >&2
  cat "$2/agent.out" >&2
  return 1
}
