#!/usr/bin/env bash
# What the attached probes take from a loopback request/response rate, measured in turns.
#
#   rate.sh [build dir]        (default: build/release of this checkout; needs root)
#
# On a shared machine the exchange rate drifts by more than the probes cost from one minute to
# the next, so one detached run against one attached run (as measure.sh does) says little.
# Here every turn runs, back to back, SECONDS_PER_RUN s (default 5) each of:
#   detached    nothing of ours attached;
#   agent       the agent with collector.source: ebpf (SEND_PATH: auto, tstamp or trace);
#   floor       the floor programs of measure.sh (nothing but the hooks and one clock read);
#   tstamp floor  with SEND_PATH=tstamp only: a sock_ops program that turns TX timestamping on
#               as the probes do and does nothing else (floor_tstamp.bpf.c), the kernel's
#               own part of that method;
# and prints the rates of the turn and the ratios to its own detached run. After TURNS turns
# (default 6) it prints the median ratios. Asserts nothing.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/ebpf/lib.sh
source "$here/lib.sh"
ebpf_bench_build "${1:-}"
secs=${SECONDS_PER_RUN:-5}
turns=${TURNS:-6}
ebpf_bench_init rate

build_floor || { echo "floor programs not built (needs clang and libbpf-dev)" >&2; exit 1; }
tstamp_floor=
if [[ ${SEND_PATH:-auto} == tstamp ]]; then
  vmlinux=$(dirname "$lumo")/../../internal/collector/ebpf/gen/vmlinux.h
  cgroup=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
  if [[ -f $vmlinux && -n $cgroup ]] &&
    clang -O2 -g -target bpf -I"$(dirname "$vmlinux")" -c "$here/floor_tstamp.bpf.c" -o "$work/floor_tstamp.o"; then
    tstamp_floor=1
  else
    echo "tstamp floor not built (needs the agent build's vmlinux.h of 6.15 or later and a cgroup2 mount)" >&2
  fi
fi

write_agent_conf "$work" "${SEND_PATH:-auto}"

agent_run() {
  rm -f "$work/agent.log"
  "$lumo" -conf "$work/conf.yaml" >"$work/agent.out" 2>&1 &
  local agent=$!
  pids+=("$agent")
  for _ in $(seq 100); do grep -q "probes attached" "$work/agent.log" 2>/dev/null && break; sleep 0.1; done
  run
  kill -TERM "$agent"
  wait "$agent" 2>/dev/null
}

# floor_run <object> [cgroup]
floor_run() {
  rm -f "$work/floor.in"
  mkfifo "$work/floor.in"
  "$work/floor_attach" "$@" <"$work/floor.in" >"$work/floor.out" 2>&1 &
  local floor=$!
  pids+=("$floor")
  exec 3>"$work/floor.in"
  for _ in $(seq 50); do grep -q attached "$work/floor.out" && break; sleep 0.1; done
  run
  exec 3>&-
  wait "$floor" 2>/dev/null
}

echo "== $turns turns of $secs s each: detached, agent (send path ${SEND_PATH:-auto}), floor${tstamp_floor:+, tstamp floor}"
for t in $(seq "$turns"); do
  # Not in a subshell, so an interrupted turn still leaves its processes to the cleanup.
  run >"$work/d"
  agent_run >"$work/a"
  floor_run "$work/floor.o" >"$work/f"
  d=$(<"$work/d") a=$(<"$work/a") f=$(<"$work/f") x=
  if [[ -n $tstamp_floor ]]; then
    floor_run "$work/floor_tstamp.o" "$cgroup" >"$work/x"
    x=$(<"$work/x")
  fi
  echo "$d $a $f $x" >>"$work/rates"
  awk -v t="$t" -v d="$d" -v a="$a" -v f="$f" -v x="$x" 'BEGIN {
    printf "   turn %d: detached %.0f, agent %.0f (%.3f), floor %.0f (%.3f)", t, d, a, a / d, f, f / d
    if (x != "") printf ", tstamp floor %.0f (%.3f)", x, x / d
    printf "\n" }'
done
python3 - "$work/rates" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
med = lambda k: statistics.median(r[k] / r[0] for r in rows)
line = "== median rate / detached: agent %.3f, floor %.3f (the hooks and a clock read alone)" % (med(1), med(2))
if len(rows[0]) > 3:
    line += ", tstamp floor %.3f (TX timestamping on, callbacks empty)" % med(3)
print(line)
EOF
