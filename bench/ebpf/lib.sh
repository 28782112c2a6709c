# Shared by the eBPF benchmarks (sourced): root and bpftool checks, a work directory, a private
# network namespace with loopback up ($ns), and the cleanup on exit (every pid in pids killed,
# kernel.bpf_stats_enabled put back as it was, the work directory removed).

# ebpf_bench_init <name>: sets work, stats_before, pids and ns.
ebpf_bench_init() {
  [[ $(id -u) -eq 0 ]] || { echo "needs root" >&2; exit 77; }
  command -v bpftool >/dev/null || { echo "needs bpftool" >&2; exit 77; }
  work=$(mktemp -d "/tmp/lumo-ebpf-$1.XXXXXX")
  stats_before=$(sysctl -n kernel.bpf_stats_enabled)
  pids=()
  trap ebpf_bench_cleanup EXIT
  unshare -n sleep 100000 &
  ns=$!
  pids+=("$ns")
  sleep 0.3
  nsenter -t "$ns" -n ip link set lo up
}

ebpf_bench_cleanup() {
  sysctl -q -w kernel.bpf_stats_enabled="$stats_before"
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
