#!/usr/bin/env bash
# Whole-system test of the agent under faults: one agent run of three and a half to four and a
# half minutes on the stand-ins.
#
#   fault_e2e.sh <lumo> <lumo_check> <lumo_decode> <modsim> <kelpsim>
#
# With B0, B1, B2, B3 the minute boundaries after the agent starts:
#   - the result directory is a tmpfs filled to the last byte once the agent runs, and kelpsim is
#     stopped at B0+3: round 1 ends at B1 without a block (the failed write is logged, nothing
#     torn is left, and lumo_check reports the round not written), the missing host agent is
#     told once and pushes are skipped quietly while collection goes on;
#   - at B1+20 the space is freed and kelpsim comes back (told once); at B1+22 lumo-trace-log1 is removed:
#     round 2 ends at B2 with a block again (records from both files until the removal), the
#     next round cannot open the removed file and the loop restarts 30 s later with the file
#     that is left;
#   - at B2+38 kelpsim takes the semaphore and is killed holding it: from then on every push
#     fails its bounded wait (code -104, the usual lines) instead of blocking its task;
#   - the workload is paused from B2+35 and runs only from B3+2 to B3+8, inside the round that
#     follows the restart; SIGTERM at B3+10, in the middle of that round and with the semaphore
#     still held, must end the agent with status 0 within the 5 s shutdown bound, log the
#     self-monitor summary and flush the ring file, which then holds exactly the records over
#     the threshold that the workload wrote in that window.
#
# Exit status: 0 pass, 1 fail, 77 skipped (not root, no /dev/fuse, no unshare).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

e2e_take_programs "" "$@"

e2e_enter_namespace "$@"

# ---- inside the private mount namespace ----
e2e_test_begin 20

data=/opt/lumo_agent/data
result=$data/result
E2E_RESULT=$result
log=/opt/lumo_agent/log/lumo_agent.log
threshold_ms=0.3000005
threshold_us=300.0005
cat >"$work/conf.yaml" <<EOF
global:
  env: dev
  log:
    level: 1
    enable_stdout: false
    enable_file: true
    file_path: $log
collector:
  interval_min: 1
  watch_dir: /sys/kernel/debug/lumo/
parser:
  level: default
  granularity: host
  output_dir: $data/
  send_threshold_ms: $threshold_ms
  recv_threshold_ms: $threshold_ms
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
EOF

# The result directory: a small tmpfs, filled to the last byte once the agent has made its
# files there.
mkdir -p "$data"
mount -t tmpfs -o mode=0755,size=64k lumo-e2e-full "$data"

