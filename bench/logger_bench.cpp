// Latency of one log call of the agent's logger beside spdlog's asynchronous logger, both
// writing the same line to a file in a temporary directory.
//
// Enabled calls are timed one by one with the TSC (calibrated against steady_clock) in batches
// smaller than the ring / queue, with a drain between batches outside the timed region, so the
// figures are those of a logger whose ring has room. Calls below the level are timed by Google
// Benchmark as a mean over a tight loop. A summary table follows Google Benchmark's output.
#include <x86intrin.h>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/utils/log/logger.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRingSize = 1000;  // the logger's default ring; spdlog gets a queue of the same size
// Must stay below kRingSize, because the timing loops never drain inside a batch: 500 lines fit in
// 1000 slots even if the background writer has taken none of them yet. A larger batch would time a
// full ring instead of one with room.
constexpr int kBatch = 500;      // calls timed between two drains: half the ring
constexpr int kBatches = 400;    // 200000 timed calls per logger
constexpr int kWarmupLines = 2 * kRingSize;

// Reads the TSC between two fences. The first keeps the read from running before earlier
// instructions have finished, the second keeps later ones from starting before the read, so a call
// placed between two ticks() stays inside its interval.
inline uint64_t ticks() {
  _mm_lfence();
  uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}

// Measures the TSC rate once against steady_clock over a 200 ms sleep and keeps it for the rest of
// the run. If 600000000 ticks pass in 200000000 ns, the result is 0.333 ns per tick. One factor
// for the whole run assumes a TSC that ticks at a constant rate.
double nsPerTick() {
  static const double value = [] {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t c0 = ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t1 = std::chrono::steady_clock::now();
    uint64_t c1 = ticks();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(c1 - c0);
  }();
  return value;
}

struct Percentiles {
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

// Takes a copy, because it sorts. The samples must not be empty: back() and the index need at
// least one.
Percentiles percentiles(std::vector<uint64_t> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // Picks a sample by rank, without interpolation. With 200000 samples q = 0.999 gives index
    // 199800, which leaves 199 samples above it; the min keeps the index in range for q up to 1.
    size_t i = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
    return static_cast<double>(samples[i]) * nsPerTick();
  };
  return {at(0.50), at(0.99), at(0.999), static_cast<double>(samples.back()) * nsPerTick()};
}

struct Row {
  Percentiles enabled;
  double belowLevelNs = 0;
  uint64_t dropped = 0;
};
// Results shared by the benchmarks, TableReporter and printTable under the keys "lumo" and
// "spdlog". operator[] adds a zeroed row for a name it does not know, so a misspelt key shows as
// zeros and not as an error.
std::map<std::string, Row>& rows() {
  static std::map<std::string, Row> r;
  return r;
}
double timerOverheadNs = 0;

fs::path benchDir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "lumo_logger_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return fs::path(tmpl);
  }();
  return dir;
}

void reportPercentiles(benchmark::State& state, const std::string& name,
                       const std::vector<uint64_t>& samples) {
  Percentiles p = percentiles(samples);
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["p99.9_ns"] = p.p999;
  rows()[name].enabled = p;
}

lumo::log::LoggerPtr newLumoLogger(const std::string& file) {
  lumo::log::Config conf;
  conf.Level = lumo::log::LevelInfo;
  conf.EnableFile = true;
  conf.FilePath = (benchDir() / file).string();
  conf.RingBufferSize = kRingSize;
  conf.AsyncWrite = true;  // flush interval and batch size: the defaults (100 ms, 100 lines)
  auto logger = lumo::log::NewLogger(conf);
  if (!logger) {
    std::fprintf(stderr, "NewLogger: %s\n", logger.error().message().c_str());
    std::exit(1);
  }
  return *logger;
}

std::shared_ptr<spdlog::logger> newSpdlogLogger(const std::string& name) {
  // The pool must exist before the first asynchronous logger, or the factory makes one with its
  // own default queue size. The static makes this run once; a second init would replace the pool
  // that drainSpdlog and the overrun counter look at.
  static bool pool = [] {
    spdlog::init_thread_pool(kRingSize, 1);
    return true;
  }();
  (void)pool;
  // The factory's overflow policy is to block, so a full queue would show up in the latency rather
  // than as lost messages. The final true truncates the file, since a benchmark can be entered
  // more than once with the same name.
  auto logger =
      spdlog::basic_logger_mt<spdlog::async_factory>(name, (benchDir() / (name + ".log")).string(), true);
  logger->set_pattern("%Y/%m/%d %H:%M:%S %l: %v");
  logger->set_level(spdlog::level::info);
  return logger;
}

// spdlog's flush() does not wait for the queue; wait until the worker has taken every message.
void drainSpdlog(spdlog::logger& logger) {
  while (spdlog::thread_pool()->queue_size() > 0) {
    std::this_thread::yield();
  }
  logger.flush();
}

void BM_TimerOverhead(benchmark::State& state) {
  std::vector<uint64_t> samples;
  samples.reserve(100000);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      uint64_t t0 = ticks();
      uint64_t t1 = ticks();
      samples.push_back(t1 - t0);
    }
  }
  // Reported beside the results and not subtracted from them.
  timerOverheadNs = percentiles(samples).p50;
  state.counters["p50_ns"] = timerOverheadNs;
}
BENCHMARK(BM_TimerOverhead)->Iterations(100);

