// Cost of one round's push: the "agent" group of level "all" (8 intervals x 3 metrics plus
// the round start, end and count) with the version group, through identity, envelope,
// compression and the shared region, while the host-agent stand-in drains the region.
// Also measured alone: the identity lookup with a fresh cache (the normal case), with a
// stale one (discovery over netlink and /proc/net/tcp), the envelope and compression, and
// the transport call. Prints the share of each in one push.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "hostpush/sdk/identity.h"
#include "hostpush/sdk/push_data.h"
#include "hostpush/transport/transport.h"
#include "internal/api/kelp_pusher.h"

extern char** environ;

namespace {

using namespace lumo;

struct Env {
  std::filesystem::path dir;
  sdk::PushOptions options;
  FILE* devNull = nullptr;
  pid_t kelpsim = -1;
};
Env env;

// Writes the form ip,seconds with the current time. The stream is a temporary that closes at the
// end of the statement, so the text is in the file before the next lookup reads it.
void writeFreshCache() {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::ofstream(env.options.identity.cacheFile, std::ios::trunc)
      << fmt::format("10.20.30.40,{}", now.count());
}

// Builds 27 metrics: 24 stage values that step by 7.25 from 12.5 to 179.25, then start, end and
// count. Distinct values keep the group from compressing like one number repeated.
pb::MetricGroup roundGroup() {
  pb::MetricGroup g;
  g.set_name("agent");
  int i = 0;
  for (const char* part : {"drv_l4", "drv_recv", "send_ack", "send_drv", "send_drv_orphan", "send_qdisc",
                           "send_qdisc_orphan", "send_write"}) {
    for (const char* stat : {"_avg", "_max", "_exceed_thresh_cnt"}) {
      auto* m = g.add_metrics();
      m->set_name(fmt::format("klat_{}{}", part, stat));
      m->set_num_value(12.5 + 7.25 * i++);
    }
  }
  for (const char* name : {"klat_round_start", "klat_round_end"}) {
    auto* m = g.add_metrics();
    m->set_name(name);
    m->set_num_value(1700000000 + i);
    m->set_ts_ns(uint64_t(1700000000 + i) * 1000000000ULL);
  }
  auto* count = g.add_metrics();
  count->set_name("klat_log_count");
  count->set_num_value(123456);
  return g;
}

void BM_PushRound(benchmark::State& state) {
  writeFreshCache();
  api::KelpPusher pusher(SystemClock(), api::ChannelSender(env.options));
  api::PushData data(api::PushList{roundGroup()});
  for (auto _ : state) {
    if (!pusher.PushLUMOData(data)) {
      // SkipWithError does not leave the loop by itself, hence the break. Collect then passes over
      // the run, and main prints no share table.
      state.SkipWithError("push failed");
      break;
    }
  }
}
BENCHMARK(BM_PushRound)->Unit(benchmark::kMicrosecond);

void BM_IdentityFreshCache(benchmark::State& state) {
  writeFreshCache();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sdk::getIpAndUUID(env.options.identity));
  }
}
BENCHMARK(BM_IdentityFreshCache)->Unit(benchmark::kMicrosecond);

void BM_IdentityStaleCache(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Timestamp 0 is the epoch, so the entry is stale. It is rewritten before each lookup, so each
    // one starts from the same state whatever the last lookup did to the file.
    std::ofstream(env.options.identity.cacheFile, std::ios::trunc) << "10.20.30.40,0";
    state.ResumeTiming();
    benchmark::DoNotOptimize(sdk::getIpAndUUID(env.options.identity));
  }
  writeFreshCache();
}
BENCHMARK(BM_IdentityStaleCache)->Unit(benchmark::kMicrosecond);

// Builds the message by hand with fixed attributes, so encoding and transport can be timed without
// the pusher and the identity lookup. The metrics are serialized here and added to data as a
// finished string, so the encoding timed later does not walk through them again.
pb::PluginData envelope() {
  pb::MetricsData md;
  md.set_ts_ns(1);
  *md.add_groups() = roundGroup();
  auto* info = md.add_groups();
  info->set_name("lumo_agent_info");
  auto* v = info->add_metrics();
  v->set_name("lumo_agent.version");
  v->set_str_value("3.0.1");
  pb::PluginData p;
  p.set_name("lumo_collector");
  p.set_version("v1.0.0");
  (*p.mutable_attr())["busi"] = "demo";
  (*p.mutable_attr())["mode"] = "normal";
  (*p.mutable_attr())["ip"] = "10.20.30.40";
  (*p.mutable_attr())["uuid"] = "";
  p.set_data_type(pb::QRMetricsType);
  p.add_data(md.SerializeAsString());
  return p;
}

