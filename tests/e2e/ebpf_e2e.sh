#!/usr/bin/env bash
# Whole-system test of the eBPF record source on real TCP traffic (one round, about two
# minutes).
#
#   ebpf_e2e.sh <lumo> <lumo_check> <lumo_decode> <modsim> <kelpsim> <rrgen>
#
# Two private network namespaces (each held by a sleeping process, so nothing named is left
# on the host) are joined by a veth pair. Inside one round, rrgen's client in the first sends
# N small requests (SIZE bytes) to the server in the second (TCP_NODELAY); the server waits DELAY ms
# before each read and echoes. With granularity pod and level all the round's result block
# must show, per sender address: N send2qdisc, send2drv and send2ack samples; N drv2recv
# samples (one per read); the delayed reads (the client's data) averaging about DELAY, the
# client's own reads far less; send2ack at least send2drv. The delayed reads are over the
# receive export threshold, so exactly those N land in the ring file with their addresses.
# The kernel status push carries the probes' counters, lumo_check -scope module checks the
# running probes, and after SIGTERM the agent has exited 0 and none of its programs is left.
#
# Exit status: 0 pass, 1 fail, 77 skipped (not root, no kernel BTF, kernel older than 6.15,
# agent built without the eBPF source, no ip/nsenter/bpftool).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

e2e_take_programs "<rrgen>" "$@"
export LUMO_RRGEN=$6

if [[ "${LUMO_E2E_INNER:-}" != 1 ]] && why=$(e2e_ebpf_unsupported); then
  echo "SKIP: $why"
  exit 77
fi

e2e_enter_namespace "$@"

# ---- inside the private mount namespace ----
e2e_test_begin 40

N=30
SIZE=64
DELAY_MS=30
A_IP=$E2E_NS_A_IP
B_IP=$E2E_NS_B_IP
PORT=5201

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
  source: ebpf
parser:
  level: all
  granularity: pod
  output_dir: /opt/lumo_agent/
  send_threshold_ms: 1000
  recv_threshold_ms: 10
pusher:
  push: true
  method: kelp
delay_export:
  enabled: true
  output_dir: /opt/lumo_agent/export
  disk_quota_mb: 16
  send_exceed_threshold_ms: 1000
  recv_exceed_threshold_ms: 10
EOF

e2e_start_kelpsim || exit 1

if ! e2e_start_netns_pair; then
  fail "veth between two network namespaces"
  exit 1
fi
ns_a=$E2E_NS_A
ns_b=$E2E_NS_B

# Start close enough to a boundary that the first round begins soon. The programs that
# appear with the agent are its own (other agents may run on this host).
lumo_progs() { bpftool prog show | awk '/name lumo_/ { sub(":", "", $1); print $1 }' | sort; }
lumo_progs >"$work/progs.before"
(($(e2e_to_boundary) > 25)) && sleep $(($(e2e_to_boundary) - 20))
e2e_start_agent "$work/conf.yaml"
if ! e2e_wait_for 30 grep -q "ebpf source: probes attached" "$work/agent.out"; then
  fail "probes not attached: $(cat "$work/agent.err")"
  exit 1
fi
pass "probes attached: $(grep -o 'send path on cgroup [^,]*' "$work/agent.out")"
mapfile -t our_ids < <(lumo_progs | comm -13 "$work/progs.before" -)
[[ ${#our_ids[@]} -eq 4 ]] && pass "agent loaded 4 programs (${our_ids[*]})" ||
  fail "agent loaded ${#our_ids[@]} programs, want 4"

# The round that starts at the next boundary carries the traffic.
sleep $(($(e2e_to_boundary) + 2))
e2e_spawn server nsenter -t "$ns_b" -n "$LUMO_RRGEN" server -listen "$B_IP:$PORT" -size "$SIZE" \
  -delay_ms "$DELAY_MS" -count "$N"
e2e_wait_for 5 grep -q listening "$work/server.out" || fail "rrgen server did not start"
nsenter -t "$ns_a" -n "$LUMO_RRGEN" client -connect "$B_IP:$PORT" -size "$SIZE" -count "$N" >"$work/client.out" 2>&1 ||
  fail "rrgen client: $(cat "$work/client.out")"
e2e_log "traffic done: $(cat "$work/client.out")"

if ! e2e_wait_for $(($(e2e_to_boundary) + 30)) grep -q "^\[STATS\]\[$A_IP\]" "$E2E_RESULT"; then
  fail "no result block for $A_IP"
  exit 1
fi
sleep 1
echo "---- result"
cat "$E2E_RESULT"

e2e_check_ebpf_block "$A_IP" "$N" "$B_IP" "$N"
e2e_check_ebpf_wait "$A_IP" "$B_IP" "$DELAY_MS"

# Slow-record export: exactly the delayed reads, with their addresses.
if e2e_wait_for 10 test -s "$E2E_RING"; then
  "$E2E_ROOT/bin/lumo_decode" -file "$E2E_RING" -format csv </dev/null >"$work/ring.csv"
  rows=$(grep -c ",$A_IP:[0-9]*->$B_IP:$PORT,drv2recv," "$work/ring.csv")
  [[ "$rows" == "$N" ]] && pass "ring file: $rows drv2recv records $A_IP -> $B_IP:$PORT" ||
    fail "ring file: $rows drv2recv records $A_IP -> $B_IP:$PORT, want $N"
  others=$(grep -E ",($A_IP|$B_IP):" "$work/ring.csv" | grep -vc ",$A_IP:[0-9]*->$B_IP:$PORT,drv2recv,")
  [[ "$others" == 0 ]] && pass "ring file: nothing else of the test's traffic" ||
    fail "ring file: $others other records of the test's traffic"
else
  fail "no ring file at $E2E_RING"
fi

# The kernel status push carries the probes' counters.
if e2e_wait_for 20 grep -q '"group":"lumo_kernel_status"' "$work/kelpsim.out"; then
  status=$(grep '"group":"lumo_kernel_status"' "$work/kelpsim.out" | tail -n 1)
  for key in dropped ebpf_send_qdisc ebpf_send_drv ebpf_send_ack ebpf_recv_l4 ebpf_recv_tcp; do
    grep -q "\"name\":\"$key\"" <<<"$status" && pass "kernel status push has $key" ||
      fail "kernel status push lacks $key"
  done
else
  fail "no lumo_kernel_status push"
fi

# lumo_check's module scope checks the probes instead of the module.
"$E2E_ROOT/bin/lumo_check" -scope module -conf "$E2E_ROOT/config/conf.yaml" >"$work/check_module.txt" 2>&1
rc=$?
cat "$work/check_module.txt"
[[ $rc -eq 0 ]] && pass "lumo_check -scope module: status 0" || fail "lumo_check -scope module: status $rc"

# SIGTERM: exit 0, and every program of this agent is gone.
e2e_stop_agent 10
[[ "$E2E_AGENT_RC" == 0 ]] && pass "agent exit status 0 on SIGTERM" || fail "agent exit status $E2E_AGENT_RC"
left=()
for _ in $(seq 20); do
  left=()
  for id in "${our_ids[@]}"; do
    bpftool prog show id "$id" >/dev/null 2>&1 && left+=("$id")
  done
  ((${#left[@]} == 0)) && break
  sleep 0.25
done
[[ ${#left[@]} -eq 0 ]] && pass "no program of the agent left loaded" || fail "programs left loaded: ${left[*]}"
grep -q lumo-cgroup2 /proc/self/mountinfo && fail "a private cgroup2 mount is left" || pass "no cgroup2 mount left"

exit $((failures > 0))
