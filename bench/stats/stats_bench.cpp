// Figures of the delay statistics and the per-record path, each beside a yardstick measured in
// the same run:
//   1. CalculateDelayMetricsFromChunks with every metric over 1 M and 10 M delays, against
//      std::sort of a copy of the same delays followed by reading the five percentiles;
//   2. nanoseconds per record through Parser::ProcessRecord in host and pod granularity;
//   3. heap bytes per stored delay with percentiles on, over 10 M delays;
//   4. pod granularity with 100 k source addresses (120 records each, a minute at 200 k
//      records/s): heap bytes per address with percentiles off and on, and the wall time of
//      the round's finalisation with the logger and the result file on, as in the agent; with
//      percentiles on also the finalisation with its pushes, through the real pusher into a
//      channel that builds and compresses each envelope as the host agent channel does
//      ("stats_bench pod" runs only item 4, "stats_bench podpush" only its round with pushes,
//      for a profiler; "stats_bench family" only the pod rows of item 2 over 1000 IPv4 and
//      1000 IPv6 addresses; "stats_bench podrounds" two pod rounds of the agent's shape, half
//      IPv6, with the process's peak RSS, see printPodRounds).
// Prints a table; asserts nothing.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/global_entity.h"
#include "hostpush/sdk/push_data.h"
#include "internal/api/kelp_pusher.h"
#include "internal/models/models.h"
#include "internal/parser/parser.h"
#include "internal/parser/round_sinks.h"
#include "internal/stats/stage_sample.h"

