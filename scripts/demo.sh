#!/usr/bin/env bash
# Runs the agent's main job and shows what an operator sees: the agent's log, each round's
# result block as it is written, the metric groups the host agent (its stand-in kelpsim)
# receives, a few lines of a /metrics scrape, the newest slow records of the ring file and a
# lumo_check report.
#
# The agent runs with the shipped "collector.source: auto". Where the kernel supports the
# agent's eBPF source, no record files are there, so auto takes the eBPF source, which measures
# real TCP traffic that the demo generates between two private network namespaces joined by a
# veth pair (rrgen, a request/response loop whose server waits 5 ms before each read).
# Otherwise the kernel-module stand-in (modsim) provides record files, auto takes them, and the
# demo says why.
#
#   sudo scripts/demo.sh [-rounds N]      (or LUMO_DEMO_ROUNDS=N; default 2)
#   LUMO_BUILD_DIR=<dir> takes the programs from another build directory (default build/release).
#
# Needs root: everything runs in a private mount namespace with tmpfs over the agent's fixed
# directories, so the real paths are used and the machine is left as it was. Rounds follow
# the wall clock (one per minute), so N rounds take N to N+1 minutes. Ctrl-C stops early.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tests/e2e/lib.sh
source "$repo/tests/e2e/lib.sh"

rounds=${LUMO_DEMO_ROUNDS:-2}
while [[ $# -gt 0 ]]; do
  case "$1" in
    -rounds | --rounds) rounds=${2:-}; shift 2 ;;
    -rounds=* | --rounds=*) rounds=${1#*=}; shift ;;
    -h | -help | --help)
      sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *) echo "unknown argument: $1 (see -help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
  echo "-rounds needs a positive number, got '$rounds'" >&2
  exit 2
fi

build=${LUMO_BUILD_DIR:-$repo/build/release}
export LUMO_BIN_LUMO=$build/src/cmd/lumo/lumo
export LUMO_BIN_CHECK=$build/src/cmd/lumo_check/lumo_check
export LUMO_BIN_DECODE=$build/src/cmd/lumo_decode/lumo_decode
export LUMO_BIN_MODSIM=$build/tools/modsim/modsim
export LUMO_BIN_KELPSIM=$build/tools/kelpsim/kelpsim
export LUMO_BIN_RRGEN=$build/tools/rrgen/rrgen

