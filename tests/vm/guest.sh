#!/usr/bin/env bash
# The eBPF end-to-end check as the virtual machine's init runs it (run.sh also runs it on the
# host, in a private mount namespace). One round, about two minutes.
#
# Three addresses over one veth pair between two network namespaces: A (10.213.7.1) and C
# (10.213.7.3) in the first, B (10.213.7.2) in the second. Before the agent starts, a client
# on C connects to a server on B's second port and waits (a connection older than the agent).
# Inside the round, a client on A exchanges N requests of SIZE bytes with a server on B that
# waits DELAY ms before each read, and C's client exchanges N2 with its prompt server. With
# granularity pod and level all, the round's block must show, per sender address and for each
# of send2qdisc, send2drv, send2ack and drv2recv: N for A, N2 for C, N+N2 for B (B answers
# both); A's drv2recv averaging about the wait and B's far less; send2ack at least send2drv.
# The delayed reads (over the receive export threshold) land in the ring file. The agent's
# start line names a method for every stage, lumo_check -scope module passes, and after
# SIGTERM the agent has exited 0 and none of its programs is left.
#
# The same round carries the kinds of connection whose sockets are IPv6 (../e2e/lib.sh,
# E2E_KINDS: a dual-stack server reached from an IPv4 client, a client connecting to an
# IPv4-mapped address, plain IPv6), N delayed exchanges each between addresses of their own: all
# three must show in the result block (the first two under their IPv4 addresses) and in the table
# of the probes' own reader (lumo_ebpf_tap, loaded beside the agent for the round), with exact
# counts and the wait.
#
# Environment: LUMO_VM_MODE "sanity" checks only the machine (BTF, cgroup2, bpftool, veth
# traffic) without the agent; LUMO_VM_SEND_PATH sets collector.ebpf.send_path; LUMO_VM_BIN
# is where lumo, lumo_check, lumo_decode, rrgen and lumo_ebpf_tap are (default /vm/bin); LUMO_E2E_WORK a work
# directory outside the mounts the set-up covers; LUMO_VM_DELAY_MS the server's wait before
# each read (DELAY, default 50). Exit status 0 pass, 1 fail.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# The initramfs has the library beside this script; the checkout has it in tests/e2e.
lib=$here/lib.sh
[[ -f "$lib" ]] || lib=$here/../e2e/lib.sh
# shellcheck source=../e2e/lib.sh
source "$lib"

bin=${LUMO_VM_BIN:-/vm/bin}
export LUMO_BIN_LUMO=$bin/lumo LUMO_BIN_CHECK=$bin/lumo_check LUMO_BIN_DECODE=$bin/lumo_decode
rrgen=$bin/rrgen
tap=$bin/lumo_ebpf_tap
mode=${LUMO_VM_MODE:-full}
send_path=${LUMO_VM_SEND_PATH:-}
LUMO_E2E_WORK=${LUMO_E2E_WORK:-$(mktemp -d /tmp/lumo-vm.XXXXXX)}

e2e_test_begin 60

N=30
N2=20
SIZE=64
DELAY_MS=${LUMO_VM_DELAY_MS:-50}
A_IP=$E2E_NS_A_IP
B_IP=$E2E_NS_B_IP
C_IP=10.213.7.3
PORT=5201
EARLY_PORT=5202

echo "kernel $(uname -r), mode $mode${send_path:+, send path $send_path}"
[[ -r /sys/kernel/btf/vmlinux ]] && pass "kernel BTF" || fail "no /sys/kernel/btf/vmlinux"
cg2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[[ -n "$cg2" ]] && pass "cgroup2 at $cg2" || fail "no cgroup2 mounted"
lumo_progs() { bpftool prog show | awk '/name lumo_/ { sub(":", "", $1); print $1 }' | sort; }
lumo_progs >"$work/progs.before" && pass "bpftool lists programs" || fail "bpftool prog show"

if ! e2e_start_netns_pair; then
  fail "veth between two network namespaces"
  exit 1
fi
ns_a=$E2E_NS_A
ns_b=$E2E_NS_B
nsenter -t "$ns_a" -n ip addr add "$C_IP/24" dev lumo-a || fail "second address $C_IP"
e2e_add_kind_addresses || fail "the kinds' addresses on the veth pair"