namespace {

using namespace lumo;
// Times are CPU time of the measuring thread (user and system, page faults included), so the
// figures hold on a machine shared with other work; the wall time is printed for reference.
struct CpuClock {
  using time_point = double;
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};
using Clock = CpuClock;

double secondsSince(double t) {
  return Clock::now() - t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Latencies as the agent sees them: integer nanoseconds from a mix of a fast path, a slower
// path and a tail, turned into microseconds in single precision.
std::vector<uint64_t> latencyMixNs(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> fast(std::log(30000.0), 0.6);    // ~30 us
  std::lognormal_distribution<double> slow(std::log(300000.0), 0.8);   // ~300 us
  std::lognormal_distribution<double> tail(std::log(5000000.0), 1.0);  // ~5 ms
  std::uniform_real_distribution<double> pick(0, 1);
  std::vector<uint64_t> out(n);
  for (auto& v : out) {
    double p = pick(rng);
    double ns = p < 0.70 ? fast(rng) : p < 0.95 ? slow(rng) : tail(rng);
    v = static_cast<uint64_t>(ns) + 1;
  }
  return out;
}

std::vector<float> delaysUs(const std::vector<uint64_t>& ns) {
  std::vector<float> out(ns.size());
  for (size_t i = 0; i < ns.size(); i++) {
    out[i] = static_cast<float>(ns[i]) / 1000.0f;
  }
  return out;
}

stats::StageSample storingSample(const std::vector<float>& delays) {
  stats::StageSample s = stats::NewStageSample("send2ack");
  s.StoreSamples = true;
  for (float v : delays) {
    s.AddDelay(v);
  }
  return s;
}

volatile float sink;

struct SortFigures {
  double chunks;
  double stdSort;
};

SortFigures benchSortedPass(const std::vector<float>& delays, int reps) {
  std::vector<double> chunkTimes, sortTimes;
  // The yardstick's buffer is allocated and touched once, outside the timing: its figure is the
  // copy and the sort, not the first-touch page faults of a fresh allocation.
  std::vector<float> copy(delays.size());
  for (int r = 0; r < reps; r++) {
    stats::StageSample s = storingSample(delays);
    auto t = Clock::now();
    stats::DelayMetrics m =
        stats::CalculateDelayMetricsFromChunks(s.DelayChunks, 200000.0f, stats::FullMetricsOptions);
    chunkTimes.push_back(secondsSince(t));
    sink = m.P99;

    t = Clock::now();
    std::copy(delays.begin(), delays.end(), copy.begin());
    std::sort(copy.begin(), copy.end());
    const float last = static_cast<float>(copy.size() - 1);
    float p = 0;
    for (float q : {0.5f, 0.9f, 0.95f, 0.99f, 0.999f}) {
      p += copy[static_cast<size_t>(q * last)];
    }
    sortTimes.push_back(secondsSince(t));
    sink = p;
  }
  return {median(chunkTimes), median(sortTimes)};
}

double bytesPerStoredDelay(const std::vector<float>& delays) {
  malloc_trim(0);
  struct mallinfo2 before = mallinfo2();
  double perDelay;
  {
    stats::StageSample s = storingSample(delays);
    struct mallinfo2 after = mallinfo2();
    double bytes = static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
    perDelay = bytes / static_cast<double>(delays.size());
  }
  return perDelay;
}

// A record from source address 10.x.y.z (the low 24 bits of address) to 10.1.1.1:8080, or with
// ipv6 from fd00::x:y:z to fd00::1.
models::QuadInfo benchRecord(uint32_t address, models::StageType stage, uint64_t latencyNs,
                             bool ipv6 = false) {
  models::QuadInfo q;
  const uint8_t src[] = {10, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address)};
  const uint8_t dst[] = {10, 1, 1, 1};
  q.Key = models::QuadKey{models::IPAddress::FromIPv4(src), models::IPAddress::FromIPv4(dst), 80, 8080};
  if (ipv6) {
    uint8_t src6[16] = {0xfd};
    uint8_t dst6[16] = {0xfd};
    std::copy(src + 1, src + 4, src6 + 13);
    dst6[15] = 1;
    q.Key.SrcIP = models::IPAddress::FromIPv6(src6);
    q.Key.DstIP = models::IPAddress::FromIPv6(dst6);
  }
  q.Line.Stage = stage;
  q.Line.RecordVersion = models::RelayVersionDelta;
  q.Line.Latency = latencyNs;
  return q;
}

config::Config parserConfig(const std::string& granularity, bool percentiles, const std::string& exportDir) {
  config::Config c;
  c.Global = config::Global{};
  c.Parser = config::Parser{.Level = "default",
                            .Granularity = granularity,
                            .OutputDir = "/tmp",
                            .SendThresholdMs = 200,
                            .RecvThresholdMs = 10,
                            .EnablePercentile = percentiles};
  c.Pusher = config::Pusher{.Push = false};
  if (!exportDir.empty()) {
    c.DelayExport = config::DelayExport{.Enabled = true,
                                        .OutputDir = exportDir,
                                        .DiskQuotaMB = 1,
                                        .SendExceedThresholdMs = 200,
                                        .RecvExceedThresholdMs = 10};
  }
  return c;
}

// Nanoseconds per record through ProcessRecord, records cycled from a buffer that stays in
// cache, as the collector's read buffer does.
// exportDir non-empty: the slow-record export is on (the mix has ~0.3 % records above 10 ms).
double nsPerRecord(const std::string& granularity, bool percentiles, int addresses,
                   const std::string& exportDir = "", bool ipv6 = false) {
  config::Global global;
  global.Log = config::Log{.Level = 3};  // off
  auto entity = config::LoadGlobalEntity(global);
  auto parser = parser::NewParser(parserConfig(granularity, percentiles, exportDir), *entity);
  if (!parser) {
    std::fprintf(stderr, "parser: %s\n", parser.error().message().c_str());
    std::exit(1);
  }
  constexpr size_t kBuffer = 1 << 16;
  std::vector<uint64_t> ns = latencyMixNs(kBuffer, 3);
  std::vector<models::QuadInfo> records(kBuffer);
  std::mt19937 rng(5);
  const models::StageType stages[] = {models::SendAck, models::SendDrv, models::RecvL4};
  for (size_t i = 0; i < kBuffer; i++) {
    const uint32_t a = static_cast<uint32_t>(rng() % addresses);
    records[i] = benchRecord(a, stages[rng() % 3], ns[i], ipv6);
  }
  std::vector<double> times;
  constexpr int kRounds = 5;
  constexpr size_t kPerRound = 20'000'000;
  for (int r = 0; r < kRounds; r++) {
    auto [aggregator, strategy] = (*parser)->NewRoundAggregator();
    parser::RoundStats stats;
    auto t = Clock::now();
    for (size_t i = 0; i < kPerRound; i++) {
      (*parser)->ProcessRecord(*aggregator, *strategy, records[i & (kBuffer - 1)], stats);
    }
    times.push_back(secondsSince(t) * 1e9 / static_cast<double>(kPerRound));
    sink = static_cast<float>(stats.ValidStage);
  }
  return median(times);
}

struct PodFigures {
  double bytesPerAddress;
  double finalizeSec;     // wall
  double finalizeCpuSec;  // CPU of the whole process meanwhile (the finalize and logger threads)
  int pushes = 0;
  size_t pushedBytes = 0;  // compressed envelopes
};

double processCpuSec() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A parser for pod rounds as the agent runs them: an INFO logger writing to a file and the
// result file in a fresh temporary directory, and with push set, the pushes through the real
// pusher into a channel that encodes and compresses each envelope (what the host agent channel
// does before it copies the item into the shared region), counted; with observer set, a round
// observer (the exporter's), so rounds make their histograms.
struct PodParser {
  std::string dir;
  int pushes = 0;
  size_t pushedBytes = 0;
  // The agent's sinks of the round: the result file and the push.
  std::unique_ptr<parser::ResultFile> results;
  std::unique_ptr<parser::RoundPusher> pusher;
  std::unique_ptr<parser::Parser> parser;