if [[ "${LUMO_DEMO_INNER:-}" != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "demo.sh needs root (it mounts tmpfs and FUSE file systems in a private mount namespace):" >&2
    echo "  sudo $0 $*" >&2
    exit 1
  fi
  if [[ -z "${LUMO_BUILD_DIR:-}" ]]; then
    # Always brought up to date; a no-op when nothing changed.
    echo "== building the programs (Release, build/release)"
    bash "$repo/scripts/install-deps.sh" || exit 1
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
      (cd "$repo" && cmake --preset release) || exit 1
    fi
    cmake --build "$build" --target lumo lumo_check lumo_decode modsim kelpsim rrgen -j "$(nproc)" || exit 1
  elif [[ ! -x "$LUMO_BIN_LUMO" || ! -x "$LUMO_BIN_CHECK" || ! -x "$LUMO_BIN_DECODE" ||
    ! -x "$LUMO_BIN_MODSIM" || ! -x "$LUMO_BIN_KELPSIM" ]]; then
    echo "programs not built in $build" >&2
    exit 1
  fi
  if ! why=$(e2e_can_run 2>&1); then
    echo "cannot run the demo here: $why" >&2
    exit 1
  fi
  mode=ebpf
  if [[ ! -x "$LUMO_BIN_RRGEN" ]]; then
    mode_why="rrgen is not built in $build"
  else
    mode_why=$(e2e_ebpf_unsupported)
  fi
  if [[ -n "$mode_why" ]]; then
    mode=module
    echo "== the eBPF source cannot run here ($mode_why): using the kernel-module stand-in"
  fi
  work=$(mktemp -d /tmp/lumo-demo.XXXXXX)
  e2e_host_prepare "$work.created"
  # Ctrl-C reaches the inner script too, which stops its programs; this side only tidies up.
  trap 'true' INT
  LUMO_DEMO_INNER=1 LUMO_DEMO_WORK=$work LUMO_DEMO_ROUNDS=$rounds LUMO_DEMO_MODE=$mode \
    unshare -m --propagation private bash "$0"
  rc=$?
  e2e_host_cleanup
  rm -rf "$work"
  exit $rc
fi

# ---- inside the private mount namespace ----
work=$LUMO_DEMO_WORK
show_pids=()
view_life=""
# The live views follow files with tail --pid on this process: ending it ends the views.
stop_views() {
  [[ -n "$view_life" ]] && kill "$view_life" 2>/dev/null
  view_life=""
  for pid in "${show_pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  show_pids=()
}
finish() {
  trap - INT TERM EXIT
  [[ -n "$view_life" ]] && kill "$view_life" 2>/dev/null
  for pid in "${show_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  e2e_stop_all
}
trap finish EXIT
trap 'echo; echo "== interrupted"; exit 130' INT TERM

e2e_ns_setup "$work" || exit 1
mode=${LUMO_DEMO_MODE:-module}
cat >"$work/conf.yaml" <<'EOF'
global:
  env: dev
  debug: false
  log:
    level: 1
    enable_stdout: false
    enable_file: true
    file_path: /opt/lumo_agent/log/lumo_agent.log
    async_write: true
collector:
  interval_min: 1
  watch_dir: /sys/kernel/debug/lumo/
  source: auto
parser:
  level: default
  granularity: host
  output_dir: /opt/lumo_agent/
  send_threshold_ms: 0.5
  recv_threshold_ms: 0.3
  enable_percentile: true
pusher:
  push: true
  method: kelp
self_monitor:
  enable: true
  sample_interval_sec: 5
delay_export:
  enabled: true
  output_dir: /opt/lumo_agent/export
  disk_quota_mb: 8
  send_exceed_threshold_ms: 0.4
  recv_exceed_threshold_ms: 0.3
kernel:
  atomic_wrt: 2
resource_limit:
  cpu_cores: ""
  cpu_usage_limit: "50"
  memory_limit: "512M"
EOF

if [[ "$mode" == ebpf ]]; then
  # Real measurements per sender address, every interval, thresholds that the 5 ms wait
  # crosses on the receive side only.
  sed -i -e 's|^  level: default|  level: all|' \
    -e 's|^  granularity: host|  granularity: pod|' -e 's|^  recv_threshold_ms: .*|  recv_threshold_ms: 2|' \
    -e 's|^  recv_exceed_threshold_ms: .*|  recv_exceed_threshold_ms: 2|' "$work/conf.yaml"
fi

exporter_port=$(e2e_free_port) || exit 1
printf 'exporter:\n  listen: 127.0.0.1:%s\n' "$exporter_port" >>"$work/conf.yaml"

echo "== set-up: tmpfs over ${E2E_MOUNTS[*]}"
e2e_start_kelpsim || exit 1
echo "== kelpsim owns /dev/shm/sorrel-kelp-shm-2023 (pid $E2E_KELPSIM_PID)"
if [[ "$mode" == ebpf ]]; then
  e2e_start_netns_pair || { echo "== could not join two network namespaces by veth"; exit 1; }
  e2e_spawn rrgen-server nsenter -t "$E2E_NS_B" -n "$LUMO_BIN_RRGEN" server -listen "$E2E_NS_B_IP:5201" \
    -size 64 -delay_ms 5
  e2e_wait_for 5 grep -q listening "$work/rrgen-server.out"
else
  e2e_start_modsim -rate 2000 -files 2 -stage_mix "2:40,0:15,14:10,1:10,11:15,16:10" || exit 1
  echo "== modsim mounted at $E2E_WATCH (pid $E2E_MODSIM_PID): $(ls "$E2E_WATCH" | tr '\n' ' ')"
fi
echo "== configuration ($E2E_ROOT/config/conf.yaml):"
sed 's/^/   /' "$work/conf.yaml"
e2e_start_agent "$work/conf.yaml"
echo "== agent started (pid $E2E_AGENT_PID); first round begins at the next minute, in $(e2e_to_boundary) s"
e2e_wait_for 20 grep -q "collector: source auto chose" "$E2E_ROOT/log/lumo_agent.log"
echo "== $(grep -o 'collector: source auto chose .*' "$E2E_ROOT/log/lumo_agent.log" | head -n 1)"
if [[ "$mode" == ebpf ]]; then
  e2e_wait_for 20 grep -q "ebpf stages:" "$E2E_ROOT/log/lumo_agent.log"
  echo "== the probes measure, stage by stage: $(grep -o 'ebpf stages: .*' "$E2E_ROOT/log/lumo_agent.log" |
    head -n 1 | sed 's/^ebpf stages: //')"
  e2e_spawn rrgen-client nsenter -t "$E2E_NS_A" -n "$LUMO_BIN_RRGEN" client -connect "$E2E_NS_B_IP:5201" \
    -size 64 -duration_s $(((rounds + 2) * 60 + 30))
  echo "== traffic: $E2E_NS_A_IP -> $E2E_NS_B_IP:5201 over veth between two network namespaces," \
    "64-byte requests and responses, the server waits 5 ms before each read"
fi
echo "== waiting for $rounds round(s); Ctrl-C stops"

# Live views: agent log, result blocks, groups at the host agent.
e2e_wait_for 10 test -e "$E2E_ROOT/log/lumo_agent.log"
sleep 100000 &
view_life=$!
tail --pid="$view_life" -n +1 -F "$E2E_ROOT/log/lumo_agent.log" 2>/dev/null | sed -u 's/^/[agent]  /' &
show_pids+=($!)
tail --pid="$view_life" -n +1 -F "$E2E_RESULT" 2>/dev/null | sed -u 's/^/[result] /' &
show_pids+=($!)
# One line per group: its name and its metrics as name=value.
tail --pid="$view_life" -n +1 -F "$work/kelpsim.out" 2>/dev/null | awk '
  match($0, /"group":"[^"]*"/) {
    group = substr($0, RSTART + 9, RLENGTH - 10)
    rest = substr($0, RSTART + RLENGTH)
    out = ""
    while (match(rest, /[{]"name":"[^"]*"[^}]*[}]/)) {
      m = substr(rest, RSTART, RLENGTH)
      rest = substr(rest, RSTART + RLENGTH)
      match(m, /"name":"[^"]*"/)
      name = substr(m, RSTART + 8, RLENGTH - 9)
      value = ""
      if (match(m, /"num_value":[^,}]*/)) {
        value = substr(m, RSTART + 12, RLENGTH - 12)
      } else if (match(m, /"str_value":"[^"]*"/)) {
        value = substr(m, RSTART + 12, RLENGTH - 12)
      }
      out = out " " name "=" value
    }
    line = "[kelp]   " group ":" out
    if (length(line) > 220) {
      line = substr(line, 1, 217) "..."
    }
    print line
    fflush()
  }' &
