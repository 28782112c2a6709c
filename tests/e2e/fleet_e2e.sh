#!/usr/bin/env bash
# Whole-system test of the delay histograms across a fleet: two agents, each on stand-ins of
# its own, scraped by two real Prometheus servers (two to three minutes).
#
#   fleet_e2e.sh <lumo> <lumo_check> <lumo_decode> <modsim> <kelpsim>
#
# Host "narrow" sees tight lognormal delays, host "heavy" lognormal delays with a long tail;
# each workload runs inside one round window and modsim writes the stage and delay of every
# record it sends, so the test knows every delay the agents saw. One Prometheus reads the text
# format (classic buckets), the other negotiates the protobuf format with native histograms
# enabled. Per interval, over both hosts:
#   - histogram_quantile(0.99) over the classic buckets lies in the classic bucket that holds
#     the exact p99 of all the delays (the nearest-rank one);
#   - histogram_quantile(0.99) over the native histograms is within 2 % of the exact p99;
#   - the classic _count and the native histogram_count equal the number of records sent.
# The queries read the cumulative counters as scraped (no rate or increase), so the figures are
# exact rather than extrapolated.
#
# Each host runs in a nested mount namespace of its own (tmpfs over the fixed directories, its
# own modsim at the watch directory), so the two agents keep their real paths; they share the
# network namespace and serve on two loopback ports.
#
# Exit status: 0 pass, 1 fail, 77 skipped (not root, no /dev/fuse, no unshare).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

e2e_take_programs "" "$@"
e2e_enter_namespace "$@"

hosts=(narrow heavy)
# Level "default" counts send2ack (stage 2) and drv2l4 (stage 16).
declare -A intervalOf=([2]=send2ack [16]=drv2l4)
declare -A latency=(
  [narrow]="2=lognormal:250:0.2;16=lognormal:40:0.25"
  [heavy]="2=lognormal:400:1.4;16=lognormal:30:1.1"
)
declare -A seed=([narrow]=11 [heavy]=12)

# ---- one host, in a nested mount namespace: stand-ins and agent until told to stop ----
if [[ -n "${LUMO_FLEET_HOST:-}" ]]; then
  host=$LUMO_FLEET_HOST
  dir=$LUMO_E2E_WORK/$host
  trap 'exit 0' TERM
  trap e2e_stop_all EXIT
  e2e_ns_setup "$dir" || exit 1
  cat >"$dir/conf.yaml" <<EOF
global:
  log:
    level: 1
    enable_stdout: true
    enable_file: true
    file_path: /opt/lumo_agent/log/lumo_agent.log
collector:
  interval_min: 1
  watch_dir: /sys/kernel/debug/lumo/
parser:
  level: default
  granularity: host
  output_dir: /opt/lumo_agent/
  enable_percentile: true
pusher:
  push: false
exporter:
  listen: 127.0.0.1:$LUMO_FLEET_PORT
resource_limit:
  cpu_cores: "0"
  cpu_usage_limit: "50"
  memory_limit: "512M"
EOF
  e2e_start_modsim -start_paused -duration 50 -rate 1000 -files 2 -stage_mix "2:50,16:50" \
    -latency "${latency[$host]}" -seed "${seed[$host]}" -delay_log "$dir/delays.txt" || exit 1
  e2e_start_agent "$dir/conf.yaml"
  echo "$E2E_MODSIM_PID $E2E_AGENT_PID" >"$dir/pids"
  until [[ -e "$dir/stop" ]]; do
    sleep 0.2
  done
  e2e_stop_agent 5
  echo "$E2E_AGENT_RC" >"$dir/agent.rc"
  exit 0
fi

# ---- inside the private mount namespace ----
work=$LUMO_E2E_WORK
E2E_WORK=$work
E2E_PIDS=()
failures=0
declare -A hostPid port modsimPid agentPid

