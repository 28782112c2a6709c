#!/usr/bin/env bash
# The agent's cost under load and at rest, on the kernel-module and host-agent stand-ins.
#
#   measure.sh [build dir]        (default: build/e2e of this checkout; needs root)
#
# Three runs of the real agent, each in the e2e set-up (tests/e2e/lib.sh):
#   1. modsim at RATE records/s, parser.enable_percentile off, three one-minute rounds;
#   2. the same with enable_percentile on;
#   3. modsim writing nothing (all record files dry), one round.
# For each: the agent's CPU (utime+stime from /proc/<pid>/stat over the measured window, in
# percent of one core), its peak RSS (VmHWM) and the records modsim dropped in the window
# (a drop means the agent fell behind). The window starts at the first round boundary, since
# the collector only starts reading there. If the first seconds at RATE already drop records,
# the loaded runs go on at the next lower rate of RATES.
#
# Environment: RATES (default "1000000 700000 500000 300000"), ROUNDS (default 3).
# RUNS replaces the three runs above by the given ones, each MODE:RATE with MODE one of
#   on    host granularity, enable_percentile on;
#   pod   pod granularity, enable_percentile on, modsim's sources 10.1.0.0 and the next
#         ADDRESSES - 1 (default 100000) addresses, the share IPV6_SHARE (default 0) of them
#         written as IPv6 records (version 106, source fd00::a.b.c.d for a.b.c.d);
# with POOL=N, modsim repeats N records generated once in the "on" runs instead of generating
# each (generating takes most of a core at 3 M records/s, which a 2-core machine shares
# with the agent); pod runs always generate, so every address is seen;
# for example RUNS="on:1000000 on:3000000 pod:200000" (IPV6_SHARE=0.5 RUNS=pod:200000: a pod
# round of 100000 addresses, half of them IPv6). These runs add the longest statistics
# step of their rounds ("[STATS] cost" in the agent's log), the longest whole finalisation
# (statistics, result file, pushes, ring flush: "统计完成 cost") and the rounds whose
# percentiles were approximated. PUSH=false turns pushing off (what the round costs without its
# push). Prints a table (also when a run fails: the row says so, and the status is 1); asserts
# nothing.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=../../tests/e2e/lib.sh
source "$src/tests/e2e/lib.sh"

build=${1:-$src/build/e2e}
export LUMO_BIN_LUMO=$build/src/cmd/lumo/lumo LUMO_BIN_CHECK=$build/src/cmd/lumo_check/lumo_check
export LUMO_BIN_DECODE=$build/src/cmd/lumo_decode/lumo_decode LUMO_BIN_MODSIM=$build/tools/modsim/modsim
export LUMO_BIN_KELPSIM=$build/tools/kelpsim/kelpsim
RATES=${RATES:-"1000000 700000 500000 300000"}
ROUNDS=${ROUNDS:-3}

# Outside: exits 77 where it cannot run, else runs this script again inside a private mount
# namespace and exits with its status; the work directory of a failed run is kept.
LUMO_E2E_KEEP=1 e2e_enter_namespace "$@"

# ---- inside the private mount namespace ----
work=$LUMO_E2E_WORK
trap e2e_stop_all EXIT
e2e_ns_setup "$work" || exit 1
e2e_start_kelpsim || exit 1
hz=$(getconf CLK_TCK)

write_conf() {
  local granularity=${2:-host}
  cat >"$work/conf.yaml" <<EOF
global:
  env: dev
  debug: false
  log:
    level: 1
    enable_stdout: false
    enable_file: true
    file_path: /opt/lumo_agent/log/lumo_agent.log
collector:
  interval_min: 1
  watch_dir: /sys/kernel/debug/lumo/
parser:
  level: default
  granularity: $granularity
  output_dir: /opt/lumo_agent/
  send_threshold_ms: 1
  recv_threshold_ms: 1
  enable_percentile: $1
pusher:
  push: ${PUSH:-true}
  method: kelp
self_monitor:
  enable: true
  sample_interval_sec: 5
delay_export:
  enabled: true
  output_dir: /opt/lumo_agent/export
  disk_quota_mb: 16
  send_exceed_threshold_ms: 1
  recv_exceed_threshold_ms: 1
kernel:
  atomic_wrt: 2
resource_limit:
  cpu_cores: "0"
  cpu_usage_limit: "50"
  memory_limit: "512M"
EOF
}