  ~PodParser() {
    parser.reset();
    std::filesystem::remove_all(dir);
  }
};

std::unique_ptr<PodParser> newPodParser(bool percentiles, bool push, bool observer) {
  auto pod = std::make_unique<PodParser>();
  char tmpl[] = "/tmp/stats_bench_pod.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::exit(1);
  }
  pod->dir = tmpl;
  config::Global global;
  global.Log =
      config::Log{.Level = 1, .EnableFile = true, .FilePath = pod->dir + "/agent.log", .MaxFileSizeMB = 0};
  auto entity = config::LoadGlobalEntity(global);
  config::Config conf = parserConfig("pod", percentiles, "");
  conf.Parser->OutputDir = pod->dir;
  conf.Parser->ResultMaxSizeMB = -1;
  parser::ParserOptions options;
  if (observer) {
    options.roundObserver = [](std::shared_ptr<const parser::RoundReport>) {};
  }
  parser::PusherFactory pushers;
  if (push) {
    conf.Pusher = config::Pusher{.Push = true, .Method = "kelp"};
    pushers = [p = pod.get()](const std::string&) -> Result<api::PushPtr> {
      auto channel = [p](const std::string& name, const std::string& version, const std::string& secret,
                         int32_t dataType, std::map<std::string, std::string>& attr,
                         const std::vector<pb::MetricsData>& data) {
        attr["ip"] = "192.168.100.200";
        attr["uuid"] = std::string(64, 'S');
        p->pushedBytes +=
            sdk::zlibCompress(sdk::Envelope(name, version, secret, dataType, attr, data).SerializeAsString())
                .size();
        p->pushes++;
        return sdk::kPushSucceed;
      };
      return std::make_unique<api::KelpPusher>(SystemClock(), channel);
    };
  }
  pod->results = std::make_unique<parser::ResultFile>(conf, *entity, SystemClock());
  pod->pusher = std::make_unique<parser::RoundPusher>(conf, *entity, std::move(pushers));
  options.resultSink = pod->results->Sink();
  options.pushSink = pod->pusher->Sink();
  auto parser = parser::NewParser(conf, *entity, std::move(options));
  if (!parser) {
    std::exit(1);
  }
  pod->parser = std::move(*parser);
  return pod;
}

// One pod round of `addresses` addresses, `perAddress` records each (send2ack, send2drv,
// drv2l4 in turn), through ProcessRecord; then FinalizeRound (see newPodParser; no observer).
PodFigures podRound(int addresses, int perAddress, bool percentiles, bool push = false) {
  std::unique_ptr<PodParser> pod = newPodParser(percentiles, push, false);
  parser::Parser& agent = *pod->parser;
  std::vector<uint64_t> ns = latencyMixNs(1 << 16, 17);
  const models::StageType stages[] = {models::SendAck, models::SendDrv, models::RecvL4};
  malloc_trim(0);
  struct mallinfo2 before = mallinfo2();
  auto [aggregator, strategy] = agent.NewRoundAggregator();
  parser::RoundStats stats;
  size_t k = 0;
  for (int r = 0; r < perAddress; r++) {
    for (int a = 0; a < addresses; a++) {
      const models::QuadInfo q = benchRecord(static_cast<uint32_t>(a), stages[k % 3], ns[k & 0xffff]);
      k++;
      agent.ProcessRecord(*aggregator, *strategy, q, stats);
    }
  }
  struct mallinfo2 after = mallinfo2();
  const double bytes =
      static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
  auto t = std::chrono::steady_clock::now();
  const double cpu = processCpuSec();
  agent.FinalizeRound(std::move(aggregator), stats, std::chrono::system_clock::now(),
                      std::chrono::system_clock::now());
  agent.WaitIdle();
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  const double cpuSec = processCpuSec() - cpu;
  return {bytes / addresses, sec, cpuSec, pod->pushes, pod->pushedBytes};
}

long vmHWMKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
      break;
    }
  }
  if (f != nullptr) {
    std::fclose(f);
  }
  return kib;
}

// Two pod rounds of the agent's shape: 100 k addresses, every second one IPv6, 120 records
// each, percentiles on, with the exporter's histograms (an observer) and the pushes; round 2
// takes an eighth of its records while round 1 finalises (the agent's finalisation takes the
// first seconds of the next minute), the rest after. Prints the process's peak RSS and the wall
// time of each finalisation. "stats_bench podrounds"; the whole agent: bench/agent/measure.sh.
void printPodRounds() {
  constexpr int kAddresses = 100000;
  constexpr int kPerAddress = 120;
  std::unique_ptr<PodParser> pod = newPodParser(true, true, true);
  parser::Parser& agent = *pod->parser;
  std::vector<uint64_t> ns = latencyMixNs(1 << 16, 17);
  const models::StageType stages[] = {models::SendAck, models::SendDrv, models::RecvL4};
  size_t k = 0;
  auto fill = [&](parser::DeltaAggregator& aggregator, const parser::ProcessStrategy& strategy,
                  parser::RoundStats& stats, int fromRecord, int toRecord) {
    for (int r = fromRecord; r < toRecord; r++) {
      for (int a = 0; a < kAddresses; a++) {
        const models::QuadInfo q =
            benchRecord(static_cast<uint32_t>(a), stages[k % 3], ns[k & 0xffff], (a & 1) != 0);
        k++;
        agent.ProcessRecord(aggregator, strategy, q, stats);
      }
    }
  };
  auto finalize = [&](std::unique_ptr<parser::DeltaAggregator> aggregator, const parser::RoundStats& stats) {
    agent.FinalizeRound(std::move(aggregator), stats, std::chrono::system_clock::now(),
                        std::chrono::system_clock::now());
  };
  double seconds[2] = {};
  auto [first, firstStrategy] = agent.NewRoundAggregator();
  parser::RoundStats firstStats;
  fill(*first, *firstStrategy, firstStats, 0, kPerAddress);
  auto [second, secondStrategy] = agent.NewRoundAggregator();
  parser::RoundStats secondStats;
  auto t = std::chrono::steady_clock::now();
  finalize(std::move(first), firstStats);
  fill(*second, *secondStrategy, secondStats, 0, kPerAddress / 8);
  agent.WaitIdle();
  seconds[0] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  fill(*second, *secondStrategy, secondStats, kPerAddress / 8, kPerAddress);
  t = std::chrono::steady_clock::now();
  const double cpu = processCpuSec();
  finalize(std::move(second), secondStats);
  agent.WaitIdle();
  seconds[1] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  const double cpuSec = processCpuSec() - cpu;
  pod.reset();
  std::printf(
      "pod, 2 rounds of 100k addresses (half IPv6) x 120 records, percentiles, histograms, pushes: "
      "peak RSS %.1f MiB; finalisation %.2f s wall (round 1, beside round 2's first records) / %.2f s wall, "
      "%.2f s CPU (round 2)\n",
      static_cast<double>(vmHWMKiB()) / 1024.0, seconds[0], seconds[1], cpuSec);
}

