#!/usr/bin/env bash
# Whole-system test of the eBPF record source on real TCP traffic, once with each send method
# (TX timestamping where the kernel has it, and tracepoints), about two minutes each.
#
#   ebpf_e2e.sh <lumo> <lumo_check> <lumo_decode> <modsim> <kelpsim> <rrgen> <lumo_ebpf_tap>
#
# Two private network namespaces (each held by a sleeping process, so nothing named is left
# on the host) are joined by a veth pair. Per method: a first rrgen client in the first
# namespace connects to a server in the second BEFORE the agent starts (a connection older
# than the agent) and waits; inside the agent's first round it and a second client each send N
# small requests (SIZE bytes) to their server (TCP_NODELAY), which waits DELAY ms before each
# read and echoes. With granularity pod and level all the round's result block must show, per
# sender address: 2N send2qdisc, send2drv and send2ack samples (the early connection's sends
# too); 2N drv2recv samples (one per read); the delayed reads (the clients' data) averaging
# about DELAY, the server's replies far less; send2ack at least send2drv. The delayed reads
# are over the receive export threshold, so they (and whatever else crossed a threshold) land
# in the ring file with their addresses. The start line names each stage's method, the kernel
# status push carries the probes' counters, /metrics (exact quantiles on) passes promtool and
# serves those counters as counters and no series of the intervals the probes never fill,
# lumo_check -scope module names the running methods and reports the counters, and after SIGTERM the agent has exited 0 and none of its programs is left. Finally the two methods must agree: equal counts per stage and address,
# and the delayed sender's send2ack within 10 %.
#
# The same round carries the three kinds of connection whose sockets are IPv6 (lib.sh,
# E2E_KINDS): a dual-stack server reached from an IPv4 client, a client connecting to an
# IPv4-mapped address, and plain IPv6, each exchanging N delayed requests between addresses of
# its own. Each must show in the result block with exact counts and the wait, the first two
# under their IPv4 addresses, the third under its IPv6 address; and the same in the table of the
# probes' own reader (lumo_ebpf_tap), loaded beside the agent for the round. The
# kernel status push carries the counters by family, and lumo_check, run while a second set of
# the probes with the other send method is loaded, names the checked agent's methods.
#
# LUMO_E2E_SEND_PATHS (default "auto trace"; auto falls back to trace where the kernel lacks
# TX timestamping) chooses the runs.
#
# Exit status: 0 pass, 1 fail, 77 skipped (not root, no kernel BTF, agent built without the
# eBPF source, no ip/nsenter/bpftool).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

e2e_take_programs "<rrgen> <lumo_ebpf_tap>" "$@"
export LUMO_RRGEN=$6 LUMO_TAP=$7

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
EARLY_PORT=5202
read -r -a methods <<<"${LUMO_E2E_SEND_PATHS:-auto trace}"

e2e_start_kelpsim || exit 1
exporter_port=$(e2e_free_port) || exit 1

if ! e2e_start_netns_pair; then
  fail "veth between two network namespaces"
  exit 1
fi
ns_a=$E2E_NS_A
ns_b=$E2E_NS_B
e2e_add_kind_addresses || fail "the kinds' addresses on the veth pair"

# The programs that appear with the agent are its own (other agents may run on this host).
lumo_progs() { bpftool prog show | awk '/name lumo_/ { sub(":", "", $1); print $1 }' | sort; }

# value <result file> <metric line name> <address> <field>: the field in the first block's line.
value() {
  grep -m1 "^$2\[source_ip=$3\]:" "$1" | sed -E "s/.* $4=([0-9.]+).*/\1/"
}

write_conf() {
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
  ebpf:
    send_path: $1
parser:
  level: all
  granularity: pod
  output_dir: /opt/lumo_agent/
  send_threshold_ms: 1000
  recv_threshold_ms: 10
  enable_percentile: true
pusher:
  push: true
  method: kelp
delay_export:
  enabled: true
  output_dir: /opt/lumo_agent/export
  disk_quota_mb: 16
  send_exceed_threshold_ms: 1000
  recv_exceed_threshold_ms: 10
exporter:
  listen: 127.0.0.1:$exporter_port
EOF
}

