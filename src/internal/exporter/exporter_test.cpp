#include "internal/exporter/exporter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "internal/exporter/exposition.h"
#include "internal/parser/parser.h"
#include "internal/stats/delta_stats.h"

extern char** environ;

namespace lumo::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parser::RoundKeyResult;
using parser::RoundReport;

constexpr int64_t kStart = 1700000000;
constexpr SysTime kStartTime{std::chrono::seconds(kStart)};

// The samples of an exposition by "name{labels}".
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

// promtool's lint of the text: its output, empty when clean; nullopt when promtool is missing.
std::optional<std::string> Promtool(const std::string& text, const fs::path& dir) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  const fs::path in = dir / "metrics.txt";
  const fs::path out = dir / "promtool.out";
  std::ofstream(in) << text;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"promtool", "check", "metrics", nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "promtool", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return "spawn promtool failed";
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("status {}: {}", status, got.str());
  }
  return got.str();
}

stats::DelayMetrics Metrics(int64_t cnt, float avg, float max, uint64_t exceed, float p50 = 0) {
  stats::DelayMetrics m;
  m.Cnt = cnt;
  m.Avg = avg;
  m.Max = max;
  m.ExceedCount = exceed;
  m.P50 = p50;
  m.P90 = p50 * 2;
  m.P99 = p50 * 3;
  m.P999 = p50 * 4;
  return m;
}

RoundKeyResult Key(std::string ip, std::vector<std::pair<models::StageInterval, stats::DelayMetrics>> metrics,
                   bool percentiles = false) {
  RoundKeyResult k;
  k.SourceIP = std::move(ip);
  k.Percentiles = percentiles;
  for (const auto& [interval, m] : metrics) {
    parser::IntervalResult& r =
        k.Intervals[static_cast<size_t>(stats::stageIntervalIndex(interval))].emplace();
    r.Count = m.Cnt;
    r.SumUs = static_cast<double>(m.Avg) * static_cast<double>(m.Cnt);
    r.MinUs = m.Min;
    r.MaxUs = m.Max;
    r.ExceedCount = m.ExceedCount;
    r.Metrics = m;
    k.LogCnt += m.Cnt;
  }
  return k;
}

std::shared_ptr<const RoundReport> Report(SysTime end, std::vector<RoundKeyResult> keys,
                                          parser::RoundStats stats = {}) {
  auto r = std::make_shared<RoundReport>();
  r->RoundStart = end - 60s;
  r->RoundEnd = end;
  r->Stats = stats;
  r->Keys = std::move(keys);
  return r;
}

class ExporterTest : public testing::Test {
 protected:
  ExporterTest() {
    conf_.Collector.emplace().IntervalMin = 1;
    conf_.Exporter.emplace().MaxSourceIPs = 100;
  }

  Exporter& Make() {
    exporter_ = std::make_unique<Exporter>(conf_, sources_, Options{"3.0.1", &clock_});
    return *exporter_;
  }
  std::map<std::string, double> Scrape() { return Samples(exporter_->Render()); }
  void ExpectPromtoolClean(const std::string& text) {
    auto lint = Promtool(text, tmp_.Dir());
    if (!lint) {
      GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    }
    EXPECT_EQ(*lint, "") << text;
  }

  config::LoggedTempDir tmp_{"lumo_exporter_test"};
  FakeClock clock_{kStartTime};
  config::Config conf_;
  Sources sources_;
  std::unique_ptr<Exporter> exporter_;
};

TEST(Exposition, ValuesLabelsAndEmptyFamilies) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},           {1.5, "1.5"},        {1.5e-6, "1.5e-06"}, {-2, "-2"}, {std::nan(""), "NaN"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {0.1, "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatValue(c.v), c.want);
    EXPECT_EQ(std::strtod(c.want.c_str(), nullptr) == c.v, !std::isnan(c.v));
  }

  TextWriter w;
  w.Family("a_total", "counter", "Line one\nback\\slash \"quoted\".");
  w.Sample("a_total", {{"k", "x\"y\\z\nw"}}, uint64_t{18446744073709551615u});
  w.Family("never_sampled", "gauge", "No samples, no lines.");
  w.Family("b", "gauge", "B.");
  w.Sample("b", {}, int64_t{-3});
  EXPECT_EQ(w.Text(),
            "# HELP a_total Line one\\nback\\\\slash \"quoted\".\n"
            "# TYPE a_total counter\n"
            "a_total{k=\"x\\\"y\\\\z\\nw\"} 18446744073709551615\n"
            "# HELP b B.\n"
            "# TYPE b gauge\n"
            "b -3\n");
}

