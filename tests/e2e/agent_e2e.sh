#!/usr/bin/env bash
# Whole-system test: one agent run of two to three minutes on the stand-ins.
#
#   agent_e2e.sh <lumo> <lumo_check> <lumo_decode> <modsim> <kelpsim> <packaging dir>
#
# The workload runs only inside one round window (it starts 2 s after a minute boundary and
# stops 50 s later), so that round's result block must match modsim's totals exactly: count
# per interval, exceed count, and the average within 0.01 us (plus the 0.005 of the printed
# rounding). The ring file must hold exactly the records over the export threshold. The
# thresholds sit half a nanosecond above a whole number of nanoseconds, so "at or above"
# (the agent) and "strictly above" (modsim) count the same records.
#
# The agent serves its Prometheus endpoint on a free loopback port; a Prometheus server (loopback
# only, storage in the work directory) scrapes it every second. The scraped text must pass
# promtool, its counts, sums, maxima and exceed counts must equal the round's result block, and
# the Prometheus query API must give the same figures back.
#
# Exit status: 0 pass, 1 fail, 77 skipped (not root, no /dev/fuse, no unshare).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

e2e_take_programs "<packaging dir>" "$@"
export LUMO_PACKAGING=$6

e2e_enter_namespace "$@"

# ---- inside the private mount namespace ----
e2e_test_begin 20

exporter_port=$(e2e_free_port) || exit 1
threshold_ms=0.3000005
threshold_us=300.0005
cat >"$work/conf.yaml" <<EOF
global:
  env: dev
  debug: false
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
  send_threshold_ms: $threshold_ms
  recv_threshold_ms: $threshold_ms
  enable_percentile: false
pusher:
  push: true
  method: kelp
self_monitor:
  enable: true
  sample_interval_sec: 5
delay_export:
  enabled: true
  output_dir: /opt/lumo_agent/export
  disk_quota_mb: 16
  send_exceed_threshold_ms: $threshold_ms
  recv_exceed_threshold_ms: $threshold_ms
kernel:
  atomic_wrt: 2
exporter:
  listen: 127.0.0.1:$exporter_port
resource_limit:
  cpu_cores: "0"
  cpu_usage_limit: "50"
  memory_limit: "512M"
EOF

e2e_start_kelpsim || exit 1
# Only the stages of level "default": send2ack (2), send2drv (0), drv2l4 (16).
e2e_start_modsim -start_paused -duration 50 -rate 1000 -files 2 -stage_mix "2:40,0:30,16:30" \
  -threshold_us "$threshold_us" -seed 7 || exit 1

e2e_start_prometheus "$exporter_port" || exit 1

# Start well before a boundary, so the first round surely begins at the next one.
if (($(e2e_to_boundary) < 8)); then
  sleep "$(($(e2e_to_boundary) + 1))"
fi
e2e_start_agent "$work/conf.yaml"
boundary=$(($(date +%s) / 60 * 60 + 60))
e2e_log "agent pid $E2E_AGENT_PID; round window $(date -d @$boundary +%T) .. $(date -d @$((boundary + 60)) +%T)"

sleep "$((boundary + 2 - $(date +%s)))"
if ! kill -0 "$E2E_AGENT_PID" 2>/dev/null; then
  fail "agent exited early"
  exit 1
fi
kill -USR2 "$E2E_MODSIM_PID"
e2e_log "workload started"

# The block of the round is written once the round ends.
if ! e2e_wait_for $((boundary + 90 - $(date +%s))) grep -q '^\[STATS\]' "$E2E_RESULT"; then
  fail "no result block within 30 s after the round"
  exit 1
fi
sleep 2
e2e_modsim_totals "$work/totals.txt" || fail "no totals from modsim"
cat "$work/totals.txt"
echo "---- result"
cat "$E2E_RESULT"

