#!/usr/bin/env bash
# The agent's image running the DaemonSet's pod template under podman, on real TCP traffic
# between two network namespaces (about three minutes: one round on the minute grid).
#
#   container_e2e.sh <lumo> <lumo_check> <lumo_decode> <rrgen> <source dir>
#
# deploy/build-image.sh builds the image from the given programs; the manifests are rendered
# with kubectl kustomize and the pod template becomes podman's arguments (tests/e2e/container/
# pod.mjs): host network and PID namespaces, capabilities, read-only root, host paths, the
# ConfigMap as a directory laid out as the kubelet does. Then:
#   - without the node's cgroup2 mounted in (podman's own cgroup namespace), the agent says
#     that the send path sees only its cgroup's sockets, and lumo_check fails item
#     module.ebpf_cgroup (code 113);
#   - with the template as it is: the agent starts, its self-monitor runs (the container's
#     cgroup shows no limits here), lumo_check -scope module passes inside the container;
#   - the ConfigMap changes (level default -> all) by the kubelet's symlink swap and the agent's
#     reload takes it before the round;
#   - in one round N requests and replies between two network namespaces: every stage counted
#     exactly N times per address in the result file, and the same count on /metrics;
#   - /-/healthy and /-/ready answer 200;
#   - podman stop (SIGTERM, the template's grace): exit status 0, none of its programs left.
#
# The machine stays as it was: everything runs in a private mount and network namespace (the
# pod's "host network" is that namespace), with a cgroup2 at /sys/fs/cgroup where the machine
# mounts cgroup v1 there (the containers' cgroups below a parent of the test's own, removed at
# the end), a tmpfs over /var/lib (the host paths), and podman's and buildah's storage and
# configuration in a work directory. The template's CPU and memory limits are applied where
# that cgroup2 has the controllers.
#
# Exit status: 0 pass, 1 fail, 77 skipped (not root, no podman/buildah/kubectl/node or the
# npm modules, no kernel BTF, agent without the eBPF source).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

