// Records per second through the collector's reading path, side by side with a plain loop
// that read()s the same file in 2 MiB blocks and sums one field per 40 bytes (the yardstick:
// memory bandwidth plus one system call per 2 MiB, nothing per record).
//
// The file lives on /dev/shm and holds -records records, 10 % of them with option data, a
// few stray bytes and line feeds. blocks_per_cycle is set to the record count so one call of
// a read round reads the whole file. Three consumers are measured: a counting callback that
// sums the latency field, per record through ReadRoundInline and per batch through
// ReadRoundBatches (the cost of the reading path itself), and the parser's ProcessRecords on
// ReadRoundBatches with level "default" and the ring log on with thresholds no record exceeds
// (the agent's record path), in host granularity or, with -granularity pod, over -addresses
// source addresses. With -ipv6 P, P % of the records are IPv6 records (version 106, 80 bytes,
// no option data); the yardstick's rate is then given per record of the file, as its 40-byte
// strides are no longer records.
//
// Usage: collector_bench [-records N] [-repeat R] [-dir /dev/shm] [-granularity host|pod]
//                        [-addresses 16] [-ipv6 0] [-parser-only] [-read-size bytes]
// -parser-only leaves out the two counting loops (the yardstick stays), to run the agent's
// record path alone under a profiler; -read-size sets the most one read of the collector asks
// for (default: the collector's own, defaultReadSize).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/parser/parser.h"
#include "internal/parser/round_sinks.h"
#include "internal/utils/flags.h"

namespace {

using namespace lumo;
using Steady = std::chrono::steady_clock;

// CPU time of the calling thread: on a loaded machine it shows the cost per record without
// the time spent waiting for a core.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

struct FileFacts {
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint64_t latencySum = 0;
};

void putLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Writes records, 10 % with option data (8, 12 or 20 bytes), a stray byte or a line feed
// before about one record in 5000.
FileFacts writeFile(const std::string& path, uint64_t records, uint64_t addresses, uint64_t ipv6Percent) {
  FileFacts facts;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror("open");
    std::exit(1);
  }
  std::mt19937_64 rng(42);
  std::vector<uint8_t> buf;
  buf.reserve(4 << 20);
  auto flush = [&] {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n <= 0) {
        perror("write");
        std::exit(1);
      }
      off += static_cast<size_t>(n);
    }
    facts.bytes += buf.size();
    buf.clear();
  };
  const uint8_t stages[] = {0, 1, 2, 11, 14, 16, 17, 18};
  for (uint64_t i = 0; i < records; i++) {
    uint64_t r = rng();
    if (r % 5000 == 0) {
      buf.push_back((r >> 20) % 2 ? 0x0A : 0x07);
    }
    uint8_t rec[40] = {};
    rec[0] = 'B';
    rec[1] = 102;
    const uint64_t addr = 1 + (r >> 8) % addresses;
    rec[4] = 10, rec[5] = static_cast<uint8_t>(addr >> 16), rec[6] = static_cast<uint8_t>(addr >> 8),
    rec[7] = static_cast<uint8_t>(addr);
    rec[8] = 10, rec[11] = 200;
    putLE(rec + 12, 30000 + (r >> 16) % 1000, 2);
    rec[14] = 0x1F, rec[15] = 0x90;
    putLE(rec + 16, 1700000000000000000ULL + i * 1000, 8);
    uint64_t latency = 1000 + (r >> 24) % 400000;
    putLE(rec + 24, latency, 8);
    putLE(rec + 32, static_cast<uint32_t>(i), 4);
    rec[36] = stages[(r >> 40) % 8];
    uint8_t option = (r >> 44) % 10 == 0 ? static_cast<uint8_t>(1 + (r >> 48) % 3) : 0;
    rec[37] = option;
    rec[38] = 'E';
    if ((r >> 52) % 100 < ipv6Percent) {
      // The same record of an IPv6 connection: fd00::<addr> -> fd00::200.
      uint8_t rec6[80] = {};
      std::copy(rec, rec + 40, rec6);
      rec6[1] = models::RelayVersionDelta6;
      std::fill(rec6 + 4, rec6 + 12, 0);
      rec6[37] = 0;
      rec6[40] = 0xfd, rec6[53] = static_cast<uint8_t>(addr >> 16),
      rec6[54] = static_cast<uint8_t>(addr >> 8), rec6[55] = static_cast<uint8_t>(addr);
      rec6[56] = 0xfd, rec6[70] = 2;
      rec6[79] = 'E';
      buf.insert(buf.end(), rec6, rec6 + 80);
      option = 0;
    } else {
      buf.insert(buf.end(), rec, rec + 40);
    }
    buf.insert(buf.end(), models::GetSkipSize(option, true), 0x55);
    facts.latencySum += latency;
    if (buf.size() >= (2 << 20)) {
      flush();
    }
  }
  flush();
  ::close(fd);
  facts.records = records;
  return facts;
}