void BM_EncodeAndCompress(benchmark::State& state) {
  pb::PluginData p = envelope();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string raw = p.SerializeAsString();
    std::string c = sdk::zlibCompress(raw);
    bytes = c.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["item_bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeAndCompress)->Unit(benchmark::kMicrosecond);

void BM_Transport(benchmark::State& state) {
  std::string item = sdk::zlibCompress(envelope().SerializeAsString());
  for (auto _ : state) {
    if (transport::vask_kelp_push_data(item.data(), int32_t(item.size()), env.options.transport) != 0) {
      state.SkipWithError("transport refused the item");
      break;
    }
  }
}
BENCHMARK(BM_Transport)->Unit(benchmark::kMicrosecond);

// Keeps the per-iteration wall and CPU time of every benchmark for the share table.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // A failed run is left out, and main then skips its line. The keys are the bare function
      // names that main looks up, which holds as long as the benchmarks have no arguments or fixed
      // iteration counts.
      if (!r.error_occurred && r.iterations > 0) {
        // In the benchmark's unit, microseconds.
        wall[r.benchmark_name()] = r.GetAdjustedRealTime();
        cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> wall;
  std::map<std::string, double> cpu;
};

bool startKelpsim() {
  std::string shm = env.options.transport.shmName;
  std::string sem = env.options.transport.semName;
  std::vector<std::string> args{KELPSIM_PATH, "-shm", shm, "-sem", sem, "-interval_ms", "5"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn.
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int ready[2];
  if (pipe(ready) != 0) {
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, ready[1], 2);
  posix_spawn_file_actions_addclose(&fa, ready[0]);
  int rc = posix_spawn(&env.kelpsim, KELPSIM_PATH, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's copy of the write end closed, read returns 0 once the child has exited, and
  // the loop below ends instead of waiting forever.
  close(ready[1]);
  if (rc != 0) {
    close(ready[0]);
    return false;
  }
  std::string seen;
  char c;
  // Takes one byte at a time and tests seen only after the next byte has arrived: for "ready" and
  // a newline the loop ends on the newline. The child must therefore write something after the
  // word or close the pipe.
  while (read(ready[0], &c, 1) == 1 && seen.find("ready") == std::string::npos) {
    seen += c;
  }
  close(ready[0]);
  return seen.find("ready") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/lumo-push-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    return 1;
  }
  env.dir = tmpl;
  // Both identity files are placed in the temporary directory, so writeFreshCache does not
  // overwrite a cache in use elsewhere on the host.
  env.options.identity.cacheFile = (env.dir / "machine.ip").string();
  env.options.identity.serialFile = (env.dir / "product_serial").string();
  std::ofstream(env.options.identity.serialFile) << "BENCH-SERIAL\n";
  // The process id keeps two runs at the same time from sharing a region.
  env.options.transport.shmName = fmt::format("lumo-push-bench-shm-{}", getpid());
  env.options.transport.semName = fmt::format("lumo-push-bench-sem-{}", getpid());
  env.devNull = std::fopen("/dev/null", "w");
  env.options.transport.out = env.devNull;
  env.options.transport.err = env.devNull;
  if (!startKelpsim()) {
    std::fprintf(stderr, "kelpsim did not start (%s)\n", KELPSIM_PATH);
    return 1;
  }

  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  kill(env.kelpsim, SIGTERM);
  waitpid(env.kelpsim, nullptr, 0);
  std::filesystem::remove_all(env.dir);

  // CPU time is the steadier figure on a shared machine; wall time adds waiting for the CPU.
  auto& w = reporter.wall;
  auto& c = reporter.cpu;
  // The push is the divisor, so there is no table without it. A part of 20 us in a push of 80 us
  // shows as 25%. The parts are timed separately and need not add up to 100, and the stale lookup,
  // an alternative to the fresh one, can exceed it.
  if (c.contains("BM_PushRound")) {
    std::printf("\n%-24s %10s %10s %12s\n", "", "wall us", "cpu us", "cpu share");
    std::printf("%-24s %10.1f %10.1f %11.1f%%\n", "one round's push", w["BM_PushRound"], c["BM_PushRound"],
                100.0);
    for (const char* part :
         {"BM_IdentityFreshCache", "BM_EncodeAndCompress", "BM_Transport", "BM_IdentityStaleCache"}) {
      if (c.contains(part)) {
        std::printf("%-24s %10.1f %10.1f %11.1f%%\n", part, w[part], c[part],
                    100 * c[part] / c["BM_PushRound"]);
      }
    }
  }
  return 0;
}