// A real round through the parser: the scraped counts, sums, maxima and exceed counts are
// those of the round's result block, and a second round adds to the counters.
TEST_F(ExporterTest, FiguresOfARealRoundEqualTheResultBlock) {
  conf_.Global.emplace();
  conf_.Parser = config::Parser{.Level = "all",
                                .Granularity = "host",
                                .OutputDir = (tmp_.Dir() / "out").string(),
                                .SendThresholdMs = 0.002f,
                                .RecvThresholdMs = 10,
                                .EnablePercentile = true};
  Exporter& exporter = Make();
  parser::ParserOptions options;
  options.clock = &clock_;
  options.roundObserver = exporter.RoundObserver();
  auto made = parser::NewParser(conf_, tmp_.Entity(), std::move(options));
  ASSERT_TRUE(made.has_value()) << made.error();
  parser::Parser& p = **made;

  auto round = [&](int n) {
    auto [aggregator, strategy] = p.NewRoundAggregator();
    parser::RoundStats stats;
    for (int i = 0; i < n; i++) {
      models::QuadInfo q;
      q.Key.bytes = {10, 0, 0, static_cast<uint8_t>(1 + i % 3)};
      q.Line.Stage = i % 4 == 0 ? models::SendAck : i % 4 == 1 ? models::RecvL4 : models::SendQdisc;
      q.Line.Latency = 1000 + static_cast<uint64_t>(i) * 37;  // 1 µs and up
      p.ProcessRecord(*aggregator, *strategy, q, stats);
    }
    models::QuadInfo invalid;
    invalid.Line.Stage = models::SendTcp;
    p.ProcessRecord(*aggregator, *strategy, invalid, stats);
    clock_.Advance(60s);
    p.FinalizeRound(std::move(aggregator), stats, clock_.Now() - 60s, clock_.Now());
    p.WaitIdle();
  };
  round(1000);

  std::stringstream block;
  block << std::ifstream(tmp_.Dir() / "out" / "result").rdbuf();
  const std::regex line(R"((\w+Metrics): cnt=(\d+) avg=([\d.]+)us max=([\d.]+)us exceed_thresh_cnt=(\d+))");
  const std::map<std::string, std::string> intervalOf = {{"TcpToAckMetrics", "send2ack"},
                                                         {"DrvToL4Metrics", "drv2l4"},
                                                         {"Send2QdiscMetrics", "send2qdisc"},
                                                         {"SendToDrvMetrics", "send2drv"}};
  auto samples = Scrape();
  int checked = 0;
  std::map<std::string, int64_t> firstCounts;
  const std::string text = block.str();
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    if (!intervalOf.contains(m[1])) {
      continue;
    }
    const std::string labels = "{interval=\"" + intervalOf.at(m[1]) + "\"}";
    SCOPED_TRACE(labels);
    const int64_t cnt = std::stoll(m[2]);
    const double avgUs = std::stod(m[3]);
    const double maxUs = std::stod(m[4]);
    EXPECT_EQ(samples.at("lumo_delay_seconds_count" + labels), cnt);
    // The block prints the mean with two decimals.
    EXPECT_NEAR(samples.at("lumo_delay_seconds_sum" + labels), cnt * avgUs / 1e6, cnt * 0.005 / 1e6 + 1e-12);
    EXPECT_EQ(samples.at("lumo_delay_exceed_total" + labels), std::stoll(m[5]));
    if (cnt > 0) {
      EXPECT_NEAR(samples.at("lumo_delay_max_seconds" + labels), maxUs / 1e6, 0.005 / 1e6);
      EXPECT_TRUE(
          samples.contains("lumo_delay_seconds{interval=\"" + intervalOf.at(m[1]) + "\",quantile=\"0.99\"}"));
    } else {
      EXPECT_TRUE(std::isnan(samples.at("lumo_delay_max_seconds" + labels)));
    }
    firstCounts[labels] = cnt;
    checked++;
  }
  EXPECT_EQ(checked, 4);
  EXPECT_GT(firstCounts.at("{interval=\"send2qdisc\"}"), 0);
  EXPECT_GT(samples.at("lumo_delay_exceed_total{interval=\"send2ack\"}"), 0);
  EXPECT_EQ(samples.at("lumo_last_round_records_received"), 1001);
  EXPECT_EQ(samples.at("lumo_last_round_records_invalid"), 1);
  EXPECT_EQ(samples.at("lumo_last_round_end_time_seconds"), kStart + 60);
  EXPECT_EQ(samples.at("lumo_collection_up"), 1);
  ExpectPromtoolClean(exporter.Render());

  round(1000);
  samples = Scrape();
  for (const auto& [labels, cnt] : firstCounts) {
    EXPECT_EQ(samples.at("lumo_delay_seconds_count" + labels), 2 * cnt) << labels;
  }
  EXPECT_EQ(samples.at("lumo_rounds_total"), 2);
  EXPECT_EQ(samples.at("lumo_records_received_total"), 2002);
  EXPECT_EQ(samples.at("lumo_last_round_records_received"), 1001);
}