# Seconds since the Unix epoch of a log line's time stamp ("YYYY/MM/DD HH:MM:SS ...").
log_time() { date -d "$(cut -c 1-19 <<<"$1" | tr / -)" +%s; }
sleep_until() {
  local now
  now=$(date +%s)
  (($1 > now)) && sleep "$(($1 - now))"
}
alive() { kill -0 "$E2E_AGENT_PID" 2>/dev/null || fail "agent exited ($1)"; }
# The modsim totals line "all ..." field $2 of the totals file $1.
total_of() { awk -v k="$2" '$1 == "all" { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$1"; }
ring_count() { "$E2E_ROOT/bin/lumo_decode" -file "$E2E_RING" -summary | sed -nE 's/^总写入记录数: *([0-9]+).*/\1/p'; }

e2e_start_kelpsim || exit 1
e2e_start_modsim -rate 400 -files 2 -stage_mix "2:40,0:30,16:30" -threshold_us "$threshold_us" -seed 11 || exit 1
if (($(e2e_to_boundary) < 8)); then
  sleep "$(($(e2e_to_boundary) + 1))"
fi
e2e_start_agent "$work/conf.yaml"
b0=$(($(date +%s) / 60 * 60 + 60))
e2e_wait_for 10 test -s "$data/result.state" || fail "the agent made no $data/result.state at start"
cat /dev/zero >"$data/filler" 2>/dev/null
[[ $(df --output=avail "$data" | tail -n 1) -eq 0 ]] || {
  fail "could not fill $data"
  exit 1
}
b1=$((b0 + 60)) b2=$((b0 + 120)) b3=$((b0 + 180))
e2e_log "agent pid $E2E_AGENT_PID; boundaries $(date -d @$b0 +%T), $(date -d @$b1 +%T), $(date -d @$b2 +%T), $(date -d @$b3 +%T)"

# ---- full result directory, host agent gone ----
sleep_until $((b0 + 3))
alive "before the faults"
kill -TERM "$E2E_KELPSIM_PID"
wait "$E2E_KELPSIM_PID" 2>/dev/null
e2e_log "kelpsim stopped"

sleep_until $((b1 + 20))
alive "with a full result directory and no host agent"
grep -q "ERROR: write file $result failed: write $result: no space left on device; the round is not in the file" \
  "$log" && pass "failed result write logged" || fail "no failed result write in the log"
[[ ! -s "$result" ]] && pass "no block, and nothing torn, in the full result file" ||
  fail "result file on the full disk holds $(wc -c <"$result") bytes"
"$E2E_ROOT/bin/lumo_check" -scope agent -conf "$work/conf.yaml" >"$work/check_full.txt"
grep -qE '\[FAIL\] agent\.result\.write +\[errcode=207\] .*no space left on device' "$work/check_full.txt" &&
  pass "lumo_check reports the round not written" || { cat "$work/check_full.txt"; fail "lumo_check did not report the round not written"; }
grep -q "collector round 1;start:" "$log" && pass "round 1 collected" || fail "round 1 not logged"
# kelpsim took its semaphore and region with it: the host agent is missing, which is told once,
# and the pushes meanwhile are skipped without a line of their own.
missing="ERROR: push: no host agent: semaphore sorrel-kelp-sem-2023 and shared memory sorrel-kelp-shm-2023 not found; pushes are skipped until it appears"
told=$(grep -cF "$missing" "$log")
[[ $told -eq 1 ]] && pass "missing host agent told once" || fail "missing host agent told $told times"
pushes=$(grep -c "^push data failed, return = -[0-9]*$" "$work/agent.out")
[[ $pushes -eq 0 ]] && pass "no channel lines while the host agent is missing" ||
  fail "$pushes \"push data failed, return = <code>\" lines while the host agent is missing"
for line in "push lumo data failed" "kernelstatus: push failed" "self_monitor: push failed"; do
  grep -qF "$line" "$log" && fail "logged while the host agent is missing: $line" || pass "not logged: $line"
done

# ---- space freed, host agent back, a record file removed ----
rm -f "$data/filler"
e2e_run_kelpsim || exit 1
kelp_before=$(wc -l <"$work/kelpsim.out")
sleep_until $((b1 + 22))
rm "$E2E_WATCH/lumo-trace-log1" || fail "cannot remove lumo-trace-log1"

if e2e_wait_for $((b2 + 20 - $(date +%s))) grep -q '^\[STATS\]' "$result"; then
  cat "$result"
  blocks=$(grep -c '^\[STATS\]' "$result")
  cnt=$(grep '^TcpToAckMetrics:' "$result" | sed -E 's/.* cnt=([0-9]+).*/\1/')
  [[ $blocks -eq 1 && ${cnt:-0} -gt 0 ]] && pass "round 2 block written once there was room (TcpToAck cnt=$cnt)" ||
    fail "round 2: $blocks block(s), TcpToAck cnt=${cnt:-none}"
  "$E2E_ROOT/bin/lumo_check" -scope agent -conf "$work/conf.yaml" >"$work/check_freed.txt"
  ! grep -q 'agent\.result\.write' "$work/check_freed.txt" && pass "lumo_check no longer reports a round not written" ||
    fail "lumo_check still reports a round not written after round 2"
else
  fail "no result block after the space was freed"
fi
e2e_wait_for 10 bash -c "tail -n +$((kelp_before + 1)) '$work/kelpsim.out' | grep -q '\"group\":\"agent\"'" &&
  pass "pushes reach kelpsim again" || fail "no agent group pushed after kelpsim came back"
back=$(grep -cF "INFO: push: host agent found, pushing again" "$log")
[[ $back -eq 1 ]] && pass "host agent's return told once" || fail "host agent's return told $back times"

sleep_until $((b2 + 35))
kill -USR2 "$E2E_MODSIM_PID"
alive "after the restart"
# Everything read so far was flushed at the end of round 2; the round after the restart
# starts by dropping what the paused workload left in the file.
at_pause=$(ring_count)
err_line=$(grep -m 1 "ERROR: read round err: open $E2E_WATCH/lumo-trace-log1: no such file or directory" "$log")
restart_line=$(grep -m 1 "INFO: restart collector, retry: 1, sleep 30s" "$log")
relist_line=$(grep "INFO: collector round 1; wait aligned start" "$log" | tail -n 1)
[[ -n "$err_line" ]] && pass "read round err for the removed file" || fail "no read round err for lumo-trace-log1"
if [[ -n "$restart_line" && -n "$relist_line" ]]; then
  waited=$(($(log_time "$relist_line") - $(log_time "$restart_line")))
  ((waited >= 30 && waited <= 31)) && pass "restart after ${waited}s: $relist_line" ||
    fail "restart waited ${waited}s"
else
  fail "no restart and new listing in the log"
fi

# ---- host agent killed while it holds the semaphore ----
sleep_until $((b2 + 38))
kill -USR1 "$E2E_KELPSIM_PID"
e2e_wait_for 5 grep -q "holding the semaphore" "$work/kelpsim.err" || fail "kelpsim did not take the semaphore"
kill -KILL "$E2E_KELPSIM_PID"
wait "$E2E_KELPSIM_PID" 2>/dev/null
e2e_log "kelpsim killed holding the semaphore"
out_at_kill=$(wc -l <"$work/agent.out")
err_at_kill=$(wc -l <"$work/agent.err")

# ---- SIGTERM in the middle of a round ----
sleep 1
e2e_modsim_totals "$work/totals_before.txt" || fail "no totals from modsim"
sleep_until $((b3 + 2))
kill -USR2 "$E2E_MODSIM_PID"
sleep_until $((b3 + 8))
kill -USR2 "$E2E_MODSIM_PID"
sleep 2
e2e_modsim_totals "$work/totals_after.txt" || fail "no totals from modsim"
before_term=$(ring_count)
over=$(($(total_of "$work/totals_after.txt" over_threshold) - $(total_of "$work/totals_before.txt" over_threshold)))
dropped=$(($(total_of "$work/totals_after.txt" dropped) - $(total_of "$work/totals_before.txt" dropped)))
[[ $dropped -eq 0 ]] || fail "modsim dropped $dropped records while the agent read"
alive "before SIGTERM, with the semaphore held by a dead host agent"
stuck=$(tail -n +$((out_at_kill + 1)) "$work/agent.out" | grep -c "^push data failed, return = -104$")
((stuck >= 1)) && pass "$stuck push attempts failed their semaphore wait (-104)" || fail "no push attempt failed with -104"
tail -n +$((err_at_kill + 1)) "$work/agent.err" | grep -q "^semaphore lock failed \[Connection timed out\]$" &&
  pass "semaphore wait timed out" || fail "no timed-out semaphore wait on standard error"
e2e_stop_agent 5
[[ "$E2E_AGENT_RC" == 0 ]] && ((E2E_AGENT_STOP_MS <= 5000)) &&
  pass "SIGTERM mid-round, semaphore held: exit 0 in ${E2E_AGENT_STOP_MS} ms" ||
  fail "SIGTERM mid-round, semaphore held: status $E2E_AGENT_RC after ${E2E_AGENT_STOP_MS:-?} ms"
sed -n '/SIGTERM received, shutting down/,$p' "$log" | grep -q "INFO: self_monitor summary: MaxRSS=" &&
  pass "self-monitor summary logged at shutdown" || fail "no self-monitor summary after SIGTERM"
final=$(ring_count)
if ((over > 0 && final == at_pause + over && final > before_term)); then
  pass "ring file flushed at SIGTERM: $at_pause + $over records ($before_term in the header before)"
else
  fail "ring file: $at_pause at the pause, $before_term before SIGTERM, ${final:-?} after;" \
    "modsim wrote $over over the threshold"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
exit 0