# Per interval: modsim stage, display name in the result block.
declare -A names=([2]=TcpToAckMetrics [0]=SendToDrvMetrics [16]=DrvToL4Metrics)
blocks=$(grep -c '^\[STATS\]' "$E2E_RESULT")
[[ $blocks -eq 1 ]] && pass "one result block for the round with traffic" || fail "result blocks: $blocks, want 1"
over_all=0
for stage in 2 0 16; do
  name=${names[$stage]}
  read -r sent dropped sum_ns over < <(awk -v s="stage=$stage" '$1 == s {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      print v["sent"], v["dropped"], v["latency_sum_ns"], v["over_threshold"] }' "$work/totals.txt")
  line=$(grep "^$name:" "$E2E_RESULT" | tail -n 1)
  if [[ -z "$sent" || -z "$line" ]]; then
    fail "$name: no totals or no line"
    continue
  fi
  over_all=$((over_all + over))
  cnt=$(sed -E 's/.* cnt=([0-9]+).*/\1/' <<<"$line")
  avg=$(sed -E 's/.* avg=([0-9.]+)us.*/\1/' <<<"$line")
  exceed=$(sed -E 's/.* exceed_thresh_cnt=([0-9]+).*/\1/' <<<"$line")
  want_cnt=$sent  # sent excludes dropped records
  [[ $dropped -eq 0 ]] || fail "$name: modsim dropped $dropped records (reader lagged)"
  [[ $cnt -gt 0 && $cnt -eq $want_cnt ]] && pass "$name cnt=$cnt" || fail "$name cnt=$cnt, modsim $want_cnt"
  mean=$(awk -v s="$sum_ns" -v n="$sent" 'BEGIN { printf "%.6f", s / n / 1000 }')
  if awk -v a="$avg" -v m="$mean" 'BEGIN { d = a - m; if (d < 0) d = -d; exit !(d <= 0.015) }'; then
    pass "$name avg=$avg (modsim mean $mean)"
  else
    fail "$name avg=$avg, modsim mean $mean"
  fi
  [[ $exceed -eq $over ]] && pass "$name exceed_thresh_cnt=$exceed" || fail "$name exceed=$exceed, modsim $over"
done
head -n 2 "$E2E_RESULT" | tail -n 1 | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}([+-][0-9]{2}:[0-9]{2}|Z) $' &&
  pass "block time line" || fail "block time line: $(head -n 2 "$E2E_RESULT" | tail -n 1)"

# The Prometheus endpoint: the text passes promtool, its figures equal the result block, and the
# Prometheus server scraping the agent reads the same figures back through its query API.
if curl -sf -D "$work/metrics.headers" -o "$work/metrics.txt" "http://127.0.0.1:$exporter_port/metrics"; then
  pass "GET /metrics"
else
  fail "GET /metrics on 127.0.0.1:$exporter_port"
fi
grep -qi '^content-type: text/plain; version=0.0.4' "$work/metrics.headers" && pass "text format 0.0.4" ||
  fail "content type: $(grep -i '^content-type' "$work/metrics.headers")"