# The connection older than the agent: connected now, exchanging once the go file appears.
e2e_spawn early_server nsenter -t "$ns_b" -n "$rrgen" server -listen "$B_IP:$EARLY_PORT" -size "$SIZE" \
  -count "$N2"
e2e_wait_for 10 grep -q listening "$work/early_server.out" || fail "early rrgen server did not start"
e2e_spawn early_client nsenter -t "$ns_a" -n "$rrgen" client -bind "$C_IP" -connect "$B_IP:$EARLY_PORT" \
  -size "$SIZE" -count "$N2" -go_file "$work/go"
early_pid=$E2E_LAST_PID
e2e_wait_for 10 grep -q connected "$work/early_client.out" || fail "early client did not connect"

# traffic: the delayed exchanges from A, then the early connection's from C.
traffic() {
  e2e_spawn server nsenter -t "$ns_b" -n "$rrgen" server -listen "$B_IP:$PORT" -size "$SIZE" \
    -delay_ms "$DELAY_MS" -count "$N"
  e2e_wait_for 10 grep -q listening "$work/server.out" || fail "rrgen server did not start"
  nsenter -t "$ns_a" -n "$rrgen" client -connect "$B_IP:$PORT" -size "$SIZE" -count "$N" >"$work/client.out" 2>&1 ||
    fail "rrgen client: $(cat "$work/client.out")"
  touch "$work/go"
  for _ in $(seq 300); do
    kill -0 "$early_pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$early_pid" || fail "early client: $(cat "$work/early_client.out" "$work/early_client.err")"
  e2e_kind_exchanges "$rrgen" vm "$N" "$SIZE" "$DELAY_MS"
  e2e_log "traffic done: $(cat "$work/client.out"); early connection: $(tail -n 1 "$work/early_client.out")"
}

if [[ "$mode" == sanity ]]; then
  traffic
  grep -q "exchanges=$N " "$work/client.out" && pass "$N exchanges over veth" || fail "client: $(cat "$work/client.out")"
  grep -q "exchanges=$N2 " "$work/early_client.out" && pass "$N2 exchanges on the early connection" ||
    fail "early client: $(cat "$work/early_client.out")"
  for kind in "${E2E_KINDS[@]}"; do
    grep -q "exchanges=$N " "$work/client.$kind.vm.out" && pass "$kind: $N exchanges over veth" ||
      fail "$kind client: $(cat "$work/client.$kind.vm.out")"
  done
  exit $((failures > 0))
fi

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
${send_path:+  ebpf:
    send_path: $send_path
}parser:
  level: all
  granularity: pod
  output_dir: /opt/lumo_agent/
  send_threshold_ms: 1000
  recv_threshold_ms: 10
pusher:
  push: false
delay_export:
  enabled: true
  output_dir: /opt/lumo_agent/export
  disk_quota_mb: 16
  send_exceed_threshold_ms: 1000
  recv_exceed_threshold_ms: 10
EOF

e2e_start_agent "$work/conf.yaml"
# Attached, or gone (a load failure ends the agent at once).
attached_or_gone() { grep -q "ebpf source: probes attached" "$work/agent.out" || ! kill -0 "$E2E_AGENT_PID"; }
e2e_wait_for 90 attached_or_gone
if ! grep -q "ebpf source: probes attached" "$work/agent.out"; then
  if ! kill -0 "$E2E_AGENT_PID" 2>/dev/null; then
    wait "$E2E_AGENT_PID"
    fail "the agent exited with status $? before its probes were attached"
  fi
  fail "probes not attached: $(tail -n 3 "$work/agent.err")"
  exit 1