# Tells each host to stop and waits for it (its agent stops within seconds).
stop_hosts() {
  local h
  for h in "${!hostPid[@]}"; do
    touch "$work/$h/stop"
  done
  for h in "${!hostPid[@]}"; do
    # Gone, or a zombie waiting for us.
    e2e_wait_for 30 bash -c "[[ \$(awk '{ print \$3 }' /proc/${hostPid[$h]}/stat 2>/dev/null) =~ ^(Z|)\$ ]]" ||
      kill -KILL "${hostPid[$h]}" 2>/dev/null
    wait "${hostPid[$h]}" 2>/dev/null
  done
  hostPid=()
}

finish() {
  stop_hosts
  e2e_stop_all
  if ((failures > 0)); then
    local f
    for f in "$work"/*/{agent.out,agent.err,modsim.err} "$work"/prom_*.err; do
      echo "---- ${f#"$work"/} (last 30 lines)"
      tail -n 30 "$f" 2>/dev/null
    done
  fi
}
trap finish EXIT

# Start well before a boundary, so the first round of both agents surely begins at the next one.
if (($(e2e_to_boundary) < 15)); then
  sleep "$(($(e2e_to_boundary) + 1))"
fi
boundary=$(($(date +%s) / 60 * 60 + 60))
for h in "${hosts[@]}"; do
  mkdir -p "$work/$h"
  port[$h]=$(e2e_free_port) || exit 1
  LUMO_FLEET_HOST=$h LUMO_FLEET_PORT=${port[$h]} unshare -m --propagation private bash "$0" "$@" \
    >"$work/$h.out" 2>&1 &
  hostPid[$h]=$!
done
for h in "${hosts[@]}"; do
  if ! e2e_wait_for 15 test -s "$work/$h/pids"; then
    fail "host $h did not start: $(tail -n 5 "$work/$h.out")"
    exit 1
  fi
  read -r modsimPid[$h] agentPid[$h] <"$work/$h/pids"
done

e2e_start_prometheus "${port[narrow]},${port[heavy]}" prom_text || exit 1
text_url=$E2E_PROM_URL
e2e_start_prometheus "${port[narrow]},${port[heavy]}" prom_native --enable-feature=native-histograms || exit 1
native_url=$E2E_PROM_URL

if (($(date +%s) >= boundary)); then
  fail "the hosts took until after the round boundary to start"
  exit 1
fi
e2e_log "agents ${agentPid[narrow]} and ${agentPid[heavy]}; round window $(date -d @$boundary +%T) .. $(date -d @$((boundary + 60)) +%T)"
sleep "$((boundary + 2 - $(date +%s)))"
for h in "${hosts[@]}"; do
  kill -0 "${agentPid[$h]}" 2>/dev/null || {
    fail "agent of $h exited early"
    exit 1
  }
  kill -USR2 "${modsimPid[$h]}"
done
e2e_log "workloads started"

# Each host's result file, seen through its agent's mount namespace.
result() { echo "/proc/${agentPid[$1]}/root$E2E_RESULT"; }
for h in "${hosts[@]}"; do
  if ! e2e_wait_for $((boundary + 90 - $(date +%s))) grep -q '^\[STATS\]' "$(result "$h")"; then
    fail "$h: no result block within 30 s after the round"
    exit 1
  fi
done

# Every delay sent, per host: "<stage> <latency_ns>" lines; modsim's totals must agree.
for h in "${hosts[@]}"; do
  E2E_MODSIM_PID=${modsimPid[$h]} E2E_WORK=$work/$h e2e_modsim_totals "$work/$h/totals.txt" ||
    fail "$h: no totals from modsim"
  read -r sent dropped < <(awk '$1 == "all" { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      print v["sent"], v["dropped"] }' "$work/$h/totals.txt")
  logged=$(wc -l <"$work/$h/delays.txt")
  [[ "$dropped" == 0 ]] || fail "$h: modsim dropped $dropped records (reader lagged)"
  [[ -n "$sent" && "$logged" == "$sent" ]] && pass "$h: $logged delays logged, modsim sent $sent" ||
    fail "$h: $logged delays logged, modsim sent ${sent:-?}"
done

# The exact nearest-rank quantile $2 of the delays (seconds, one a line) in file $1.
exact_quantile() {
  sort -g "$1" | awk -v q="$2" '{ v[NR] = $1 } END {
    r = q * NR; k = int(r); if (k < r) k++; if (k < 1) k = 1; printf "%.9g\n", v[k] }'
}
# |$1 - $2| <= $3 * |$2|
near_rel() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; m = b < 0 ? -b : b
  exit !(a != "" && d <= t * m) }'; }
prom_at() {
  local url=$1
  shift
  E2E_PROM_URL=$url e2e_prom_query "$1"
}
prom_is() { [[ "$(prom_at "$1" "$2")" == "$3" ]]; }

for h in "${hosts[@]}"; do
  curl -sf "http://127.0.0.1:${port[$h]}/metrics" -o "$work/$h.metrics" || fail "GET /metrics of $h"
done
for stage in 2 16; do
  interval=${intervalOf[$stage]}
  sel="{interval=\"$interval\"}"
  for h in "${hosts[@]}"; do
    awk -v s="$stage" '$1 == s { printf "%.9f\n", $2 / 1e9 }' "$work/$h/delays.txt" >"$work/$h/$interval.s"
  done
  cat "$work"/{narrow,heavy}/"$interval.s" >"$work/$interval.all"
  n=$(wc -l <"$work/$interval.all")
  p99=$(exact_quantile "$work/$interval.all" 0.99)
  echo "info: $interval: $n records, exact p99 ${p99} s" \
    "(narrow $(exact_quantile "$work/narrow/$interval.s" 0.99) s, heavy $(exact_quantile "$work/heavy/$interval.s" 0.99) s)"

  # (c) counts: every record, in both servers, once both hosts' rounds were scraped.
  e2e_wait_for 20 prom_is "$text_url" "sum(lumo_delay_seconds_count$sel)" "$n"
  got=$(prom_at "$text_url" "sum(lumo_delay_seconds_count$sel)")
  [[ "$got" == "$n" ]] && pass "text: sum of _count = $got" || fail "text: sum of _count = ${got:-none}, want $n"
  got=$(prom_at "$text_url" "sum(lumo_delay_seconds_bucket{interval=\"$interval\",le=\"+Inf\"})")
  [[ "$got" == "$n" ]] && pass "text: sum of the +Inf buckets = $got" || fail "text: +Inf buckets = ${got:-none}, want $n"
  e2e_wait_for 20 prom_is "$native_url" "histogram_count(sum(lumo_delay_seconds$sel))" "$n"
  got=$(prom_at "$native_url" "histogram_count(sum(lumo_delay_seconds$sel))")
  [[ "$got" == "$n" ]] && pass "native: histogram_count = $got" || fail "native: histogram_count = ${got:-none}, want $n"

  # Each agent's exact round p99 (index trunc(0.99 * (n - 1))) is the one of its own delays.
  for h in "${hosts[@]}"; do
    own=$(sort -g "$work/$h/$interval.s" | awk '{ v[NR] = $1 } END { printf "%.9g\n", v[int(0.99 * (NR - 1)) + 1] }')
    got=$(prom_at "$text_url" "lumo_delay_round_quantile_seconds{interval=\"$interval\",percentile=\"0.99\",instance=\"127.0.0.1:${port[$h]}\"}")
    near_rel "$got" "$own" 1e-6 && pass "$h $interval: round p99 gauge $got = p99 of its logged delays" ||
      fail "$h $interval: round p99 gauge ${got:-none}, logged delays give $own"
  done

  # (a) the classic quantile lies in the classic bucket of the exact p99.
  read -r lo hi < <(grep -oE "^lumo_delay_seconds_bucket\{interval=\"$interval\",le=\"[^\"]+\"" "$work/heavy.metrics" |
    sed -E 's/.*le="([^"]+)"/\1/' | awk -v p="$p99" 'BEGIN { prev = 0 } $1 != "+Inf" && lo == "" { if (p <= $1 + 0) { print prev, $1; lo = 1 } prev = $1 }
      END { if (lo == "") print prev, "+Inf" }')
  classic=$(prom_at "$text_url" "histogram_quantile(0.99, sum by (le) (lumo_delay_seconds_bucket$sel))")
  awk -v q="$classic" -v lo="${lo:-0}" -v hi="$hi" 'BEGIN { exit !(q != "" && q + 0 >= lo + 0 && (hi == "+Inf" || q + 0 <= hi + 0)) }' &&
    pass "text: histogram_quantile(0.99) = $classic in the exact p99's bucket (${lo:-0}, $hi]" ||
    fail "text: histogram_quantile(0.99) = ${classic:-none}, exact p99 $p99 is in (${lo:-0}, $hi]"

  # For information: the classic buckets are filled from the agents' log-linear histograms
  # (buckets 1/64 of a power of two wide), so a bound that is not one of their edges can
  # count a few delays within 0.8 % of it on its other side.
  cat "$work"/{narrow,heavy}.metrics | awk -v i="$interval" -F'[ "]' '
      $0 ~ "^lumo_delay_seconds_bucket\\{interval=\"" i "\",le=" && $4 != "+Inf" { got[$4] += $NF }
      END { for (le in got) print le, got[le] }' | sort -g >"$work/$interval.buckets"
  awk 'NR == FNR { le[++n] = $1; got[n] = $2; next } { for (k = 1; k <= n; k++) if ($1 <= le[k] + 0) want[k]++ }
      END { for (k = 1; k <= n; k++) if (got[k] != want[k] + 0)
        printf "info: %s: le=%s counts %d, %d delays are at or below it\n", i, le[k], got[k], want[k] }' \
    i="$interval" "$work/$interval.buckets" "$work/$interval.all"

  # (b) the native quantile within 2 % of the exact p99.
  native=$(prom_at "$native_url" "histogram_quantile(0.99, sum(lumo_delay_seconds$sel))")
  err=$(awk -v a="$native" -v b="$p99" 'BEGIN { printf "%.2f", (a - b) / b * 100 }')
  near_rel "$native" "$p99" 0.02 && pass "native: histogram_quantile(0.99) = $native ($err % off the exact p99)" ||
    fail "native: histogram_quantile(0.99) = ${native:-none}, exact p99 $p99 ($err %)"
done

# What each server ingested: the text one classic buckets and no native histogram, the other
# a native histogram for each of the text one's (host, interval) series (Prometheus keeps no
# classic buckets of a histogram it reads natively).
series=$(prom_at "$text_url" "count(lumo_delay_seconds_count)")
[[ "$series" =~ ^[0-9]+$ ]] && ((series >= 2 * 2)) && pass "text: $series histogram series (hosts x intervals)" ||
  fail "text: ${series:-no} histogram series, want one per host and interval"
for check in "$text_url|count(lumo_delay_seconds_bucket{le=\"+Inf\"})|$series" \
  "$text_url|count(histogram_count(lumo_delay_seconds))|" \
  "$native_url|count(histogram_count(lumo_delay_seconds))|$series" \
  "$native_url|count(lumo_delay_seconds_bucket)|"; do
  IFS='|' read -r url query want <<<"$check"
  got=$(prom_at "$url" "$query")
  which=$([[ "$url" == "$text_url" ]] && echo text || echo native)
  [[ "$got" == "$want" ]] && pass "$which: $query = ${got:-no series}" ||
    fail "$which: $query = ${got:-no series}, want ${want:-no series}"
done

stop_hosts
for h in "${hosts[@]}"; do
  rc=$(cat "$work/$h/agent.rc" 2>/dev/null)
  [[ "$rc" == 0 ]] && pass "$h: agent stopped with status 0" || fail "$h: agent stop status ${rc:-unknown}"
done

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
exit 0