lint=$(promtool check metrics <"$work/metrics.txt" 2>&1)
[[ $? -eq 0 && -z "$lint" ]] && pass "promtool check metrics: clean" || fail "promtool check metrics: $lint"
prom_is() { [[ "$(e2e_prom_query "$1")" == "$2" ]]; }
scraped() { awk -v k="$1" '$1 == k { print $2 }' "$work/metrics.txt"; }
# |$1 - $2| <= $3
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(a != "" && d <= t) }'; }
declare -A intervals=([TcpToAckMetrics]=send2ack [SendToDrvMetrics]=send2drv [DrvToL4Metrics]=drv2l4)
for name in TcpToAckMetrics SendToDrvMetrics DrvToL4Metrics; do
  labels="{interval=\"${intervals[$name]}\"}"
  read -r cnt avg max exceed < <(grep "^$name:" "$E2E_RESULT" | tail -n 1 |
    sed -E 's/.* cnt=([0-9]+) avg=([0-9.]+)us max=([0-9.]+)us exceed_thresh_cnt=([0-9]+).*/\1 \2 \3 \4/')
  count=$(scraped "lumo_delay_seconds_count$labels")
  sum=$(scraped "lumo_delay_seconds_sum$labels")
  maximum=$(scraped "lumo_delay_max_seconds$labels")
  over=$(scraped "lumo_delay_exceed_total$labels")
  want_sum=$(awk -v n="$cnt" -v a="$avg" 'BEGIN { printf "%.12g", n * a / 1e6 }')
  [[ -n "$count" && "$count" == "$cnt" ]] && pass "scraped $name count=$count" || fail "scraped $name count=$count, block $cnt"
  # The block prints the mean and the maximum with two decimals (microseconds).
  near "$sum" "$want_sum" "$(awk -v n="$cnt" 'BEGIN { print n * 0.005e-6 + 1e-9 }')" &&
    pass "scraped $name sum=$sum (block $cnt x ${avg}us)" || fail "scraped $name sum=$sum, block $want_sum"
  near "$maximum" "$(awk -v m="$max" 'BEGIN { print m / 1e6 }')" 0.0000000051 &&
    pass "scraped $name max=$maximum (block ${max}us)" || fail "scraped $name max=$maximum, block ${max}us"
  [[ "$over" == "$exceed" ]] && pass "scraped $name exceed=$over" || fail "scraped $name exceed=$over, block $exceed"

  # Prometheus scrapes every second; wait for a scrape after the round was published.
  e2e_wait_for 20 prom_is "lumo_delay_seconds_count$labels" "$cnt"
  got=$(e2e_prom_query "lumo_delay_seconds_count$labels")
  [[ "$got" == "$cnt" ]] && pass "Prometheus $name count=$got" || fail "Prometheus $name count=${got:-none}, block $cnt"
  for series in "lumo_delay_seconds_sum$labels:$sum" "lumo_delay_max_seconds$labels:$maximum" \
    "lumo_delay_exceed_total$labels:$over"; do
    got=$(e2e_prom_query "${series%:*}")
    near "$got" "${series##*:}" 1e-12 && pass "Prometheus ${series%:*}=$got" ||
      fail "Prometheus ${series%:*}=${got:-none}, scraped ${series##*:}"
  done
done
log_cnt=$(sed -nE 's/^log_cnt=([0-9]+)$/\1/p' "$E2E_RESULT" | tail -n 1)
for check in "lumo_last_round_records_valid:$log_cnt" "lumo_rounds_total:1" "lumo_collection_up:1" \
  'lumo_build_info{version="3.0.1"}:1' "time() - lumo_last_round_end_time_seconds < bool 60:1" \
  "count(lumo_kernel_dropped_total):1" "lumo_last_round_records_dropped:0" \
  "count(lumo_agent_self_resource_healthy):1"; do
  got=$(e2e_prom_query "${check%:*}")
  [[ "$got" == "${check##*:}" ]] && pass "Prometheus ${check%:*} = $got" ||
    fail "Prometheus ${check%:*} = ${got:-none}, want ${check##*:}"
done

# Ring file: exactly the records over the export threshold, readable by lumo_decode.
if [[ -f "$E2E_RING" ]]; then
  summary=$("$E2E_ROOT/bin/lumo_decode" -file "$E2E_RING" -summary)
  echo "$summary"
  written=$(sed -nE 's/^总写入记录数: *([0-9]+).*/\1/p' <<<"$summary")
  [[ "$written" == "$over_all" ]] && pass "ring records=$written (modsim over threshold)" ||
    fail "ring records=${written:-?}, modsim over threshold $over_all"
  tail_out=$("$E2E_ROOT/bin/lumo_decode" -file "$E2E_RING" -tail 5 </dev/null)
  rc=$?
  echo "$tail_out"
  [[ $rc -eq 0 && -n "$tail_out" ]] && pass "lumo_decode -tail 5" || fail "lumo_decode -tail 5: status $rc"
  # Every decoded delay is at or above the export threshold (printed with two decimals).
  if awk -v t="$threshold_us" '
      /us$/ { n++; d = $NF; sub(/^[a-z0-9_]+=/, "", d); sub(/us$/, "", d); if (d + 0 < int(t * 100) / 100) bad++ }
      END { exit !(n == 5 && bad == 0) }' <<<"$tail_out"; then
    pass "decoded sample: 5 records at or above ${threshold_us}us"
  else
    fail "decoded sample: records missing or below the threshold"
  fi
  csv_lines=$("$E2E_ROOT/bin/lumo_decode" -file "$E2E_RING" -format csv </dev/null | tail -n +2 | wc -l)
  [[ "$csv_lines" == "$over_all" ]] && pass "lumo_decode csv rows=$csv_lines" ||
    fail "lumo_decode csv rows=$csv_lines, want $over_all"
