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
#   floor       the floor programs of measure.sh (nothing but the hooks and one clock read; with
#               SEND_PATH=trace also on the hooks that method adds);
#   with SEND_PATH=tstamp also
#   tstamp floor  a sock_ops program that turns TX timestamping on as the probes do and does
#               nothing else (floor_tstamp.bpf.c), the kernel's own part of that method;
#   both floors   the two floors attached together: the agent's whole floor under tstamp;
# and prints the rates of the turn and the ratios to its own detached run. After TURNS turns
# (default 6) it prints the median ratios.
#
# FAMILY=6 runs every exchange over IPv6 loopback ([::1]) instead of 127.0.0.1.
#
# Client and server both run on CPU PIN (default: the last CPU; PIN= lets them float). On one
# CPU an exchange is bound by the CPU work it takes, so the rate answers to what the probes
# add to that work. Floating over two CPUs of a virtual machine it is bound instead by how fast
# one CPU wakes the other, which drifts by up to 30 % from run to run here.
#
# Where perf is installed (PROFILE=0 turns this off), every run is also sampled on all CPUs
# (cpu-clock, 999 Hz) and the turn line gives, per exchange, the CPU time in BPF programs (all
# the kernel's runs of attached programs, their helpers included) and the busy CPU time of
# the whole machine, in microseconds: within one set the programs' part against the floor's is
# what the probes' own work costs.
# Asserts nothing.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/ebpf/lib.sh
source "$here/lib.sh"
ebpf_bench_build "${1:-}"
secs=${SECONDS_PER_RUN:-5}
turns=${TURNS:-6}
PIN=${PIN-$(($(nproc) - 1))}
profile=
[[ ${PROFILE:-1} != 0 ]] && command -v perf >/dev/null && profile=1
ebpf_bench_init rate

build_floor || { echo "floor programs not built (needs clang and libbpf-dev)" >&2; exit 1; }
runs=(detached agent floor)
if [[ ${SEND_PATH:-auto} == tstamp ]]; then
  cgroup=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
  if [[ -n $cgroup ]] &&
    clang -O2 -g -target bpf -I"$here/../../src/internal/collector/ebpf/probes" -c "$here/floor_tstamp.bpf.c" \
      -o "$work/floor_tstamp.o"; then
    runs+=("tstamp floor" "both floors")
  else
    echo "tstamp floor not built (needs clang, libbpf-dev and a cgroup2 mount)" >&2
  fi
fi

# measured: one run; prints its rate and, when profiling, the CPU µs per exchange in BPF
# programs and in all.
measured() {
  local perf_pid
  if [[ -n $profile ]]; then
    perf record -q -a -g -e cpu-clock -F 999 -o "$work/perf.data" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
  fi
  local rate
  rate=$(run)
  if [[ -z $profile ]]; then
    echo "$rate"
    return
  fi
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null
  # Busy samples: every task but the idle one and perf itself. In BPF: the children of the
  # functions through which the kernel runs attached programs, in percent of all samples.
  local busy all bpf
  read -r busy all < <(perf report -i "$work/perf.data" -n --sort comm -g none -q --stdio 2>/dev/null |
    awk '{ all += $3 } $4 != "swapper" && $4 != "perf" { busy += $3 } END { print busy + 0, all + 0 }')
  bpf=$(perf report -i "$work/perf.data" --children --sort sym -g none -q --stdio --percent-limit 0 2>/dev/null |
    awk -v all="$all" '$NF ~ /^(bpf_trace_run[0-9]+|__cgroup_bpf_run_filter_sock_ops)$/ { p += $1 }
      END { print p / 100 * all }')
  awk -v r="$rate" -v b="$busy" -v p="$bpf" -v s="$secs" 'BEGIN {
    x = r * s; printf "%s %.2f %.2f\n", r, p / 999 * 1e6 / x, b / 999 * 1e6 / x }'
}

agent_run() {
  start_agent "$lumo" "$work" "${SEND_PATH:-auto}"
  measured
  kill -TERM "$agent_pid"
  wait "$agent_pid" 2>/dev/null
}

# floor_run [-c cgroup] <object>...
floor_run() {
  floor_hold "$@"
  measured
  floor_release
}

echo "== $turns turns of $secs s each: ${runs[*]} (send path ${SEND_PATH:-auto}; exchanges on CPU ${PIN:-any})"
[[ -n $profile ]] && echo "   after each rate: CPU µs per exchange in BPF programs / busy in all"
for t in $(seq "$turns"); do
  # Not in a subshell, so an interrupted turn still leaves its processes to the cleanup.
  measured >"$work/r0"
  agent_run >"$work/r1"
  floor_run "${floors[@]}" >"$work/r2"
  if ((${#runs[@]} > 3)); then
    floor_run -c "$cgroup" "$work/floor_tstamp.o" >"$work/r3"
    floor_run -c "$cgroup" "$work/floor.o" "$work/floor_tstamp.o" >"$work/r4"
  fi
  line=
  for i in "${!runs[@]}"; do line+="$(<"$work/r$i") "; done
  echo "$line" >>"$work/rates"
  python3 - "$t" "$line" "${runs[@]}" <<'EOF'
import sys
t, line, names = sys.argv[1], sys.argv[2].split(), sys.argv[3:]
per = len(line) // len(names)
vals = [line[i * per:(i + 1) * per] for i in range(len(names))]
d = float(vals[0][0])
out = []
for name, v in zip(names, vals):
    s = "%s %.0f" % (name, float(v[0]))
    if name != "detached":
        s += " (%.3f)" % (float(v[0]) / d)
    if per > 1:
        s += " [%s / %s]" % (v[1], v[2])
    out.append(s)
print("   turn %s: %s" % (t, ", ".join(out)))
EOF
done
python3 - "$work/rates" "${runs[@]}" <<'EOF'
import statistics, sys
names = sys.argv[2:]
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
per = len(rows[0]) // len(names)
med = lambda f: statistics.median(f(r) for r in rows)
print("== median rate / detached: " + ", ".join(
    "%s %.3f" % (n, med(lambda r, i=i: r[i * per] / r[0])) for i, n in enumerate(names) if i > 0))
if per > 1:
    print("== median CPU µs per exchange, in BPF programs / busy: " + ", ".join(
        "%s %.2f / %.2f" % (n, med(lambda r, i=i: r[i * per + 1]), med(lambda r, i=i: r[i * per + 2]))
        for i, n in enumerate(names)))
EOF