# /metrics with percentiles on, in pod granularity: promtool finds nothing to lint, the probes'
# counters are counters (records per stage at least the test's own sends), and only the
# intervals the probes measure have series. $1 names the run.
check_metrics() {
  local prefix="$1: " m=$work/metrics.$1.txt lint name qdisc
  if ! curl -sf -o "$m" "http://127.0.0.1:$exporter_port/metrics"; then
    fail "${prefix}GET /metrics"
    return
  fi
  lint=$(promtool check metrics <"$m" 2>&1)
  [[ $? -eq 0 && -z "$lint" ]] && pass "${prefix}promtool check metrics: clean" ||
    fail "${prefix}promtool check metrics: $lint"
  grep -q "^lumo_delay_round_quantile_seconds{interval=\"drv2recv\",source_ip=\"$A_IP\",percentile=\"0.99\"} " "$m" &&
    pass "${prefix}exact quantiles labelled percentile" || fail "${prefix}no percentile=\"0.99\" series for $A_IP"
  for name in dropped send_qdisc send_drv send_ack recv_l4 recv_tcp no_send_start no_rx_stamp clock_behind \
    sockets_at_start; do
    grep -q "^# TYPE lumo_ebpf_${name}_total counter$" "$m" || fail "${prefix}/metrics lacks counter lumo_ebpf_${name}_total"
  done
  qdisc=$(awk '$1 == "lumo_ebpf_send_qdisc_total" { print $2 }' "$m")
  ((${qdisc:-0} >= 2 * N)) && pass "${prefix}lumo_ebpf_send_qdisc_total=$qdisc" ||
    fail "${prefix}lumo_ebpf_send_qdisc_total=${qdisc:-none}, want at least $((2 * N))"
  grep -Eq 'interval="(send2write|send2qdisc_orphan|send2drv_orphan)"' "$m" &&
    fail "${prefix}/metrics has series of intervals the probes never fill" ||
    pass "${prefix}no series of the intervals the probes never fill"
}