show_pids+=($!)

# A round is complete when the line after its finalisation is logged.
while true; do
  done_rounds=$(grep -c "统计完成" "$E2E_ROOT/log/lumo_agent.log" 2>/dev/null)
  if ((done_rounds >= rounds)); then
    break
  fi
  if ! kill -0 "$E2E_AGENT_PID" 2>/dev/null; then
    echo "== the agent exited; see its log above"
    exit 1
  fi
  sleep 1
done
sleep 2
stop_views

echo
echo "== curl http://127.0.0.1:$exporter_port/metrics (a few lines of $(curl -sf "http://127.0.0.1:$exporter_port/metrics" | wc -l))"
curl -sf "http://127.0.0.1:$exporter_port/metrics" |
  grep -E '^lumo_(collection_up|rounds_total|last_round_records_(received|valid)|delay_seconds_count|delay_max_seconds)[ {]' |
  grep -v ' 0$' | head -n 12 | sed 's/^/[metrics] /'
echo
echo "== lumo_decode -tail 10 $E2E_RING"
"$E2E_ROOT/bin/lumo_decode" -file "$E2E_RING" -tail 10 </dev/null | cat
echo
echo "== lumo_check (systemd, the unit file and the cgroup are stand-ins in this demo)"
e2e_check_with_unit 50 536870912 "$repo/packaging/lumo_agent.service" -conf "$E2E_ROOT/config/conf.yaml"
echo
echo "== stopping the agent with SIGTERM"
e2e_stop_agent 3
echo "== agent exit status $E2E_AGENT_RC after ${E2E_AGENT_STOP_MS:-?} ms; last log lines:"
tail -n 8 "$E2E_ROOT/log/lumo_agent.log" | sed 's/^/[agent]  /'
exit 0
