#!/usr/bin/env bash
# What two builds of the agent's probes cost, side by side under the same traffic.
#
#   compare.sh AGENT_A AGENT_B        (two lumo binaries; needs root)
#
# Both agents run at once with collector.source: ebpf, so every probe fires for both and the
# kernel's own accounting (kernel.bpf_stats_enabled) times each program under the same load:
# on a busy machine that is the only fair comparison, since runs one after the other see
# different neighbours. Of two programs on one hook the one attached first pays the cold
# caches of the packet and the socket (50-90 ns here), so each round runs both orders and the
# figures are the mean over both: a program whose code did not change comes out equal.
#
# Traffic: PAIRS request/response pairs (default 2, so both CPUs of a 2-CPU machine write
# records at once) of 1-byte exchanges over loopback in a private network namespace, for
# SECONDS_PER_RUN s (default 8), ROUNDS times each order (default 2). SEND_PATH (default trace)
# sets collector.ebpf.send_path. Prints ns per invocation per program; asserts nothing.
set -uo pipefail

[[ $# -eq 2 && -x "$1" && -x "$2" ]] || {
  echo "usage: compare.sh AGENT_A AGENT_B (two lumo binaries)" >&2
  exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
rrgen=${RRGEN:-$here/../../build/release/tools/rrgen/rrgen}
[[ -x "$rrgen" ]] || { echo "not built: $rrgen" >&2; exit 1; }
a=$(realpath "$1")
b=$(realpath "$2")
secs=${SECONDS_PER_RUN:-8}
pairs=${PAIRS:-2}
rounds=${ROUNDS:-2}
# shellcheck source=bench/ebpf/lib.sh
source "$here/lib.sh"
ebpf_bench_init compare

# one_round <first binary> <second binary> <label of first> <label of second>: both attached,
# traffic with bpf_stats on; appends "label program ns" lines to $work/costs.
port=7000
one_round() {
  local first second
  start_agent "$1" "$work/first" "${SEND_PATH:-trace}"
  first=$agent_pid
  start_agent "$2" "$work/second" "${SEND_PATH:-trace}"
  second=$agent_pid
  local servers=() clients=()
  for _ in $(seq "$pairs"); do
    port=$((port + 1))
    nsenter -t "$ns" -n "$rrgen" server -listen "127.0.0.1:$port" -size 1 >/dev/null 2>&1 &
    servers+=("$!")
  done
  sleep 0.3
  sysctl -q -w kernel.bpf_stats_enabled=1
  for k in $(seq "$pairs"); do
    nsenter -t "$ns" -n "$rrgen" client -connect "127.0.0.1:$((port - pairs + k))" -size 1 -duration_s "$secs" \
      >"$work/client$k.out" 2>&1 &
    clients+=("$!")
  done
  wait "${clients[@]}"
  sysctl -q -w kernel.bpf_stats_enabled="$stats_before"
  echo "   $3 first: $(sed -E 's/.*rate=([0-9.]+).*/\1/' "$work"/client*.out | tr '\n' ' ')exchanges/s per pair"
  # Each program goes to the agent that holds it (bpftool names the holders' pids), and one
  # that other processes hold (other agents on the host) to neither; without pids, to the
  # agent loaded first for the lower id of a name both builds load.
  bpftool prog show -j | python3 -c '
import json, sys
seen = {}
for p in sorted(json.load(sys.stdin), key=lambda p: p["id"]):
    if p.get("name", "").startswith("lumo_") and p.get("run_cnt"):
        pids = {str(h.get("pid")) for h in p.get("pids", [])}
        if sys.argv[3] in pids or sys.argv[4] in pids:
            who = sys.argv[1] if sys.argv[3] in pids else sys.argv[2]
        elif pids:
            continue  # another agent on the host, held by neither build
        else:
            who = sys.argv[1] if p["name"] not in seen else sys.argv[2]
        seen[p["name"]] = 1
        print(who, p["name"], p["run_time_ns"] / p["run_cnt"])' "$3" "$4" "$first" "$second" >>"$work/costs"
  kill "${servers[@]}" 2>/dev/null
  kill -TERM "$first" "$second"
  wait "$first" "$second" "${servers[@]}" 2>/dev/null
  rm -rf "$work/first" "$work/second"
  sleep 0.5
}

echo "== A: $a"
echo "== B: $b"
echo "== $pairs pair(s), ${secs} s, send path ${SEND_PATH:-trace}, $rounds round(s) of each order"
for _ in $(seq "$rounds"); do
  one_round "$a" "$b" A B
  one_round "$b" "$a" B A
done
echo "== ns per invocation, mean over both orders (kernel.bpf_stats_enabled)"
python3 - "$work/costs" <<'EOF'
import sys, collections
costs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    who, name, ns = line.split()
    costs[(name, who)].append(float(ns))
names = sorted({n for n, _ in costs})
print("   %-16s %10s %10s %8s" % ("program", "A", "B", "B - A"))
for n in names:
    ma = sum(costs[(n, "A")]) / max(len(costs[(n, "A")]), 1)
    mb = sum(costs[(n, "B")]) / max(len(costs[(n, "B")]), 1)
    print("   %-16s %10.1f %10.1f %+8.1f" % (n, ma, mb, mb - ma))
EOF
