// Figures of the Prometheus exposition, through a real parser whose rounds reach a real
// exporter:
//   1. 100 source addresses x 8 intervals (level all, pod granularity, percentiles on, 1000
//      delays per address and interval): the size of a scrape and the time to render it, text
//      and protobuf, beside the time a round takes to fold in and render its delay families
//      (paid once per round on the finalize thread);
//   2. series per host at the default cap (100), with 300 addresses in the round;
//   3. a scrape's latency while a round of 60 M records (a minute at 1 M records/s, pod
//      granularity over 1000 addresses, level all) finalizes, beside the same scrape idle
//      ("exporter_bench scrape [records]" runs only this one).
// "exporter_bench dump <dir>" runs only 1. and writes its scrapes to dir.
// Prints a table; asserts nothing.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/exporter/exporter.h"
#include "internal/models/models.h"
#include "internal/parser/parser.h"
#include "internal/parser/round_sinks.h"

namespace {

using namespace lumo;
using Steady = std::chrono::steady_clock;

double since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

// CPU time of the calling thread: render figures that hold on a machine shared with other work.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

config::Config benchConfig(int64_t cap) {
  config::Config c;
  c.Global.emplace();
  c.Collector.emplace().IntervalMin = 1;
  c.Parser = config::Parser{.Level = "all",
                            .Granularity = "pod",
                            .OutputDir = "/tmp/lumo_exporter_bench",
                            .SendThresholdMs = 200,
                            .RecvThresholdMs = 10,
                            .EnablePercentile = true};
  c.Exporter.emplace().MaxSourceIPs = cap;
  return c;
}

// A parser at level all in pod granularity whose rounds go to exporter.
std::unique_ptr<parser::Parser> newParser(const config::Config& conf, exporter::Exporter& exporter) {
  config::Global global;
  global.Log = config::Log{.Level = 3};  // off
  static auto entity = config::LoadGlobalEntity(global);
  // The result files of the parsers made, kept for the program's life as the agent keeps its one.
  static std::vector<std::unique_ptr<parser::ResultFile>> results;
  results.push_back(std::make_unique<parser::ResultFile>(conf, *entity, SystemClock()));
  parser::ParserOptions options;
  options.resultSink = results.back()->Sink();
  options.roundObserver = exporter.RoundObserver();
  auto made = parser::NewParser(conf, *entity, std::move(options));
  if (!made) {
    std::fprintf(stderr, "parser: %s\n", made.error().message().c_str());
    std::exit(1);
  }
  return std::move(*made);
}

// Latencies from a fast path, a slower path and a tail, in nanoseconds.
std::vector<uint64_t> latencyMixNs(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> fast(std::log(30000.0), 0.6);
  std::lognormal_distribution<double> slow(std::log(300000.0), 0.8);
  std::lognormal_distribution<double> tail(std::log(5000000.0), 1.0);
  std::uniform_real_distribution<double> pick(0, 1);
  std::vector<uint64_t> out(n);
  for (auto& v : out) {
    const double p = pick(rng);
    v = static_cast<uint64_t>(p < 0.70 ? fast(rng) : p < 0.95 ? slow(rng) : tail(rng)) + 1;
  }
  return out;
}

// One round of records: record i from address i % addresses, interval (i / addresses) % 8.
void runRound(parser::Parser& p, int addresses, int64_t records) {
  const std::vector<uint64_t> ns = latencyMixNs(1 << 16, 7);
  auto [aggregator, strategy] = p.NewRoundAggregator();
  parser::RoundStats stats;
  for (int64_t i = 0; i < records; i++) {
    models::QuadInfo q;
    const auto a = static_cast<uint32_t>(i % addresses);
    const uint8_t src[] = {10, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                           static_cast<uint8_t>(a)};
    q.Key.SrcIP = models::IPAddress::FromIPv4(src);
    q.Line.Stage = models::IntervalTable[static_cast<size_t>((i / addresses) % 8)].EndStage;
    q.Line.RecordVersion = models::RelayVersionDelta;
    q.Line.Latency = ns[static_cast<size_t>(i) & 0xffff];
    p.ProcessRecord(*aggregator, *strategy, q, stats);
  }
  const auto now = std::chrono::system_clock::now();
  p.FinalizeRound(std::move(aggregator), stats, now - std::chrono::minutes(1), now);
}

// dumpDir non-empty: the scrapes are also written there as metrics.txt and metrics.pb, for a
// look with other tools.
void exposition(const std::string& dumpDir) {
  const config::Config conf = benchConfig(config::DefaultExporterMaxSourceIPs);
  exporter::Exporter e(conf, {}, {.version = "bench"});
  std::shared_ptr<const parser::RoundReport> report;
  // The report is kept to time the exporter's own part of a round below.
  parser::RoundObserver keep = [&](std::shared_ptr<const parser::RoundReport> r) {
    report = r;
    e.OnRound(std::move(r));
  };
  config::Global global;
  global.Log = config::Log{.Level = 3};
  auto entity = config::LoadGlobalEntity(global);
  parser::ResultFile results(conf, *entity, SystemClock());
  parser::ParserOptions options;
  options.resultSink = results.Sink();
  options.roundObserver = keep;
  auto p = parser::NewParser(conf, *entity, std::move(options));
  runRound(**p, 100, 100 * 8 * 1000);
  (*p)->WaitIdle();

  std::vector<double> onRound;
  for (int i = 0; i < 20; i++) {
    const double t = threadCpu();
    e.OnRound(report);
    onRound.push_back(threadCpu() - t);
  }
  std::printf("1. 100 addresses x 8 intervals (1000 delays each), thread CPU time\n");
  std::printf("   fold in and render a round's delay families (both formats): %.2f ms (median of 20)\n",
              quantile(onRound, 0.5) * 1e3);
  for (auto format : {exporter::Format::Text, exporter::Format::Protobuf}) {
    std::vector<double> times;
    size_t size = 0;
    for (int i = 0; i < 200; i++) {
      const double t = threadCpu();
      size = e.Render(format).size();
      times.push_back(threadCpu() - t);
    }
    if (!dumpDir.empty()) {
      std::ofstream(dumpDir + (format == exporter::Format::Text ? "/metrics.txt" : "/metrics.pb"),
                    std::ios::binary)
          << e.Render(format);
    }
    std::printf("   %-8s scrape: %8zu bytes, render %.3f ms (median of 200), %.3f ms (max)\n",
                format == exporter::Format::Text ? "text" : "protobuf", size, quantile(times, 0.5) * 1e3,
                quantile(times, 1.0) * 1e3);
  }
}

void seriesPerHost() {
  const config::Config conf = benchConfig(config::DefaultExporterMaxSourceIPs);
  exporter::Exporter e(conf, {}, {.version = "bench"});
  auto p = newParser(conf, e);
  runRound(*p, 300, 300 * 8 * 100);
  p->WaitIdle();
  const std::string text = e.Render();
  size_t series = 0;
  size_t delaySeries = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    if (text[pos] != '#') {
      series++;
      delaySeries += text.compare(pos, 10, "lumo_delay") == 0 ? 1 : 0;
    }
    pos = end + 1;
  }
  std::printf("2. series per host at the default cap (300 addresses in the round, level all, 24 bounds):\n");
  std::printf(
      "   %zu series in a text scrape, %zu of them lumo_delay_* (101 keys x 8 intervals x "
      "(27 histogram + 4 quantiles + max + exceed), less 8 x 4 quantiles for \"other\")\n",
      series, delaySeries);
}