# CPU ticks (utime+stime) of pid $1.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# Records modsim dropped so far (its cumulative totals).
dropped() {
  e2e_modsim_totals "$work/totals.txt" || { echo -1; return; }
  awk '$1 == "all" { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "dropped") print kv[2] } }' \
    "$work/totals.txt"
}
now_ns() { date +%s%N; }

# One run: modsim at rate $1, percentile $2, $3 rounds. Sets R_CPU, R_HWM, R_DROP, R_RECV
# (records the agent counted, from the processing summary of each round in its log: the result
# file of a pod run rotates), R_WALL. With $4 = probe, gives up
# (status 2) if the first 15 s of the window drop records.
run() {
  local rate=$1 pct=$2 rounds=$3 probe=${4:-} granularity=${5:-host}
  local extra=()
  if [[ "$granularity" == pod ]]; then
    extra=(-src "10.1.0.0+${ADDRESSES:-100000}:80" -ipv6_share "${IPV6_SHARE:-0}")
  elif ((${POOL:-0} > 0)); then
    extra=(-pool "$POOL")
  fi
  write_conf "$pct" "$granularity"
  e2e_start_modsim -rate "$rate" -files 2 -stage_mix "2:40,0:30,16:30" -threshold_us 1000 -seed 11 "${extra[@]}" || return 1
  rm -f /opt/lumo_agent/result
  if (($(e2e_to_boundary) < 5)); then
    sleep "$(($(e2e_to_boundary) + 1))"
  fi
  # Each run reads only its own log.
  : >"$E2E_ROOT/log/lumo_agent.log" 2>/dev/null
  e2e_start_agent "$work/conf.yaml"
  local boundary=$(($(date +%s) / 60 * 60 + 60))
  e2e_log "rate=$rate percentile=$pct: agent pid $E2E_AGENT_PID, window from $(date -d @$boundary +%T), $rounds round(s)"
  # The collector starts reading at the boundary; give it 2 s to drain what piled up before.
  sleep "$((boundary + 2 - $(date +%s)))"
  local t0 c0 d0 t1 c1 d1
  t0=$(now_ns)
  c0=$(ticks "$E2E_AGENT_PID")
  d0=$(dropped)
  if [[ "$probe" == probe ]]; then
    sleep 15
    d1=$(dropped)
    if ((d1 != d0)); then
      e2e_log "rate=$rate drops $((d1 - d0)) records in 15 s"
      e2e_stop_agent 3
      stop_modsim
      return 2
    fi
  fi
  # Up to just after the last round's block has been written.
  # A round without records writes no block.
  local end=$((boundary + rounds * 60))
  if ((rate > 0)); then
    # Pod rounds write a block per address: count finished rounds in the log instead.
    # Polled every 2 s, not faster: the log of a pod round is megabytes, and reading it takes
    # CPU from the agent being measured.
    local finished
    while (($(date +%s) < end + 60)); do
      finished=$(grep -c '统计完成' "$E2E_ROOT/log/lumo_agent.log" 2>/dev/null)
      ((${finished:-0} >= rounds)) && break
      sleep 2
    done
  else
    sleep "$((end + 1 - $(date +%s)))"
  fi
  sleep 1
  t1=$(now_ns)
  c1=$(ticks "$E2E_AGENT_PID")
  d1=$(dropped)
  if kill -0 "$E2E_AGENT_PID" 2>/dev/null; then
    R_HWM=$(awk -v k="$(hwm_kb "$E2E_AGENT_PID")" 'BEGIN { printf "%.1f", k / 1024 }')
  else
    R_HWM=gone
    e2e_log "the agent ended during the run: $(tail -n 3 "$work/agent.err")"
  fi
  R_WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  R_CPU=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", 100 * c / hz / ((b - a) / 1e9) }')
  R_DROP=$((d1 - d0))
  R_RECV=$(awk -F'总接收数据块: ' 'NF > 1 { s += $2 } END { print s + 0 }' "$E2E_ROOT/log/lumo_agent.log" 2>/dev/null)
  e2e_stop_agent 3
  local log="$work/agent-$rate-$pct-$granularity.log"
  cp "$E2E_ROOT/log/lumo_agent.log" "$log" 2>/dev/null
  # The longest statistics step ("[STATS] cost: <duration>") and the longest whole
  # finalisation ("统计完成 cost: <duration> ===") of the run, in seconds.
  R_STATS=$(longest_cost '\[STATS\] cost: ' "$log")
  R_FIN=$(longest_cost '统计完成 cost: ' "$log")
  R_APPROX=$(grep -c 'percentiles approximated' "$log" 2>/dev/null)
  stop_modsim
  return 0
}