// Everything at once (pod keys, percentiles with an empty interval, kernel counters, an
// unhealthy monitor) passes promtool's lint.
TEST_F(ExporterTest, FullExpositionPassesPromtool) {
  auto kernel = std::make_shared<kernelstatus::StatusSnapshot>();
  kernel->At = kStartTime;
  kernel->Values = {{"dropped", 12}, {"toobig", 1}, {"retrans", 18446744073709551615u}};
  kernel->PreviousAt = kStartTime - 60s;
  kernel->Previous = {{"dropped", 5}};
  auto report = std::make_shared<selfmonitor::Report>();
  report->At = kStartTime;
  report->Period.AvgRssBytes = 1 << 20;
  report->Period.AvgCpuPct = 12.5;
  report->Period.MemLevel = selfmonitor::LevelError;
  report->Period.PeriodMaxRssBytes = -1;  // no sample: no series
  report->Health = {false, {"mem_error", "cpu_read_error"}};
  report->MemLimitBytes = 512 << 20;
  report->CpuQuotaPct = 50;
  sources_.kernelStatus = [kernel] { return kernel; };
  sources_.selfMonitor = [report] { return report; };
  Exporter& e = Make();
  e.OnRound(
      Report(kStartTime,
             {Key("10.0.0.1",
                  {{"drv2l4", Metrics(2, 1.5f, 2.0f, 0, 1.0f)}, {"send2ack", Metrics(0, 0, 0, 0)}}, true),
              Key("10.0.0.2", {{"drv2l4", Metrics(1, 3.0f, 3.0f, 1, 3.0f)}}, true)},
             {3, 3, 0}));
  const std::string text = e.Render();
  auto s = Samples(text);
  EXPECT_EQ(s.at("lumo_build_info{version=\"3.0.1\"}"), 1);
  EXPECT_EQ(s.at("lumo_delay_seconds{interval=\"drv2l4\",source_ip=\"10.0.0.1\",quantile=\"0.5\"}"), 1e-6);
  EXPECT_TRUE(
      std::isnan(s.at("lumo_delay_seconds{interval=\"send2ack\",source_ip=\"10.0.0.1\",quantile=\"0.9\"}")));
  EXPECT_EQ(s.at("lumo_delay_seconds_sum{interval=\"drv2l4\",source_ip=\"10.0.0.1\"}"), 3e-6);
  EXPECT_EQ(s.at("lumo_last_round_records_dropped"), 7);
  EXPECT_EQ(s.at("lumo_kernel_retrans_total"), 18446744073709551615.0);
  EXPECT_EQ(s.at("lumo_agent_self_avg_cpu_cores"), 0.125);
  EXPECT_EQ(s.at("lumo_agent_self_cpu_limit_cores"), 0.5);
  EXPECT_EQ(s.at("lumo_agent_self_resource_healthy"), 0);
  EXPECT_EQ(s.at("lumo_agent_self_unhealthy_reason{reason=\"cpu_read_error\"}"), 1);
  EXPECT_FALSE(s.contains("lumo_agent_self_period_max_rss_bytes"));
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), 0);
  ExpectPromtoolClean(text);
}