void printPodFigures() {
  PodFigures off = podRound(100000, 120, false);
  PodFigures on = podRound(100000, 120, true);
  std::printf(
      "pod, 100k addresses x 120 records: bytes per address %.0f / %.0f (percentiles off / on); "
      "finalisation %.2f s / %.2f s wall, %.2f s / %.2f s CPU\n",
      off.bytesPerAddress, on.bytesPerAddress, off.finalizeSec, on.finalizeSec, off.finalizeCpuSec,
      on.finalizeCpuSec);
  PodFigures pushed = podRound(100000, 120, true, true);
  std::printf(
      "pod, 100k addresses, percentiles on, with its pushes: finalisation %.2f s wall, %.2f s CPU; "
      "%d pushes, %.1f MiB compressed\n",
      pushed.finalizeSec, pushed.finalizeCpuSec, pushed.pushes,
      static_cast<double>(pushed.pushedBytes) / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  auto wallStart = std::chrono::steady_clock::now();
  // "podpush": only the pod round with its pushes; "pod": only the pod-granularity figures.
  if (argc > 1 && std::string(argv[1]) == "podpush") {
    podRound(100000, 120, true, true);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "podrounds") {
    printPodRounds();
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "pod") {
    printPodFigures();
    return 0;
  }
  // "family": only ProcessRecord in pod granularity over 1000 IPv4 and 1000 IPv6 addresses,
  // measured in turns so that a change of load on the machine falls on both.
  if (argc > 1 && std::string(argv[1]) == "family") {
    std::vector<double> v4, v6;
    for (int i = 0; i < 3; i++) {
      v6.push_back(nsPerRecord("pod", false, 1000, "", true));
      v4.push_back(nsPerRecord("pod", false, 1000));
    }
    std::printf("pod, 1000 addresses, ns/rec (median of 3 turns): IPv4 %.2f, IPv6 %.2f\n", median(v4),
                median(v6));
    return 0;
  }
  std::printf("sorted pass, all metrics (median CPU time of runs; std::sort includes the copy)\n");
  std::printf("%-10s | %12s | %12s | %6s\n", "delays", "chunks ms", "std::sort ms", "ratio");
  std::printf("-----------+--------------+--------------+-------\n");
  double ratio10M = 0;
  for (size_t n : {size_t(1'000'000), size_t(10'000'000)}) {
    std::vector<float> delays = delaysUs(latencyMixNs(n, 11));
    SortFigures f = benchSortedPass(delays, n > 1'000'000 ? 5 : 9);
    double ratio = f.chunks / f.stdSort;
    if (n == 10'000'000) {
      ratio10M = ratio;
    }
    std::printf("%-10zu | %12.1f | %12.1f | %6.2f\n", n, f.chunks * 1e3, f.stdSort * 1e3, ratio);
  }

  std::printf("\nProcessRecord, level default (median of 5 x 20M records)\n");
  std::printf("%-36s | %8s\n", "case", "ns/rec");
  std::printf("-------------------------------------+---------\n");
  double hostNs = nsPerRecord("host", false, 1);
  std::printf("%-36s | %8.2f\n", "host, no percentiles", hostNs);
  std::printf("%-36s | %8.2f\n", "host, percentiles", nsPerRecord("host", true, 1));
  {
    char tmpl[] = "/tmp/stats_bench.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      std::printf("%-36s | %8.2f\n", "host, no percentiles, ring log on",
                  nsPerRecord("host", false, 1, tmpl));
      std::filesystem::remove_all(tmpl);
    }
  }
  std::printf("%-36s | %8.2f\n", "pod, 1 address, no percentiles", nsPerRecord("pod", false, 1));
  std::printf("%-36s | %8.2f\n", "pod, 1000 addresses, no percentiles", nsPerRecord("pod", false, 1000));
  std::printf("%-36s | %8.2f\n", "pod, 1000 IPv6 addresses, no perc.",
              nsPerRecord("pod", false, 1000, "", true));

  std::vector<float> delays = delaysUs(latencyMixNs(10'000'000, 13));
  double perDelay = bytesPerStoredDelay(delays);
  std::printf("\nmemory per stored delay (10M delays, percentiles on): %.3f bytes\n", perDelay);

  std::printf("\n");
  printPodFigures();

  std::printf("\nwall time of the run: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
  std::printf(
      "\ngoals: 10M ratio <= 1.0: %s (%.2f); host ProcessRecord <= 10 ns: %s (%.2f); memory <= 4.2 B: %s\n",
      ratio10M <= 1.0 ? "met" : "NOT met", ratio10M, hostNs <= 10 ? "met" : "NOT met", hostNs,
      perDelay <= 4.2 ? "met" : "NOT met");
  return 0;
}