if [[ $# -ne 5 ]]; then
  echo "usage: $0 <lumo> <lumo_check> <lumo_decode> <rrgen> <source dir>" >&2
  exit 2
fi
export LUMO_BIN_LUMO=$1 LUMO_BIN_CHECK=$2 LUMO_BIN_DECODE=$3 LUMO_RRGEN=$4
src=$5

skip_reason() {
  [[ $(id -u) -eq 0 ]] || { echo "needs root (namespaces, mounts, eBPF)"; return; }
  local tool
  for tool in podman buildah kubectl node unshare nsenter ip bpftool curl; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps.sh installs it)"; return; }
  done
  [[ -d "$here/container/node_modules/yaml" ]] ||
    { echo "npm modules missing in tests/e2e/container (scripts/install-deps.sh installs them)"; return; }
  [[ -r /sys/kernel/btf/vmlinux ]] || { echo "no kernel BTF at /sys/kernel/btf/vmlinux"; return; }
  grep -q "not built into this agent" "$LUMO_BIN_LUMO" 2>/dev/null &&
    { echo "the agent was built without the eBPF source"; return; }
  unshare -m -n --propagation private true 2>/dev/null || { echo "cannot create mount and network namespaces"; return; }
  return 1
}

if [[ "${LUMO_CONTAINER_INNER:-}" != 1 ]]; then
  if why=$(skip_reason); then
    echo "SKIP: $why"
    exit 77
  fi
  work=$(mktemp -d /tmp/lumo-container.XXXXXX)
  # podman keeps its network state in /run/containers whatever its configuration says.
  podman_run_dir=/run/containers
  [[ -e $podman_run_dir ]] && podman_run_dir=""
  LUMO_CONTAINER_INNER=1 LUMO_E2E_WORK=$work unshare -m -n --propagation private bash "$0" "$@"
  rc=$?
  [[ -n $podman_run_dir ]] && rm -rf "$podman_run_dir"
  if [[ $rc -ne 0 && -n "${LUMO_E2E_KEEP:-}" ]]; then
    echo "work directory kept: $work"
  else
    rm -rf "$work"
  fi
  exit $rc
fi

# ---- inside the private mount and network namespaces ----
work=$LUMO_E2E_WORK
E2E_WORK=$work
E2E_PIDS=()
E2E_RESULT=/var/lib/lumo/result
failures=0
N=30
SIZE=64
DELAY_MS=30
PORT=5201
# Addresses of this test's own: the probes see every network namespace of the machine, and
# other tests (lib.sh's pair) may exchange traffic meanwhile.
E2E_NS_A_IP=10.213.41.1
E2E_NS_B_IP=10.213.41.2
A_IP=$E2E_NS_A_IP
B_IP=$E2E_NS_B_IP
name=lumo-agent
image=localhost/lumo-e2e:test

ip link set lo up
# podman wants cgroup v2 at /sys/fs/cgroup; this machine may mount the v1 controllers there.
if [[ $(stat -fc %T /sys/fs/cgroup) != cgroup2fs ]]; then
  mount -t cgroup2 none /sys/fs/cgroup || { echo "FAIL: mount cgroup2 at /sys/fs/cgroup"; exit 1; }
fi
mount -t tmpfs -o mode=0755,size=64m lumo-container /var/lib
# The containers' cgroups go below a parent of the test's own, removed at the end.
cgroup_parent=/lumo-container-$$
mkdir -p "$work/storage" "$work/run" "$work/tmp" "$work/configmap"
cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
cat >"$work/containers.conf" <<EOF
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$work/events.log"
tmp_dir = "$work/tmp"
# crun needs CAP_SYS_RESOURCE for its device filter program where the machine's memlock
# limit is low; runc does without.
runtime = "runc"
EOF
export CONTAINERS_STORAGE_CONF=$work/storage.conf CONTAINERS_CONF=$work/containers.conf

# The programs process $1 holds (other agents may run on this machine meanwhile).
progs_of() { cat /proc/"$1"/fdinfo/* 2>/dev/null | awk '$1 == "prog_id:" { print $2 }' | sort -u; }

finish() {
  podman rm -f -t 0 "$name" "$name-ns" >/dev/null 2>&1
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
  done
  if ((failures > 0)); then
    echo "---- agent log (last 60 lines)"
    tail -n 60 "$work/agent.log" 2>/dev/null
    echo "---- result"
    tail -n 30 "$E2E_RESULT" 2>/dev/null
  fi
  podman rmi -f "$image" >/dev/null 2>&1
  for _ in $(seq 20); do
    [[ -d "/sys/fs/cgroup$cgroup_parent" ]] || break
    find "/sys/fs/cgroup$cgroup_parent" -depth -type d -exec rmdir {} + 2>/dev/null
    sleep 0.25
  done
  echo "$failures failure(s)"
  exit $((failures > 0))
}
trap finish EXIT

# ---- the image and the template
"$src/deploy/build-image.sh" --programs "$LUMO_BIN_LUMO" "$LUMO_BIN_CHECK" "$LUMO_BIN_DECODE" --tag "$image" \
  >"$work/build.out" 2>&1 && pass "image built: $(tail -n 1 "$work/build.out")" ||
  { fail "build-image.sh: $(tail -n 20 "$work/build.out")"; exit 1; }
for label in version revision source; do
  value=$(podman image inspect --format "{{index .Labels \"org.opencontainers.image.$label\"}}" "$image")
  [[ -n "$value" && "$value" != "<no value>" ]] && pass "label org.opencontainers.image.$label=$value" ||
    fail "label org.opencontainers.image.$label missing"
done
kubectl kustomize "$src/deploy/kubernetes" >"$work/rendered.yaml" || { fail "kubectl kustomize"; exit 1; }
pod() { node "$here/container/pod.mjs" "$@" <"$work/rendered.yaml"; }
pod configmap "$work/configmap"
limits=""
if grep -qw memory /sys/fs/cgroup/cgroup.controllers && grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
  limits=limits
else
  echo "note: no cpu and memory controllers in this cgroup2: the template's limits are left out"
fi
mapfile -t args < <(pod args "$image" "$work/configmap" $limits)
grace=$(pod grace)
# This machine's settings, not the template's: no pids controller, limits within the hard
# limits (podman's defaults are above them).
nproc=$(ulimit -Hu)
((nproc > 4096)) && nproc=4096
machine=(--cgroup-parent="$cgroup_parent" --cgroupns=private --pids-limit=0 --ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)"
  --ulimit "nproc=$nproc:$nproc" --log-driver=k8s-file)
echo "podman run ${machine[*]} ${args[*]}"

# ---- the container's own cgroup namespace, the node's cgroup2 not mounted in
sed 's|^    cgroup_path: .*|    cgroup_path: /sys/fs/cgroup|' "$work/configmap/lumo_agent.conf" >"$work/own-cgroup.conf"
mkdir -p "$work/own"
cp "$work/own-cgroup.conf" "$work/own/lumo_agent.conf"
own_args=()
for a in "${args[@]}"; do
  case $a in
    "$work/configmap:"*) own_args+=("$work/own:${a#*:}") ;;
    /sys/fs/cgroup:*) own_args+=("$work:/mnt:ro") ;;
    --name) own_args+=(--name) ;;
    "$name") own_args+=("$name-ns") ;;
    *) own_args+=("$a") ;;
  esac
done
if podman run -d "${machine[@]}" "${own_args[@]}" >"$work/own.id" 2>"$work/own.err" &&
  e2e_wait_for 60 bash -c "podman logs $name-ns 2>&1 | grep -q 'ebpf stages:'"; then
  podman logs "$name-ns" >"$work/own.log" 2>&1
  grep -q "the agent runs in a cgroup namespace of its own and /sys/fs/cgroup is not the host's cgroup root: the send path" \
    "$work/own.log" && pass "own cgroup namespace: the start says the send path sees only the container's cgroup" ||
    fail "own cgroup namespace: no word about the send path's scope: $(grep 'ebpf source' "$work/own.log")"
  podman exec "$name-ns" lumo_check -scope module -conf /etc/lumo/lumo_agent.conf >"$work/own.check" 2>&1
  rc=$?
  grep -q "113" "$work/own.check" && ((rc == 1)) &&
    pass "own cgroup namespace: lumo_check fails module.ebpf_cgroup (113), status 1" ||
    fail "own cgroup namespace: lumo_check status $rc: $(grep -i cgroup "$work/own.check")"
else
  fail "own cgroup namespace: agent did not start: $(cat "$work/own.err"; podman logs "$name-ns" 2>&1 | tail -n 20)"
fi
podman rm -f -t "$grace" "$name-ns" >/dev/null 2>&1

# ---- the template as it ships
e2e_start_netns_pair || { fail "veth between two network namespaces"; exit 1; }
# Start so that the swap below is taken by a reload (every 30 s) before the round after next.
(($(e2e_to_boundary) < 15)) && sleep $(($(e2e_to_boundary) + 1))
podman run -d "${machine[@]}" "${args[@]}" >"$work/agent.id" 2>"$work/agent.err" ||
  { fail "podman run: $(cat "$work/agent.err")"; exit 1; }
logs() { podman logs "$name" >"$work/agent.log" 2>&1; }
if ! e2e_wait_for 60 bash -c "podman logs $name 2>&1 | grep -q 'ebpf stages:'"; then
  logs
  fail "probes not attached"
  exit 1
fi
logs
grep -o "ebpf stages: .*" "$work/agent.log"
pass "agent started in the pod: $(grep -o 'ebpf source: probes attached.*' "$work/agent.log")"
grep -q "sees only that cgroup's sockets" "$work/agent.log" &&
  fail "the node's cgroup2 is mounted in, yet the agent says the send path sees one cgroup" ||
  pass "send path on the node's cgroup2 root: no scope warning"
grep -q "self_monitor: started" "$work/agent.log" &&
  pass "self-monitor runs in the container: $(grep -o 'self_monitor: started.*' "$work/agent.log")" ||
  fail "self-monitor did not start: $(grep -o 'self_monitor:.*' "$work/agent.log")"
agent_pid=$(podman inspect --format '{{.State.Pid}}' "$name")
mapfile -t our_ids < <(progs_of "$agent_pid")
((${#our_ids[@]} >= 4)) && pass "agent loaded ${#our_ids[@]} programs" || fail "agent loaded ${#our_ids[@]} programs"

# Listing the loaded programs and reading their counters (module.ebpf_probes, module.ebpf_counters)
# take CAP_SYS_ADMIN, which the pod has not.
podman exec "$name" lumo_check -scope module -skip module.ebpf_probes,module.ebpf_counters \
  -conf /etc/lumo/lumo_agent.conf \
  >"$work/check.out" 2>&1
rc=$?
cat "$work/check.out"
((rc == 0)) && grep -q "module.ebpf_cgroup .*cgroup_path=/host/sys/fs/cgroup" "$work/check.out" &&
  pass "lumo_check -scope module in the container: status 0" || fail "lumo_check -scope module: status $rc"

# The ConfigMap changes: the kubelet's swap of ..data, read by the next periodic reload.
sed 's/^  level: default/  level: all/' "$work/configmap/lumo_agent.conf" >"$work/level-all.conf"
pod swap "$work/configmap" lumo_agent.conf "$work/level-all.conf"
swapped=$SECONDS
# The image has no shell: the file as the container sees it, through the agent's root.
grep -q "level: all" "/proc/$agent_pid/root/etc/lumo/lumo_agent.conf" && pass "the swapped file is what the pod reads" ||
  fail "the pod still reads the old file"
# The round of the traffic begins after the reload: at least 32 s after the swap.
wait_s=$(($(e2e_to_boundary) + 2))
((wait_s < 32)) && wait_s=$((wait_s + 60))
sleep "$wait_s"
echo "reload due $((SECONDS - swapped)) s after the swap; traffic now"

e2e_spawn server nsenter -t "$E2E_NS_B" -n "$LUMO_RRGEN" server -listen "$B_IP:$PORT" -size "$SIZE" \
  -delay_ms "$DELAY_MS" -count "$N"
e2e_wait_for 5 grep -q listening "$work/server.out" || fail "rrgen server did not start"
nsenter -t "$E2E_NS_A" -n "$LUMO_RRGEN" client -connect "$B_IP:$PORT" -size "$SIZE" -count "$N" \
  >"$work/client.out" 2>&1 || fail "rrgen client: $(cat "$work/client.out")"
if ! e2e_wait_for $(($(e2e_to_boundary) + 30)) grep -q "^\[STATS\]\[$A_IP\]" "$E2E_RESULT"; then
  logs
  fail "no result block for $A_IP"
  exit 1
fi
sleep 1
echo "---- result"
cat "$E2E_RESULT"
# Send2QdiscMetrics exists at level all only: the reload took the swapped file.
# One send and one read per request on each side.
e2e_check_ebpf_block "$A_IP" "$N" "$B_IP" "$N"

# What a scraper sees: the same counts, the self-monitor's figures, the health paths.
curl -sf "http://127.0.0.1:9477/metrics" >"$work/metrics.txt" || fail "GET /metrics"
count=$(grep -E "^lumo_delay_seconds_count\{.*\"send2ack\"" "$work/metrics.txt" | grep "\"$A_IP\"" |
  awk '{ s += $NF } END { print s + 0 }')
((count == N)) && pass "/metrics: send2ack count $count for $A_IP" ||
  fail "/metrics: send2ack count $count for $A_IP, want $N: $(grep -c . "$work/metrics.txt") lines"
grep -q "^lumo_agent_self_max_rss_bytes [1-9]" "$work/metrics.txt" &&
  pass "/metrics: the self-monitor's figures ($(grep '^lumo_agent_self_max_rss_bytes' "$work/metrics.txt"))" ||
  fail "/metrics: no self-monitor figures"
while read -r probe path port; do
  code=$(curl -s -o "$work/probe.body" -w '%{http_code}' "http://127.0.0.1:$port$path")
  [[ $code == 200 ]] && pass "$probe probe $path: 200" || fail "$probe probe $path: $code $(cat "$work/probe.body")"
done < <(pod probes)

# ---- stop as the kubelet does: SIGTERM, then the grace period
start=$(date +%s%N)
podman stop -t "$grace" "$name" >/dev/null 2>&1
stop_ms=$((($(date +%s%N) - start) / 1000000))
logs
rc=$(podman inspect --format '{{.State.ExitCode}}' "$name")
[[ $rc == 0 ]] && pass "exit status 0 on SIGTERM, after ${stop_ms} ms (grace ${grace} s)" ||
  fail "exit status $rc on SIGTERM after ${stop_ms} ms"
e2e_check_programs_gone "" "${our_ids[@]}"