TEST_F(ExporterTest, KernelDroppedIncreaseAcrossAReload) {
  struct Case {
    const char* name;
    kernelstatus::StatusValues now, before;
    std::optional<double> want;
  } cases[] = {
      {"increase", {{"dropped", 30}}, {{"dropped", 10}}, 20},
      {"module reloaded: counts from 0 again", {{"dropped", 4}}, {{"dropped", 10}}, 4},
      {"first read", {{"dropped", 4}}, {}, std::nullopt},
      {"no dropped key", {{"toobig", 4}}, {{"toobig", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = std::make_shared<kernelstatus::StatusSnapshot>();
    snap->Values = c.now;
    snap->Previous = c.before;
    sources_.kernelStatus = [snap] { return snap; };
    Make();
    auto s = Scrape();
    if (c.want) {
      EXPECT_EQ(s.at("lumo_last_round_records_dropped"), *c.want);
    } else {
      EXPECT_FALSE(s.contains("lumo_last_round_records_dropped"));
    }
  }
}

// The cap keeps the busiest addresses of the last round and counts the rest; addresses idle for
// EvictAfterRounds rounds lose their counters, the host's never do.
TEST_F(ExporterTest, SourceAddressCapAndEviction) {
  conf_.Exporter->MaxSourceIPs = 2;
  Exporter& e = Make();
  auto countOf = [&](const std::map<std::string, double>& s, const std::string& ip) -> std::optional<double> {
    auto it = s.find("lumo_delay_seconds_count{interval=\"send2ack\",source_ip=\"" + ip + "\"}");
    return it == s.end() ? std::nullopt : std::optional<double>(it->second);
  };
  SysTime end = kStartTime;
  e.OnRound(Report(end, {Key("", {{"send2ack", Metrics(1, 1, 1, 0)}})}));
  e.OnRound(Report(end += 60s, {Key("10.0.0.1", {{"send2ack", Metrics(5, 1, 1, 0)}}),
                                Key("10.0.0.2", {{"send2ack", Metrics(9, 1, 1, 0)}}),
                                Key("10.0.0.3", {{"send2ack", Metrics(1, 1, 1, 0)}}),
                                Key("10.0.0.4", {{"send2ack", Metrics(7, 1, 1, 0)}})}));
  auto s = Scrape();
  EXPECT_EQ(countOf(s, "10.0.0.2"), 9);
  EXPECT_EQ(countOf(s, "10.0.0.4"), 7);
  EXPECT_FALSE(countOf(s, "10.0.0.1").has_value());
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), 2);
  EXPECT_EQ(s.at("lumo_delay_seconds_count{interval=\"send2ack\"}"), 1) << "the host key is never capped";
  EXPECT_FALSE(s.contains("lumo_delay_max_seconds{interval=\"send2ack\"}")) << "not in the last round";

  // The next round ranks by its own counts; 10.0.0.1 keeps its total from before.
  e.OnRound(Report(end += 60s, {Key("10.0.0.1", {{"send2ack", Metrics(3, 1, 1, 0)}})}));
  s = Scrape();
  EXPECT_EQ(countOf(s, "10.0.0.1"), 8);
  EXPECT_EQ(countOf(s, "10.0.0.2"), 9) << "second by its count since start";
  EXPECT_FALSE(s.contains("lumo_delay_max_seconds{interval=\"send2ack\",source_ip=\"10.0.0.2\"}"));

  for (int i = 0; i < EvictAfterRounds - 1; i++) {
    e.OnRound(Report(end += 60s, {Key("10.0.0.1", {{"send2ack", Metrics(1, 1, 1, 0)}})}));
  }
  s = Scrape();
  EXPECT_FALSE(countOf(s, "10.0.0.2").has_value()) << "idle for " << EvictAfterRounds << " rounds";
  EXPECT_EQ(countOf(s, "10.0.0.1"), 8 + EvictAfterRounds - 1);
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), 0);
  EXPECT_EQ(s.at("lumo_delay_seconds_count{interval=\"send2ack\"}"), 1);

  // A reload lowers the cap from the next round on.
  conf_.Exporter->MaxSourceIPs = 1;
  e.UpdateConfig(conf_);
  e.OnRound(Report(end += 60s, {Key("10.0.0.5", {{"send2ack", Metrics(2, 1, 1, 0)}}),
                                Key("10.0.0.1", {{"send2ack", Metrics(1, 1, 1, 0)}})}));
  s = Scrape();
  EXPECT_EQ(countOf(s, "10.0.0.5"), 2);
  EXPECT_FALSE(countOf(s, "10.0.0.1").has_value());
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), 1);
}

TEST_F(ExporterTest, TrackedAddressesAreBounded) {
  conf_.Exporter->MaxSourceIPs = 1;
  Exporter& e = Make();
  std::vector<RoundKeyResult> keys;
  for (int i = 0; i < MinTrackedAddresses + 50; i++) {
    keys.push_back(
        Key(fmt::format("10.1.{}.{}", i / 256, i % 256), {{"drv2l4", Metrics(1 + i % 7, 1, 1, 0)}}));
  }
  e.OnRound(Report(kStartTime, std::move(keys)));
  EXPECT_EQ(Scrape().at("lumo_exporter_source_ips_omitted"), MinTrackedAddresses - 1);
}