# One agent run with collector.ebpf.send_path $1; its result file stays as $work/result.$1 and
# the send method the agent chose in $work/method.$1.
run_method() {
  local path=$1 want=$((2 * N)) our_ids=() expect
  echo "==== send_path: $path"
  write_conf "$path"
  rm -f "$E2E_RESULT" "$E2E_RING" "$work/go.$path"
  : >"$work/kelpsim.out"

  # The early connection: established now, exchanging only once the round runs.
  e2e_spawn "early_server.$path" nsenter -t "$ns_b" -n "$LUMO_RRGEN" server -listen "$B_IP:$EARLY_PORT" \
    -size "$SIZE" -delay_ms "$DELAY_MS" -count "$N"
  e2e_wait_for 5 grep -q listening "$work/early_server.$path.out" || fail "$path: early rrgen server did not start"
  e2e_spawn "early_client.$path" nsenter -t "$ns_a" -n "$LUMO_RRGEN" client -connect "$B_IP:$EARLY_PORT" \
    -size "$SIZE" -count "$N" -go_file "$work/go.$path"
  local early_pid=$E2E_LAST_PID
  e2e_wait_for 5 grep -q connected "$work/early_client.$path.out" || fail "$path: early client did not connect"

  # Start close enough to a boundary that the first round begins soon.
  lumo_progs >"$work/progs.before"
  (($(e2e_to_boundary) > 25)) && sleep $(($(e2e_to_boundary) - 20))
  rm -f "$work/agent.out" "$work/agent.err"
  e2e_start_agent "$work/conf.yaml"
  if ! e2e_wait_for 30 grep -q "ebpf stages:" "$work/agent.out"; then
    fail "$path: probes not attached: $(cat "$work/agent.err")"
    touch "$work/go.$path"
    return 1
  fi
  local stages
  stages=$(grep -o "ebpf stages: .*" "$work/agent.out" | head -n 1)
  echo "$stages"
  expect=$(sed -E 's/.* send2ack=([a-z_]+).*/\1/' <<<"$stages")
  echo "$expect" >"$work/method.$path"
  [[ $path == auto || $expect == "$path" ]] && pass "$path: send path measured by $expect" ||
    fail "$path: send path measured by $expect"
  for st in send2qdisc send2drv send2ack; do
    grep -q " $st=$expect" <<<"$stages" || grep -q "^ebpf stages: $st=$expect" <<<"$stages" ||
      fail "$path: start line: $st not by $expect"
  done
  grep -q " drv2l4=tcp_probe drv2recv=copy_user" <<<"$stages" && pass "$path: start line: receive stages" ||
    fail "$path: start line: receive stages"
  grep -q "one by one" <<<"$stages" && fail "$path: records not batched" || pass "$path: records batched per CPU"
  mapfile -t our_ids < <(lumo_progs | comm -13 "$work/progs.before" -)
  ((${#our_ids[@]} >= 4)) && pass "$path: agent loaded ${#our_ids[@]} programs" ||
    fail "$path: agent loaded ${#our_ids[@]} programs"
  e2e_tap_start "$LUMO_TAP" "$path" "$path"

  # The round that starts at the next boundary carries the traffic.
  sleep $(($(e2e_to_boundary) + 2))
  e2e_spawn "server.$path" nsenter -t "$ns_b" -n "$LUMO_RRGEN" server -listen "$B_IP:$PORT" -size "$SIZE" \
    -delay_ms "$DELAY_MS" -count "$N"
  e2e_wait_for 5 grep -q listening "$work/server.$path.out" || fail "$path: rrgen server did not start"
  touch "$work/go.$path"
  nsenter -t "$ns_a" -n "$LUMO_RRGEN" client -connect "$B_IP:$PORT" -size "$SIZE" -count "$N" \
    >"$work/client.$path.out" 2>&1 || fail "$path: rrgen client: $(cat "$work/client.$path.out")"
  wait "$early_pid" || fail "$path: early client: $(cat "$work/early_client.$path.out")"
  e2e_kind_exchanges "$LUMO_RRGEN" "$path" "$N" "$SIZE" "$DELAY_MS"
  e2e_log "traffic done: $(cat "$work/client.$path.out"); early: $(tail -n 1 "$work/early_client.$path.out")"
  e2e_tap_stop "$path"
  echo "---- probes' reader"
  cat "$work/tap.$path.out"

  if ! e2e_wait_for $(($(e2e_to_boundary) + 30)) grep -q "^\[STATS\]\[$A_IP\]" "$E2E_RESULT"; then
    fail "$path: no result block for $A_IP"
    e2e_stop_agent 10
    return 1
  fi
  sleep 1
  local r=$work/result.$path
  cp "$E2E_RESULT" "$r"
  echo "---- result"
  cat "$r"

  e2e_check_ebpf_block "$A_IP" "$want" "$B_IP" "$want"
  e2e_check_ebpf_wait "$A_IP" "$B_IP" "$DELAY_MS"
  e2e_check_kinds "$path" "$N" "$DELAY_MS" "" "${E2E_KINDS[@]}"
  e2e_check_kinds "$path" "$N" "$DELAY_MS" "$work/tap.$path.out" "${E2E_KINDS[@]}"
  grep -q '::ffff:' "$r" && fail "$path: an IPv4-mapped address in the result file" ||
    pass "$path: no IPv4-mapped address in the result file"
  local bad
  bad=$(awk '$1 == "bad" { print $2 }' "$work/tap.$path.out")
  [[ "$bad" == 0 ]] && pass "$path: the probes' reader found whole records only" ||
    fail "$path: the probes' reader skipped ${bad:-?} bytes that were no record"

  # Slow-record export: exactly the records over a threshold, the delayed reads nearly all of
  # them (a read the loaded machine let through at once stays under it; so does the early
  # server's first, whose wait passed before its request came).
  local rows others exceed_reads exceed_all
  exceed_reads=$(value "$r" DrvToRecvMetrics "$A_IP" exceed_thresh_cnt)
  exceed_all=$(grep -E "\[source_ip=($A_IP|$B_IP)\]: " "$r" | sed -E 's/.*exceed_thresh_cnt=([0-9]+).*/\1/' |
    awk '{ s += $1 } END { print s + 0 }')
  ((exceed_reads >= want - 3)) && pass "$path: $exceed_reads of $want delayed reads over the threshold" ||
    fail "$path: only ${exceed_reads:-0} of $want delayed reads over the threshold"
  if e2e_wait_for 10 test -s "$E2E_RING"; then
    "$E2E_ROOT/bin/lumo_decode" -file "$E2E_RING" -format csv </dev/null >"$work/ring.$path.csv"
    rows=$(grep -Ec ",$A_IP:[0-9]*->$B_IP:($PORT|$EARLY_PORT),drv2recv," "$work/ring.$path.csv")
    [[ "$rows" == "$exceed_reads" ]] && pass "$path: ring file: $rows drv2recv records $A_IP -> $B_IP" ||
      fail "$path: ring file: $rows drv2recv records $A_IP -> $B_IP, want $exceed_reads"
    others=$(grep -Ec ",($A_IP|$B_IP):" "$work/ring.$path.csv")
    [[ "$others" == "$exceed_all" ]] && pass "$path: ring file: every record over a threshold, nothing else" ||
      fail "$path: ring file: $others records of the test's traffic, want $exceed_all"
  else
    fail "$path: no ring file at $E2E_RING"
  fi

  # The kernel status push carries the probes' counters.
  local status key
  if e2e_wait_for 20 grep -q '"group":"lumo_kernel_status"' "$work/kelpsim.out"; then
    status=$(grep '"group":"lumo_kernel_status"' "$work/kelpsim.out" | tail -n 1)
    for key in dropped ebpf_send_qdisc ebpf_send_drv ebpf_send_ack ebpf_recv_l4 ebpf_recv_tcp ebpf_records_ipv4 \
      ebpf_records_ipv4_mapped ebpf_records_ipv6 ebpf_no_send_start_qdisc ebpf_no_send_start_drv \
      ebpf_no_send_start_ack; do
      grep -q "\"name\":\"$key\"" <<<"$status" || fail "$path: kernel status push lacks $key"
    done
    pass "$path: kernel status push carries the probes' counters"
  else
    fail "$path: no lumo_kernel_status push"
  fi
  check_metrics "$path"
  # The reader's own counters (every socket of the host, so at least the test's): the IPv4
  # traffic of IPv6 sockets (the dual-stack server, the mapped client) and the IPv6 connection,
  # each side's five stages.
  local family got
  for family in ipv4_mapped ipv6; do
    got=$(awk -v k="ebpf_records_$family" '$1 == "counter" && $2 == k { print $3 }' "$work/tap.$path.out")
    ((${got:-0} >= 8 * N)) && pass "$path: probes' reader counted $got records of $family" ||
      fail "$path: probes' reader counted ${got:-no} records of $family, want at least $((8 * N))"
  done

  # lumo_check's module scope checks the probes instead of the module, and names the methods of
  # the agent it checks, not those of other probes loaded beside it (here a second set with the
  # other send method).
  local other=trace
  [[ $expect == trace ]] && other=tstamp
  e2e_tap_start "$LUMO_TAP" "decoy.$path" "$other"
  e2e_check_ebpf_module "$work/check_module.$path.txt" "$path: "
  e2e_tap_stop "decoy.$path"
  grep -Eq "dropped=[0-9]+ ebpf_send_qdisc=[0-9]+" "$work/check_module.$path.txt" &&
    pass "$path: lumo_check reports the probes' counters" || fail "$path: lumo_check does not report the probes' counters"
  grep -q "send2ack=$expect" "$work/check_module.$path.txt" && pass "$path: lumo_check names send2ack=$expect" ||
    fail "$path: lumo_check does not name send2ack=$expect"

  # SIGTERM: exit 0, and every program of this agent is gone.
  e2e_stop_ebpf_agent "$path: " 10 "${our_ids[@]}"
  grep -q lumo-cgroup2 /proc/self/mountinfo && fail "$path: a private cgroup2 mount is left" ||
    pass "$path: no cgroup2 mount left"
}

for path in "${methods[@]}"; do
  run_method "$path"
done

# Same traffic, same answer: where the two runs used different methods they agree on every
# count, and within 10 % on the delayed sender's send2ack (its requests are acknowledged with
# the server's reply, DELAY later). The other averages are printed: the receive path is the
# same in both runs, and the server's send2ack and the few-µs send2qdisc and send2drv move with
# the scheduling of the moment more than with the method.
if ((${#methods[@]} == 2)) && [[ -f "$work/result.${methods[0]}" && -f "$work/result.${methods[1]}" ]] &&
  [[ "$(cat "$work/method.${methods[0]}")" != "$(cat "$work/method.${methods[1]}")" ]]; then
  r1=$work/result.${methods[0]}
  r2=$work/result.${methods[1]}
  for ip in $A_IP $B_IP ${E2E_KIND_CLIENT[dual]} ${E2E_KIND_SERVER[dual]} ${E2E_KIND_CLIENT[mapped]} \
    ${E2E_KIND_SERVER[mapped]}; do
    for m in Send2QdiscMetrics SendToDrvMetrics TcpToAckMetrics DrvToL4Metrics DrvToRecvMetrics; do
      a=$(value "$r1" "$m" "$ip" cnt)
      b=$(value "$r2" "$m" "$ip" cnt)
      [[ -n "$a" && "$a" == "$b" ]] && pass "methods agree: $ip $m cnt=$a" || fail "methods differ: $ip $m cnt $a vs $b"
      echo "$ip $m avg (us): ${methods[0]} $(value "$r1" "$m" "$ip" avg), ${methods[1]} $(value "$r2" "$m" "$ip" avg)"
    done
  done
  a=$(value "$r1" TcpToAckMetrics "$A_IP" avg)
  b=$(value "$r2" TcpToAckMetrics "$A_IP" avg)
  awk -v a="$a" -v b="$b" 'BEGIN { d = a - b; if (d < 0) d = -d; m = a > b ? a : b; exit !(m > 0 && d <= 0.1 * m) }' &&
    pass "methods agree: $A_IP send2ack avg $a vs $b" || fail "methods differ: $A_IP send2ack avg $a vs $b (over 10 %)"
fi

exit $((failures > 0))