# The longest duration that follows the pattern $1 on a line of the log $2, in seconds.
longest_cost() {
  awk -v pat="$1" '$0 ~ pat { d = $0; sub(".*" pat, "", d); sub(/ .*/, "", d); s = 0
      if (d ~ /ms$/) { sub(/ms$/, "", d); s = d / 1000 }
      else if (d ~ /(µs|ns)$/) { s = 0 }
      else { if (d ~ /h/) { split(d, a, "h"); s = a[1] * 3600; d = a[2] }
             if (d ~ /m/) { split(d, a, "m"); s += a[1] * 60; d = a[2] }
             sub(/s$/, "", d); s += d }
      if (s > m) m = s } END { printf "%.2f", m }' "$2" 2>/dev/null
}

# Stops modsim (and unmounts it); kelpsim and its companions stay.
stop_modsim() {
  kill -TERM "$E2E_MODSIM_PID" 2>/dev/null
  for _ in $(seq 50); do
    kill -0 "$E2E_MODSIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$E2E_MODSIM_PID" 2>/dev/null
  wait "$E2E_MODSIM_PID" 2>/dev/null
  # modsim unmounts on SIGTERM; a mount left behind (also one whose server was killed,
  # "transport endpoint is not connected", which mountpoint does not recognise) is still
  # listed in the mount table.
  if findmnt -rn --mountpoint "$E2E_WATCH" >/dev/null 2>&1; then
    fusermount3 -u -z "$E2E_WATCH" 2>/dev/null || umount -l "$E2E_WATCH" 2>/dev/null
  fi
  return 0
}

rows=()
row() { rows+=("$(printf '%-24s %9s %7s %9s %10s %13s %7s' "$@")"); }

if [[ -n "${RUNS:-}" ]]; then
  # A run that cannot start is shown as failed; the others still run and the table is printed.
  failed=0
  fmt='%-24s %9s %7s %9s %10s %13s %7s %8s %9s %7s'
  for entry in $RUNS; do
    mode=${entry%%:*} rate=${entry#*:}
    case $mode in
      on) granularity=host ;;
      pod) granularity=pod ;;
      *) echo "unknown run $entry" >&2; failed=1; continue ;;
    esac
    if run "$rate" true "$ROUNDS" "" "$granularity"; then
      rows+=("$(printf "$fmt" "$mode" "$rate" "$R_WALL" "$R_CPU" "$R_HWM" "$R_RECV" "$R_DROP" "$R_STATS" \
        "$R_FIN" "$R_APPROX")")
    else
      failed=1
      rows+=("$(printf '%-24s %9s  run failed (see the work directory)' "$mode" "$rate")")
      stop_modsim
    fi
    e2e_log "${rows[-1]}"
  done
  echo
  echo "agent on modsim, $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg); CPU in percent of one core"
  printf "$fmt\n" run "records/s" "wall s" "CPU %" "VmHWM MiB" "records seen" dropped "stats s" "final. s" approx
  printf '%s\n' "${rows[@]}"
  exit "$failed"
fi

rate=""
for r in $RATES; do
  run "$r" false "$ROUNDS" probe
  st=$?
  if ((st == 0)); then
    rate=$r
    break
  fi
  ((st == 2)) || exit 1
done
[[ -n "$rate" ]] || { echo "every rate of RATES drops records" >&2; exit 1; }
row "percentile off" "$rate" "$R_WALL" "$R_CPU" "$R_HWM" "$R_RECV" "$R_DROP"
run "$rate" true "$ROUNDS" || exit 1
row "percentile on" "$rate" "$R_WALL" "$R_CPU" "$R_HWM" "$R_RECV" "$R_DROP"
run 0 false 1 || exit 1
row "dry (goal < 2%)" 0 "$R_WALL" "$R_CPU" "$R_HWM" "$R_RECV" "$R_DROP"

echo
echo "agent on modsim, $(nproc) cores, $(uname -r); CPU in percent of one core"
printf '%-24s %9s %7s %9s %10s %13s %7s\n' run "records/s" "wall s" "CPU %" "VmHWM MiB" "records seen" dropped
printf '%s\n' "${rows[@]}"