// Reports may finish out of order: both count, the last-round figures stay the latest round's.
TEST_F(ExporterTest, OutOfOrderRounds) {
  Exporter& e = Make();
  e.OnRound(Report(kStartTime + 60s, {Key("", {{"drv2l4", Metrics(2, 1, 4, 0)}})}, {2, 2, 0}));
  e.OnRound(Report(kStartTime, {Key("", {{"drv2l4", Metrics(3, 1, 9, 0)}})}, {3, 3, 0}));
  auto s = Scrape();
  EXPECT_EQ(s.at("lumo_delay_seconds_count{interval=\"drv2l4\"}"), 5);
  EXPECT_EQ(s.at("lumo_delay_max_seconds{interval=\"drv2l4\"}"), 4e-6);
  EXPECT_EQ(s.at("lumo_last_round_records_received"), 2);
  EXPECT_EQ(s.at("lumo_records_received_total"), 5);
  EXPECT_EQ(s.at("lumo_last_round_end_time_seconds"), kStart + 60);
}

// Scrapes run while rounds are published from overlapping finalize threads; every scrape sees
// whole rounds and nothing is lost.
TEST_F(ExporterTest, ScrapesBesideConcurrentRounds) {
  Exporter& e = Make();
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    double last = 0;
    while (!done.load()) {
      auto s = Samples(e.Render());
      auto it = s.find("lumo_delay_seconds_count{interval=\"drv2l4\",source_ip=\"10.0.0.1\"}");
      const double count = it == s.end() ? 0 : it->second;
      EXPECT_GE(count, last);
      EXPECT_EQ(static_cast<int64_t>(count) % 3, 0) << "a round is seen whole or not at all";
      last = count;
    }
  });
  std::vector<std::thread> finalizers;
  for (int t = 0; t < 2; t++) {
    finalizers.emplace_back([&, t] {
      for (int i = 0; i < kRounds / 2; i++) {
        e.OnRound(Report(kStartTime + std::chrono::seconds(60 * (2 * i + t)),
                         {Key("10.0.0.1", {{"drv2l4", Metrics(3, 1, 1, 1)}}),
                          Key("10.0.0.2", {{"drv2l4", Metrics(3, 1, 1, 1)}})}));
      }
    });
  }
  for (auto& f : finalizers) {
    f.join();
  }
  done.store(true);
  scraper.join();
  auto s = Scrape();
  EXPECT_EQ(s.at("lumo_delay_seconds_count{interval=\"drv2l4\",source_ip=\"10.0.0.1\"}"), 3 * kRounds);
  EXPECT_EQ(s.at("lumo_delay_exceed_total{interval=\"drv2l4\",source_ip=\"10.0.0.2\"}"), kRounds);
  EXPECT_EQ(s.at("lumo_rounds_total"), kRounds);
}

TEST_F(ExporterTest, CollectionUp) {
  bool paused = false;
  sources_.collectionPaused = [&paused] { return paused; };
  // interval 1 min: a round must have ended within 2 min + 30 s.
  struct Case {
    const char* name;
    std::function<void(Exporter&)> act;
    double want;
  } cases[] = {
      {"just started", [](Exporter&) {}, 1},
      {"no round within two intervals of start", [this](Exporter&) { clock_.Advance(151s); }, 0},
      {"a round ended 150 s ago",
       [this](Exporter& e) {
         e.OnRound(Report(clock_.Now(), {}));
         clock_.Advance(150s);
       },
       1},
      {"a round ended 151 s ago",
       [this](Exporter& e) {
         e.OnRound(Report(clock_.Now(), {}));
         clock_.Advance(151s);
       },
       0},
      {"paused", [&paused](Exporter&) { paused = true; }, 0},
      {"round loop ended", [](Exporter& e) { e.MarkCollectionStopped(); }, 0},
      {"a 5 min interval waits longer",
       [this](Exporter& e) {
         conf_.Collector->IntervalMin = 5;
         e.UpdateConfig(conf_);
         clock_.Advance(630s);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paused = false;
    conf_.Collector->IntervalMin = 1;
    Exporter& e = Make();
    c.act(e);
    EXPECT_EQ(Scrape().at("lumo_collection_up"), c.want);
  }
}

}  // namespace
}  // namespace lumo::exporter