void scrapeDuringFinalize(int64_t records) {
  const config::Config conf = benchConfig(config::DefaultExporterMaxSourceIPs);
  exporter::Exporter e(conf, {}, {.version = "bench"});
  auto p = newParser(conf, e);
  runRound(*p, 1000, 1'000'000);  // a first round, so scrapes carry delay families
  p->WaitIdle();
  auto scrapes = [&](std::atomic<bool>& stop) {
    std::vector<double> times;
    while (!stop.load()) {
      auto t = Steady::now();
      const size_t n = e.Render().size();
      times.push_back(since(t));
      if (n == 0) {
        std::abort();
      }
    }
    return times;
  };
  std::atomic<bool> stop{false};
  std::vector<double> idle;
  std::thread idleScraper([&] { idle = scrapes(stop); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop.store(true);
  idleScraper.join();

  stop.store(false);
  std::vector<double> busy;
  std::thread scraper([&] { busy = scrapes(stop); });
  auto t = Steady::now();
  runRound(*p, 1000, records);
  const double fed = since(t);
  t = Steady::now();
  p->WaitIdle();
  const double finalized = since(t);
  stop.store(true);
  scraper.join();
  std::printf(
      "3. scrape latency (text) while a round of %lld records over 1000 addresses is read (%.1f s) and "
      "finalized (%.1f s):\n",
      static_cast<long long>(records), fed, finalized);
  std::printf("   idle: %zu scrapes, median %.3f ms, p99 %.3f ms, max %.3f ms\n", idle.size(),
              quantile(idle, 0.5) * 1e3, quantile(idle, 0.99) * 1e3, quantile(idle, 1.0) * 1e3);
  std::printf("   busy: %zu scrapes, median %.3f ms, p99 %.3f ms, max %.3f ms\n", busy.size(),
              quantile(busy, 0.5) * 1e3, quantile(busy, 0.99) * 1e3, quantile(busy, 1.0) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int64_t records = argc > 2 ? std::atoll(argv[2]) : 60'000'000;
  if (only == "dump") {
    exposition(argc > 2 ? argv[2] : ".");
    return 0;
  }
  if (only != "scrape") {
    exposition("");
    seriesPerHost();
  }
  scrapeDuringFinalize(records);
  return 0;
}