// The yardstick: 2 MiB reads, one field summed per 40 bytes.
Timing plainLoop(const std::string& path, uint64_t* sumOut, uint64_t* stridesOut) {
  int fd = ::open(path.c_str(), O_RDONLY);
  constexpr size_t kBlock = 2 << 20;
  auto buf = std::make_unique<uint8_t[]>(kBlock);
  uint64_t sum = 0;
  uint64_t strides = 0;
  auto t0 = Steady::now();
  double c0 = threadCpu();
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n <= 0) {
      break;
    }
    const uint8_t* p = buf.get();
    size_t count = static_cast<size_t>(n) / 40;
    for (size_t i = 0; i < count; i++) {
      uint64_t v;
      std::memcpy(&v, p + i * 40 + 24, 8);
      sum += v;
    }
    strides += count;
  }
  Timing t{std::chrono::duration<double>(Steady::now() - t0).count(), threadCpu() - c0};
  ::close(fd);
  *sumOut = sum;
  *stridesOut = strides;
  return t;
}

// One read round whose consumer only counts the records and sums their latency field, started
// as read(ctx, sources, count, sum).
template <class Read>
Timing countingRound(collector::Collector& c, const std::string& path, uint64_t* delivered,
                     uint64_t* latencySum, Read read) {
  uint64_t n = 0;
  uint64_t sum = 0;
  c.ResetForNewRound();
  auto ctx = Context::WithDeadline(c.RoundContext(), SystemClock().Now() + std::chrono::hours(1));
  auto t0 = Steady::now();
  double c0 = threadCpu();
  auto st = read(ctx, collector::FileSources({path}), n, sum);
  Timing t{std::chrono::duration<double>(Steady::now() - t0).count(), threadCpu() - c0};
  if (!st) {
    std::cerr << "read round: " << st.error() << "\n";
  }
  *delivered = n;
  *latencySum = sum;
  return t;
}

// The reading path one record at a time.
Timing collectorRound(collector::Collector& c, const std::string& path, uint64_t* delivered,
                      uint64_t* latencySum) {
  return countingRound(
      c, path, delivered, latencySum,
      [&c](const ContextPtr& ctx, const collector::RecordSources& sources, uint64_t& n, uint64_t& sum) {
        return c.ReadRoundInline(ctx, sources, [&](const models::QuadInfo& q) {
          n++;
          sum += q.Line.Latency;
        });
      });
}

// The reading path in batches.
Timing batchRound(collector::Collector& c, const std::string& path, uint64_t* delivered,
                  uint64_t* latencySum) {
  return countingRound(
      c, path, delivered, latencySum,
      [&c](const ContextPtr& ctx, const collector::RecordSources& sources, uint64_t& n, uint64_t& sum) {
        return c.ReadRoundBatches(ctx, sources, [&](models::RecordBatch batch) {
          n += batch.size();
          for (const models::DeltaRecordView& r : batch) {
            sum += r.Latency();
          }
        });
      });
}

