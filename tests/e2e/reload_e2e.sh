#!/usr/bin/env bash
# Whole-system test of the configuration reload: one agent run of three to four minutes.
#
#   reload_e2e.sh <lumo> <lumo_check> <lumo_decode> <modsim> <kelpsim>
#
# The agent starts with level "default" and granularity "host". Once the first round's block
# is written, the configuration file is rewritten to level "all" and granularity "pod" (and
# self_monitor.sample_interval_sec 5 -> 10, whose "config reloaded" log line shows when the
# agent has read the new file). The reload must come within one reload period (30 s), and the
# round that starts after it must write one block per source address with the eight interval
# lines of that address, and push metrics tagged source_ip to kelpsim. modsim writes records
# of all eight intervals from three source addresses all along.
#
# Exit status: 0 pass, 1 fail, 77 skipped (not root, no /dev/fuse, no unshare).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

e2e_take_programs "" "$@"

e2e_enter_namespace "$@"

# ---- inside the private mount namespace ----
e2e_test_begin 60

# $1 level, $2 granularity, $3 self-monitor sample interval (the reload marker).
write_conf() {
  cat <<EOF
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
  level: $1
  granularity: $2
  output_dir: /opt/lumo_agent/
  send_threshold_ms: 0.3
  recv_threshold_ms: 0.3
  enable_percentile: false
pusher:
  push: true
  method: kelp
self_monitor:
  enable: true
  sample_interval_sec: $3
delay_export:
  enabled: false
kernel:
  atomic_wrt: 2
resource_limit:
  cpu_cores: "0"
  cpu_usage_limit: "50"
  memory_limit: "512M"
EOF
}

sources=(10.0.0.1 10.0.0.2 10.0.0.3)
names=(TcpToAckMetrics SendToDrvMetrics Send2WriteMetrics Send2QdiscMetrics Send2QdiscOrphanMetrics
  Send2DrvOrphanMetrics DrvToRecvMetrics DrvToL4Metrics)
default_names=(TcpToAckMetrics SendToDrvMetrics DrvToL4Metrics)

write_conf default host 5 >"$work/conf.yaml"
e2e_start_kelpsim || exit 1
# End stages of all eight intervals: send2ack 2, send2drv 0, send2write 14, send2qdisc 1,
# the orphan intervals 17 and 18, drv2recv 11, drv2l4 16.
e2e_start_modsim -rate 1000 -files 2 -stage_mix "2:20,0:15,14:10,1:15,17:10,18:10,11:10,16:10" \
  -src "10.0.0.1:80,10.0.0.2:443,10.0.0.3:8443" -seed 9 || exit 1

if (($(e2e_to_boundary) < 8)); then
  sleep "$(($(e2e_to_boundary) + 1))"
fi
e2e_start_agent "$work/conf.yaml"
boundary=$(($(date +%s) / 60 * 60 + 60))
e2e_log "agent pid $E2E_AGENT_PID; first round $(date -d @$boundary +%T) .. $(date -d @$((boundary + 60)) +%T)"

# ---- first round: level default, host granularity ----
if ! e2e_wait_for $((boundary + 90 - $(date +%s))) grep -q '^\[STATS\]' "$E2E_RESULT"; then
  fail "no result block within 30 s after the first round"
  exit 1
fi
sleep 1
cp "$E2E_RESULT" "$work/result.round1"
echo "---- result after the first round"
cat "$work/result.round1"
if [[ $(grep -c '^\[STATS\]$' "$work/result.round1") -eq 1 ]] && ! grep -q 'source_ip' "$work/result.round1"; then
  pass "first round: one host block without source addresses"
else
  fail "first round: not a single host block"
fi
n=$(grep -cE '^[A-Za-z0-9]+Metrics: cnt=[1-9]' "$work/result.round1")
missing=0
for name in "${default_names[@]}"; do
  grep -qE "^$name: cnt=[1-9]" "$work/result.round1" || missing=1
done
[[ $n -eq 3 && $missing -eq 0 ]] && pass "first round: the three intervals of level default" ||
  fail "first round: $n interval lines, want ${default_names[*]}"

