#!/usr/bin/env bash
# What the eBPF record source costs, on loopback traffic in a private network namespace.
#
#   measure.sh [build dir]        (default: build/release of this checkout; needs root)
#
# 1. Detached: 1-byte request/response over loopback for SECONDS s (rrgen), the exchange rate.
# 2. The agent starts with collector.source: ebpf and its first round begins; then:
#    a. the same loopback run with the probes attached: rate attached / detached;
#    b. with kernel.bpf_stats_enabled=1, the same run again: run time / run count per
#       program (the kernel's own accounting), and the agent's CPU (utime+stime of
#       /proc/<pid>/stat over the run, percent of one core) with the records per second the
#       probes emitted;
#    c. the run paced to RATE exchanges/s (10 records each: three send and two receive
#       stages per side), the agent's CPU at that record rate.
# 3. Detached again after SIGTERM; the detached rate is the mean of 1 and 3.
# 4. The floor: programs on the same tracepoints that do nothing (floor.bpf.c, with
#    SEND_PATH=trace also floor_trace.bpf.c) and one that only reads the clock: the loopback
#    rate with them attached, then the bpf_stats run of 2b.
# bpf_stats_enabled is put back as it was. Prints the figures; asserts nothing.
#
# Environment: SECONDS_PER_RUN (default 10), RATE (default 10000 exchanges/s), SEND_PATH
# (collector.ebpf.send_path: auto, tstamp or trace; default auto), FAMILY (6: every run over
# IPv6 loopback, [::1]; default 4).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/ebpf/lib.sh
source "$here/lib.sh"
ebpf_bench_build "${1:-}"
secs=${SECONDS_PER_RUN:-10}
rate=${RATE:-10000}
ebpf_bench_init bench

# held_ids <pid> <prog|map>: the ids of the BPF programs or maps process pid holds (its
# descriptors' fdinfo); other agents on the host load programs and maps of the same names.
held_ids() { grep -h "^$2_id:" /proc/"$1"/fdinfo/* 2>/dev/null | awk '{ print $2 }' | sort -u | paste -sd, -; }

# prog_costs <name prefix> [pid]: run time / run count of the loaded programs so named (those
# process pid holds, when given).
prog_costs() {
  local ids=""
  [[ -n ${2:-} ]] && ids=$(held_ids "$2" prog)
  bpftool prog show -j | python3 -c '
import json, sys
ids = {int(i) for i in sys.argv[2].split(",") if i}
for p in json.load(sys.stdin):
    if p.get("name", "").startswith(sys.argv[1]) and p.get("run_cnt") and (not ids or p["id"] in ids):
        print("   %-15s run_cnt=%-10d run_time_ns=%-12d %.1f ns per invocation" %
              (p["name"], p["run_cnt"], p["run_time_ns"], p["run_time_ns"] / p["run_cnt"]))' "$1" "$ids"
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The probes' records emitted so far (the per-stage counters of the agent's own map, summed
# over CPUs).
records() {
  local id
  id=$(bpftool map show -j | python3 -c '
import json, sys
ids = {int(i) for i in sys.argv[1].split(",") if i}
print(next((m["id"] for m in json.load(sys.stdin) if m.get("name") == "lumo_counters" and m["id"] in ids), ""))' \
    "$(held_ids "$agent" map)")
  bpftool map dump id "$id" -j 2>/dev/null | python3 -c '
import json, sys
print(sum(sum(v["value"] for v in e["formatted"]["values"])
          for e in json.load(sys.stdin) if 1 <= e["formatted"]["key"] <= 5))'
}

# agent_load [client flags]: one run with the agent attached; prints its exchange rate, the
# agent's CPU over the run in percent of one core and the records per second the probes emitted.
agent_load() {
  local r0 c0 t0 xrate t1 c1 r1
  r0=$(records)
  c0=$(cpu_ticks "$agent")
  t0=$(date +%s%N)
  xrate=$(run "$@")
  t1=$(date +%s%N)
  c1=$(cpu_ticks "$agent")
  r1=$(records)
  awk -v x="$xrate" -v c0="$c0" -v c1="$c1" -v hz="$(getconf CLK_TCK)" -v t0="$t0" -v t1="$t1" \
    -v r0="$r0" -v r1="$r1" 'BEGIN {
    w = (t1 - t0) / 1e9
    printf "%s %.2f %.0f\n", x, (c1 - c0) / hz / w * 100, (r1 - r0) / w }'
}

echo "== detached: ${secs} s of 1-byte request/response over loopback"
detached1=$(run)
echo "   $detached1 exchanges/s"

start_agent "$lumo" "$work" "${SEND_PATH:-auto}" || exit 1
agent=$agent_pid
for _ in $(seq 20); do grep -q "ebpf stages:" "$work/agent.log" 2>/dev/null && break; sleep 0.1; done
grep -o "ebpf stages: .*" "$work/agent.log" | head -n 1
wait_s=$((61 - $(date +%s) % 60))
echo "== agent attached (pid $agent); its first round starts in $((wait_s - 1)) s"
sleep "$wait_s"

echo "== attached: the same run"
attached=$(run)
echo "   $attached exchanges/s"

echo "== attached, kernel.bpf_stats_enabled=1: the same run"
sysctl -q -w kernel.bpf_stats_enabled=1
read -r statsrate cpu recs < <(agent_load)
sysctl -q -w kernel.bpf_stats_enabled="$stats_before"
echo "   $statsrate exchanges/s"
prog_costs lumo_ "$agent"
echo "   agent CPU $cpu % of a core at $recs records/s"

echo "== attached, paced to $rate exchanges/s"
read -r paced cpu recs < <(agent_load -rate "$rate")
echo "   $paced exchanges/s"
echo "   agent CPU $cpu % of a core at $recs records/s (goal < 3 % at about 100000)"

kill -TERM "$agent"
wait "$agent"
status=$?
# The kernel frees detached programs a moment after the last reference goes.
for _ in $(seq 20); do
  left=$(bpftool prog show | grep -c 'name lumo_')
  ((left == 0)) && break
  sleep 0.25
done
echo "== agent exit status $status; lumo programs still loaded: $left"

echo "== detached again"
detached2=$(run)
echo "   $detached2 exchanges/s"
detached=$(awk -v d1="$detached1" -v d2="$detached2" 'BEGIN { print (d1 + d2) / 2 }')
awk -v a="$attached" -v d="$detached" 'BEGIN { printf "== rate attached / detached: %.3f (goal >= 0.95)\n", a / d }'

# The floor: what the kernel's accounting, the hook itself and one clock read cost here,
# measured like the probes (the difference is the probes' own work).
echo "== floor: programs that do nothing on the same tracepoints, one that only reads the clock"
if build_floor; then
  floor_hold "${floors[@]}"
  floorrate=$(run)
  awk -v a="$floorrate" -v d="$detached" 'BEGIN { printf "   %s exchanges/s, %.3f of the detached rate\n", a, a / d }'
  sysctl -q -w kernel.bpf_stats_enabled=1
  echo "   $(run) exchanges/s with kernel.bpf_stats_enabled=1"
  sysctl -q -w kernel.bpf_stats_enabled="$stats_before"
  prog_costs floor_
  floor_release
else
  echo "   not built (needs clang and libbpf-dev)"
fi