void BM_LumoAsyncEnabled(benchmark::State& state) {
  auto logger = newLumoLogger("lumo_enabled.log");
  for (int i = 0; i < kWarmupLines; ++i) {  // every slot holds a line once, as in a running agent
    logger->Infof("collector round {} done", i);
    if (i % kBatch == kBatch - 1) {
      logger->Flush();
    }
  }
  logger->Flush();
  uint64_t droppedBefore = logger->Stats().second;

  std::vector<uint64_t> samples;
  // Room for every sample up front, so push_back does not reallocate between timed calls.
  samples.reserve(static_cast<size_t>(kBatch) * kBatches);
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      uint64_t t0 = ticks();
      logger->Infof("collector round {} done", round++);
      uint64_t t1 = ticks();
      samples.push_back(t1 - t0);
    }
    // Pausing affects only Google Benchmark's own clock and the items per second it derives. The
    // percentiles leave the flush out because it lies outside the two tick reads.
    state.PauseTiming();
    logger->Flush();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples.size()));
  reportPercentiles(state, "lumo", samples);
  rows()["lumo"].dropped = logger->Stats().second - droppedBefore;
  (void)logger->Close();
}
BENCHMARK(BM_LumoAsyncEnabled)->Iterations(kBatches);

void BM_SpdlogAsyncEnabled(benchmark::State& state) {
  auto logger = newSpdlogLogger("spdlog_enabled");
  for (int i = 0; i < kWarmupLines; ++i) {
    logger->info("collector round {} done", i);
    if (i % kBatch == kBatch - 1) {
      drainSpdlog(*logger);
    }
  }
  drainSpdlog(*logger);
  size_t overrunBefore = spdlog::thread_pool()->overrun_counter();

  std::vector<uint64_t> samples;
  samples.reserve(static_cast<size_t>(kBatch) * kBatches);
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      uint64_t t0 = ticks();
      logger->info("collector round {} done", round++);
      uint64_t t1 = ticks();
      samples.push_back(t1 - t0);
    }
    state.PauseTiming();
    drainSpdlog(*logger);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(samples.size()));
  reportPercentiles(state, "spdlog", samples);
  rows()["spdlog"].dropped = spdlog::thread_pool()->overrun_counter() - overrunBefore;
  spdlog::drop("spdlog_enabled");
}
BENCHMARK(BM_SpdlogAsyncEnabled)->Iterations(kBatches);

void BM_LumoBelowLevel(benchmark::State& state) {
  auto logger = newLumoLogger("lumo_below.log");
  int round = 0;
  for (auto _ : state) {
    logger->Debugf("collector round {} done", round++);
  }
  benchmark::DoNotOptimize(round);
  (void)logger->Close();
}
BENCHMARK(BM_LumoBelowLevel);

void BM_SpdlogBelowLevel(benchmark::State& state) {
  auto logger = newSpdlogLogger("spdlog_below");
  int round = 0;
  for (auto _ : state) {
    logger->debug("collector round {} done", round++);
  }
  benchmark::DoNotOptimize(round);
  // Google Benchmark may enter this function several times with growing iteration counts, as none
  // is fixed. Creating a logger under a name still in spdlog's registry would throw, so the name
  // is dropped each time.
  spdlog::drop("spdlog_below");
}
BENCHMARK(BM_SpdlogBelowLevel);

// Keeps Google Benchmark's console output and picks the below-level means from it.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      double ns = run.GetAdjustedRealTime();  // time unit is ns by default
      // Matches the bare name, which holds because the below-level benchmarks set no iteration
      // count; Iterations() would add a suffix such as /iterations:400. The enabled benchmarks
      // store their rows themselves.
      if (run.benchmark_name() == "BM_LumoBelowLevel") {
        rows()["lumo"].belowLevelNs = ns;
      } else if (run.benchmark_name() == "BM_SpdlogBelowLevel") {
        rows()["spdlog"].belowLevelNs = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void printTable() {
  // References into a std::map stay valid when the next line inserts another key.
  const Row& lumo = rows()["lumo"];
  const Row& spd = rows()["spdlog"];
  std::printf(
      "\nlogger call latency (enabled: asynchronous, ring/queue of %d with room, %d calls; "
      "TSC at %.3f ns/tick, timer overhead %.1f ns included)\n",
      kRingSize, kBatch * kBatches, nsPerTick(), timerOverheadNs);
  std::printf("%-8s | %8s | %8s | %9s | %9s | %12s | %7s\n", "logger", "p50 ns", "p99 ns", "p99.9 ns",
              "max ns", "below-lvl ns", "dropped");
  std::printf("---------+----------+----------+-----------+-----------+--------------+--------\n");
  for (const auto& [name, row] : {std::pair{"lumo", lumo}, std::pair{"spdlog", spd}}) {
    std::printf("%-8s | %8.0f | %8.0f | %9.0f | %9.0f | %12.2f | %7llu\n", name, row.enabled.p50,
                row.enabled.p99, row.enabled.p999, row.enabled.max, row.belowLevelNs,
                static_cast<unsigned long long>(row.dropped));
  }
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  // The ratio is the agent's p99 over spdlog's, so 400 ns against 800 ns prints 0.50x; a zero
  // divisor prints 0.00x.
  std::printf(
      "\ngoals: p50 <= 200 ns: %s; p99 <= 1000 ns: %s; p99 below spdlog's (%.2fx): %s; "
      "below level <= 2 ns: %s\n",
      verdict(lumo.enabled.p50 <= 200), verdict(lumo.enabled.p99 <= 1000),
      spd.enabled.p99 > 0 ? lumo.enabled.p99 / spd.enabled.p99 : 0.0,
      verdict(lumo.enabled.p99 < spd.enabled.p99), verdict(lumo.belowLevelNs <= 2.0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Calibrates here, so the 200 ms sleep does not fall inside the first benchmark that computes
  // percentiles.
  nsPerTick();
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Drops the loggers and joins the worker thread before the directory with their files is
  // removed.
  spdlog::shutdown();
  printTable();
  fs::remove_all(benchDir());
  return 0;
}