# ---- rewrite the configuration; the reload task reads it within 30 s ----
kelp_before=$(wc -l <"$work/kelpsim.out")
grep -q '"source_ip"' "$work/kelpsim.out" && fail "source_ip tags pushed before the reload"
write_conf all pod 10 >"$E2E_ROOT/config/conf.yaml.new"
mv "$E2E_ROOT/config/conf.yaml.new" "$E2E_ROOT/config/conf.yaml"
rewritten=$(date +%s)
e2e_log "configuration rewritten: level all, granularity pod"
if e2e_wait_for 35 grep -q 'self_monitor: config reloaded sample=10s' "$work/agent.out"; then
  stamp=$(grep -m1 'self_monitor: config reloaded sample=10s' "$work/agent.out" | awk '{ print $1, $2 }')
  reloaded=$(date -d "${stamp//\//-}" +%s)
  delay=$((reloaded - rewritten))
  ((delay <= 31)) && pass "configuration reloaded ${delay} s after the rewrite" ||
    fail "configuration reloaded ${delay} s after the rewrite (over 30 s)"
else
  fail "no reload of the rewritten configuration within 35 s"
  exit 1
fi

# ---- the round that starts after the reload: level all, per source address ----
next=$(((reloaded / 60 + 1) * 60))
sleep "$((next + 30 - $(date +%s)))"
lines_before=$(wc -l <"$E2E_RESULT")
e2e_log "checking the round $(date -d @$next +%T) .. $(date -d @$((next + 60)) +%T)"
blocks_after() { [[ $(tail -n +"$((lines_before + 1))" "$E2E_RESULT" | grep -c '^\[STATS\]\[') -ge $1 ]]; }
if ! e2e_wait_for $((next + 90 - $(date +%s))) blocks_after "${#sources[@]}"; then
  fail "no per-address blocks within 30 s after the round"
fi
sleep 1
tail -n +"$((lines_before + 1))" "$E2E_RESULT" >"$work/result.reloaded"
echo "---- result of the round after the reload"
cat "$work/result.reloaded"
grep -q '^\[STATS\]$' "$work/result.reloaded" && fail "a host block after the reload"
for ip in "${sources[@]}"; do
  # The block of this address: from its header to the next header.
  block=$(awk -v h="[STATS][$ip]" '$0 == h { on = 1; next } /^\[STATS\]/ { on = 0 } on' "$work/result.reloaded")
  if [[ -z "$block" ]]; then
    fail "no block for source address $ip"
    continue
  fi
  grep -qE "^\[source_ip=$ip\] tuple_cnt=[0-9]+$" <<<"$block" || fail "$ip: no [source_ip=$ip] tuple_cnt line"
  missing=()
  for name in "${names[@]}"; do
    grep -qE "^$name\[source_ip=$ip\]: cnt=[1-9][0-9]* avg=[0-9.]+us max=[0-9.]+us exceed_thresh_cnt=[0-9]+$" \
      <<<"$block" || missing+=("$name")
  done
  n=$(grep -cE 'Metrics(\[[^]]*\])?: cnt=' <<<"$block")
  if [[ ${#missing[@]} -eq 0 && $n -eq 8 ]]; then
    pass "$ip: the eight interval lines"
  else
    fail "$ip: $n interval lines, missing or empty: ${missing[*]}"
  fi
done

# Per-address groups pushed after the reload, every metric tagged with its address.
for ip in "${sources[@]}"; do
  if e2e_wait_for 20 bash -c "tail -n +$((kelp_before + 1)) '$work/kelpsim.out' | grep -q '\"source_ip\":\"$ip\"'"; then
    pass "kelpsim received metrics tagged source_ip $ip"
  else
    fail "kelpsim received no metric tagged source_ip $ip"
  fi
done
tail -n +"$((kelp_before + 1))" "$work/kelpsim.out" | grep '"source_ip"' | head -n 1 | cut -c 1-400
if tail -n +"$((kelp_before + 1))" "$work/kelpsim.out" | grep '"source_ip"' |
  awk '{ sub(/^\{"name":"[^"]*"/, ""); n = gsub(/"name":/, ""); t = gsub(/"source_ip":/, ""); if (n == 0 || n != t) bad++ }
       END { exit !(NR > 0 && bad == 0) }'; then
  pass "every metric of the per-address groups carries source_ip"
else
  fail "per-address groups with untagged metrics"
fi

e2e_stop_agent 3
[[ "$E2E_AGENT_RC" == 0 ]] && pass "SIGTERM: exit 0 in ${E2E_AGENT_STOP_MS} ms" || fail "SIGTERM: status $E2E_AGENT_RC"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
exit 0