else
  fail "no ring file $E2E_RING"
fi

# Shipped configuration and unit: the config group and the resource limits agree.
"$E2E_ROOT/bin/lumo_check" -scope config -conf "$LUMO_PACKAGING/conf.yaml" >"$work/check_config.txt"
rc=$?
[[ $rc -eq 0 ]] && pass "lumo_check -scope config on the shipped configuration" ||
  { cat "$work/check_config.txt"; fail "lumo_check -scope config: status $rc"; }
e2e_check_with_unit 50 536870912 "$LUMO_PACKAGING/lumo_agent.service" -scope all \
  -conf "$LUMO_PACKAGING/conf.yaml" >"$work/check_all.txt"
rc=$?
cat "$work/check_all.txt"
[[ $rc -eq 0 ]] && pass "lumo_check -scope all (shipped configuration, unit and a matching cgroup)" ||
  fail "lumo_check -scope all: status $rc"

# Pushed groups (the monitor reports one collection interval after start).
e2e_wait_for 30 grep -q '"group":"lumo_self_monitor"' "$work/kelpsim.out"
for group in agent lumo_agent_info lumo_kernel_status lumo_self_monitor; do
  n=$(grep -c "\"group\":\"$group\"" "$work/kelpsim.out")
  [[ $n -gt 0 ]] && pass "kelpsim received $n \"$group\" group(s)" || fail "kelpsim received no \"$group\" group"
done
grep '"group":"agent"' "$work/kelpsim.out" | grep -q '"name":"klat_' && pass "agent group has klat_ metrics" ||
  fail "agent group without klat_ metrics"

# The agent's CPU time over its run, for information (not a test of speed).
read -r utime stime starttime < <(awk '{ sub(/^.*\) /, ""); print $12, $13, $20 }' "/proc/$E2E_AGENT_PID/stat")
hz=$(getconf CLK_TCK)
uptime_s=$(cut -d' ' -f1 /proc/uptime)
awk -v u="$utime" -v s="$stime" -v st="$starttime" -v hz="$hz" -v up="$uptime_s" 'BEGIN {
  cpu = (u + s) / hz; wall = up - st / hz
  printf "info: agent CPU %.2f s over %.0f s (%.1f%% of one core)\n", cpu, wall, 100 * cpu / wall }'

# Orderly stop.
e2e_stop_agent 3
if [[ "$E2E_AGENT_RC" == 0 ]]; then
  pass "SIGTERM: exit 0 in ${E2E_AGENT_STOP_MS} ms"
else
  fail "SIGTERM: status $E2E_AGENT_RC"
fi
grep -q "SIGTERM received, shutting down" "$work/agent.out" "$E2E_ROOT/log/lumo_agent.log" &&
  pass "shutdown logged" || fail "no shutdown line in the log"

# The shipped configuration starts the agent (log to /opt/lumo_agent/log, here on tmpfs).
(cd "$E2E_ROOT/bin" && exec ./lumo -conf "$LUMO_PACKAGING/conf.yaml") >"$work/shipped.out" 2>&1 &
E2E_AGENT_PID=$!
E2E_PIDS+=("$E2E_AGENT_PID")
sleep 3
if kill -0 "$E2E_AGENT_PID" 2>/dev/null && e2e_stop_agent 3 && [[ "$E2E_AGENT_RC" == 0 ]]; then
  pass "agent runs on the shipped configuration"
  grep -q "Starting metrics exporter on 127.0.0.1:9477" "$E2E_ROOT/log/lumo_agent.log" &&
    pass "the shipped configuration serves metrics on 127.0.0.1:9477" || fail "no exporter on the shipped configuration"
else
  fail "agent on the shipped configuration: $(head -c 300 "$work/shipped.out")"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
exit 0