fi
pass "probes attached: $(grep -o 'send path on cgroup [^,]*' "$work/agent.out")"
mapfile -t our_ids < <(lumo_progs | comm -13 "$work/progs.before" -)
((${#our_ids[@]} > 0)) && pass "agent loaded ${#our_ids[@]} programs (${our_ids[*]})" || fail "no program of the agent loaded"

# The start line names the method of every stage.
stages=$(cat "$work/agent.out" "$work/agent.err" "$E2E_ROOT/log/lumo_agent.log" 2>/dev/null |
  grep -m1 -o "ebpf stages:.*")
if [[ -n "$stages" ]]; then
  echo "start line: $stages"
  for stage in send2qdisc send2drv send2ack drv2l4 drv2recv; do
    method=$(grep -oE "(^| )$stage=[^ ]+" <<<"$stages" | sed 's/.*=//')
    [[ -n "$method" && "$method" != off* ]] && pass "$stage measured by $method" ||
      fail "$stage: method ${method:-missing}"
  done
  grep -q "one by one" <<<"$stages" && fail "records not batched: $stages" || pass "records batched per CPU"
else
  fail "no 'ebpf stages:' line in the agent's output or log"
fi

e2e_tap_start "$tap" vm "${send_path:-auto}"

# The round that starts at the next boundary carries the traffic (a boundary only seconds away
# may come before the round loop is ready).
(($(e2e_to_boundary) < 5)) && sleep 6
sleep $(($(e2e_to_boundary) + 2))
traffic
e2e_tap_stop vm
echo "---- probes' reader"
cat "$work/tap.vm.out"

if ! e2e_wait_for $(($(e2e_to_boundary) + 60)) grep -q "^\[STATS\]\[$A_IP\]" "$E2E_RESULT"; then
  fail "no result block for $A_IP"
  exit 1
fi
sleep 2
echo "---- result"
cat "$E2E_RESULT"

# The probes' counters (summed over CPUs), in the order of enum lumo_counter: they tell why a
# record is missing.
counter_names=(dropped send_qdisc send_drv send_ack recv_l4 recv_tcp no_send_start no_rx_stamp clock_behind
  sockets_at_start records_ipv4 records_ipv4_mapped records_ipv6 no_send_start_qdisc no_send_start_drv
  no_send_start_ack)
echo "probe counters: $(bpftool -j map dump name lumo_counters 2>/dev/null |
  awk -v RS='"key":' -v names="${counter_names[*]}" 'BEGIN { split(names, name, " ") }
    NR > 1 && /^[0-9]/ { n = split($0, v, "\"value\":"); s = 0; for (i = 2; i <= n; i++) s += v[i] + 0
             printf "%s=%d ", name[$0 + 1], s }')"

e2e_check_ebpf_block "$A_IP" "$N" "$C_IP" "$N2" "$B_IP" $((N + N2))
e2e_check_ebpf_wait "$A_IP" "$B_IP" "$DELAY_MS"
e2e_check_kinds vm "$N" "$DELAY_MS" "" "${E2E_KINDS[@]}"
e2e_check_kinds vm "$N" "$DELAY_MS" "$work/tap.vm.out" "${E2E_KINDS[@]}"

# Slow-record export: exactly the reads over the threshold, with their addresses; nearly all the
# delayed reads are (on an emulated CPU the first request can come after the server's first
# wait has passed, and that read stays under it).
exceed=$(e2e_result_value DrvToRecvMetrics "$A_IP" exceed_thresh_cnt)
((${exceed:-0} >= N - 3)) && pass "$exceed of $N delayed reads over the threshold" ||
  fail "only ${exceed:-0} of $N delayed reads over the threshold"
if e2e_wait_for 20 test -s "$E2E_RING"; then
  "$E2E_ROOT/bin/lumo_decode" -file "$E2E_RING" -format csv </dev/null >"$work/ring.csv"
  rows=$(grep -c ",$A_IP:[0-9]*->$B_IP:$PORT,drv2recv," "$work/ring.csv")
  [[ "$rows" == "$exceed" ]] && pass "ring file: $rows drv2recv records $A_IP -> $B_IP:$PORT" ||
    fail "ring file: $rows drv2recv records $A_IP -> $B_IP:$PORT, want $exceed"
else
  fail "no ring file at $E2E_RING"
fi

e2e_check_ebpf_module "$work/check_module.txt" ""

# SIGTERM: exit 0, and no program of the agent is left.
e2e_stop_ebpf_agent "" 30 "${our_ids[@]}"

exit $((failures > 0))
