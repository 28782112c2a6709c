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

floor_run() {
  rm -f "$work/floor.in"
  mkfifo "$work/floor.in"
  "$work/floor_attach" "$work/floor.o" <"$work/floor.in" >"$work/floor.out" 2>&1 &
  local floor=$!
  pids+=("$floor")
  exec 3>"$work/floor.in"
  for _ in $(seq 50); do grep -q attached "$work/floor.out" && break; sleep 0.1; done
  run
  exec 3>&-
  wait "$floor" 2>/dev/null
}

echo "== $turns turns of $secs s each: detached, agent (send path ${SEND_PATH:-auto}), floor"
for t in $(seq "$turns"); do
  # Not in a subshell, so an interrupted turn still leaves its processes to the cleanup.
  run >"$work/d"
  agent_run >"$work/a"
  floor_run >"$work/f"
  d=$(<"$work/d") a=$(<"$work/a") f=$(<"$work/f")
  echo "$d $a $f" >>"$work/rates"
  awk -v t="$t" -v d="$d" -v a="$a" -v f="$f" \
    'BEGIN { printf "   turn %d: detached %.0f, agent %.0f (%.3f), floor %.0f (%.3f)\n", t, d, a, a / d, f, f / d }'
done
python3 - "$work/rates" <<'EOF'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
agent = statistics.median(a / d for d, a, f in rows)
floor = statistics.median(f / d for d, a, f in rows)
print("== median rate / detached: agent %.3f, floor %.3f (the hooks and a clock read alone)" % (agent, floor))
EOF