// One round through the parser's record path; the round is finalised and waited for
// outside the timed part.
Timing parserRound(collector::Collector& c, parser::Parser& p, const std::string& path, uint64_t* received) {
  c.ResetForNewRound();
  auto ctx = Context::WithDeadline(c.RoundContext(), SystemClock().Now() + std::chrono::hours(1));
  auto [aggregator, strategy] = p.NewRoundAggregator();
  (void)strategy;
  parser::RoundStats stats;
  auto t0 = Steady::now();
  double c0 = threadCpu();
  auto st = c.ReadRoundBatches(
      ctx, collector::FileSources({path}),
      [&, &agg = *aggregator](models::RecordBatch batch) { p.ProcessRecords(agg, batch, stats); });
  Timing t{std::chrono::duration<double>(Steady::now() - t0).count(), threadCpu() - c0};
  if (!st) {
    std::cerr << "read round: " << st.error() << "\n";
  }
  *received = static_cast<uint64_t>(stats.Received);
  auto now = SystemClock().Now();
  p.FinalizeRound(std::move(aggregator), stats, now, now);
  p.WaitIdle();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("collector_bench", std::cerr);
  int64_t records = 10000000;
  int64_t repeat = 5;
  std::string dir = "/dev/shm";
  std::string granularity = "host";
  int64_t addresses = 16;
  int64_t ipv6Percent = 0;
  flags.Int("records", &records, records, "records in the file");
  flags.Int("repeat", &repeat, repeat, "runs of each loop");
  flags.String("dir", &dir, dir, "directory of the record file");
  flags.String("granularity", &granularity, granularity, "parser granularity: host or pod");
  flags.Int("addresses", &addresses, addresses, "source addresses in the records");
  flags.Int("ipv6", &ipv6Percent, ipv6Percent, "percent of the records that are IPv6 records");
  int64_t readSize = 0;
  flags.Int("read-size", &readSize, 0, "bytes one read of the collector asks for at most (0: its default)");
  bool parserOnly = false;
  flags.Bool("parser-only", &parserOnly, false, "measure only the yardstick and the parser's record path");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc)) != FlagSet::Outcome::kOk) {
    return 2;
  }
  std::string path = dir + "/lumo_collector_bench_" + std::to_string(getpid()) + ".dat";
  FileFacts facts =
      writeFile(path, static_cast<uint64_t>(records), static_cast<uint64_t>(std::max<int64_t>(addresses, 1)),
                static_cast<uint64_t>(std::clamp<int64_t>(ipv6Percent, 0, 100)));

  config::Global global;
  auto entity = config::LoadGlobalEntity(global);
  config::Config conf;
  conf.Global = global;
  conf.Collector.emplace();
  conf.Collector->WatchDir = dir;
  conf.Collector->BlocksPerCycle = records;
  auto c = collector::NewCollector(conf, *entity);
  if (readSize > 0) {
    (*c)->SetReadSize(static_cast<size_t>(readSize));
  }

  // The parser writes its result file and its ring log into a scratch directory; no push. No
  // record is over the ring log's thresholds (latencies stay under 0.5 ms).
  std::string outDir = dir + "/lumo_collector_bench_out_" + std::to_string(getpid());
  std::filesystem::create_directories(outDir);
  conf.Parser.emplace();
  conf.Parser->Level = "default";
  conf.Parser->Granularity = granularity;
  conf.Parser->OutputDir = outDir;
  conf.DelayExport = config::DelayExport{.Enabled = true,
                                         .OutputDir = outDir + "/export",
                                         .DiskQuotaMB = 0,
                                         .SendExceedThresholdMs = 1000,
                                         .RecvExceedThresholdMs = 1000};
  conf.Global->Log.emplace();
  conf.Global->Log->Level = 2;  // the round summary lines are not part of the figure
  auto quiet = config::LoadGlobalEntity(*conf.Global);
  parser::ResultFile results(conf, *quiet, SystemClock());
  auto p = parser::NewParser(conf, *quiet, {.resultSink = results.Sink()});
  if (!p) {
    std::cerr << "parser: " << p.error() << "\n";
    return 1;
  }

  std::vector<double> plainRates;
  std::vector<double> parserRates;
  std::vector<double> parserCpuRates;
  std::vector<double> collectorRates;
  std::vector<double> plainCpuRates;
  std::vector<double> collectorCpuRates;
  std::vector<double> batchRates;
  std::vector<double> batchCpuRates;
  for (int64_t i = 0; i < repeat; i++) {
    uint64_t sum = 0;
    uint64_t strides = 0;
    Timing ps = plainLoop(path, &sum, &strides);
    const double plainUnits = static_cast<double>(ipv6Percent > 0 ? facts.records : strides);
    plainRates.push_back(plainUnits / ps.wall);
    plainCpuRates.push_back(plainUnits / ps.cpu);
    uint64_t delivered = 0;
    uint64_t latencySum = 0;
    for (auto [round, rates, cpuRates] : {std::tuple{&collectorRound, &collectorRates, &collectorCpuRates},
                                          std::tuple{&batchRound, &batchRates, &batchCpuRates}}) {
      if (parserOnly) {
        break;
      }
      Timing cs = round(**c, path, &delivered, &latencySum);
      if (delivered != facts.records || latencySum != facts.latencySum) {
        std::cerr << "collector delivered " << delivered << " records, want " << facts.records << "\n";
        ::unlink(path.c_str());
        return 1;
      }
      rates->push_back(static_cast<double>(delivered) / cs.wall);
      cpuRates->push_back(static_cast<double>(delivered) / cs.cpu);
    }
    uint64_t received = 0;
    Timing pt = parserRound(**c, **p, path, &received);
    if (received != facts.records) {
      std::cerr << "parser received " << received << " records, want " << facts.records << "\n";
      ::unlink(path.c_str());
      return 1;
    }
    parserRates.push_back(static_cast<double>(received) / pt.wall);
    parserCpuRates.push_back(static_cast<double>(received) / pt.cpu);
    (void)sum;
  }
  ::unlink(path.c_str());
  std::filesystem::remove_all(outDir);

  double plain = median(plainRates);
  double plainCpu = median(plainCpuRates);
  std::printf(
      "file: %lld records (%lld%% IPv6), %.1f MiB on %s (10%% of the IPv4 ones with option data, stray bytes "
      "and line feeds), %s granularity, %lld source addresses, ring log on, nothing over its threshold\n",
      static_cast<long long>(records), static_cast<long long>(ipv6Percent),
      static_cast<double>(facts.bytes) / 1048576.0, dir.c_str(), granularity.c_str(),
      static_cast<long long>(addresses));
  std::printf("%-40s %14s %8s %16s %8s\n", "loop (median of runs)", "records/s", "ratio", "records/cpu-s",
              "ratio");
  std::printf("%-40s %14.3e %8.3f %16.3e %8.3f\n", "plain read() 2 MiB + sum per 40 bytes", plain, 1.0,
              plainCpu, 1.0);
  if (!parserOnly) {
    double col = median(collectorRates);
    double colCpu = median(collectorCpuRates);
    std::printf("%-40s %14.3e %8.3f %16.3e %8.3f\n", "ReadRoundInline + counting callback", col, col / plain,
                colCpu, colCpu / plainCpu);
    double bat = median(batchRates);
    double batCpu = median(batchCpuRates);
    std::printf("%-40s %14.3e %8.3f %16.3e %8.3f\n", "ReadRoundBatches + counting callback", bat, bat / plain,
                batCpu, batCpu / plainCpu);
  }
  double par = median(parserRates);
  double parCpu = median(parserCpuRates);
  std::printf("%-40s %14.3e %8.3f %16.3e %8.3f\n", "ReadRoundBatches + ProcessRecords", par, par / plain,
              parCpu, parCpu / plainCpu);
  return 0;
}
