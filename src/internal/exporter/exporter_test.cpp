/*
 * Exercises the exporter through its public calls and reads the results back from the exposition
 * it renders. Most tests build rounds by hand with Metrics, Key and Report, feed them to OnRound,
 * and look up samples by "name{labels}" in the map that Samples makes of the text; one runs a real
 * parser and compares with its result file. The fixture owns the configuration, sources, stage
 * methods and a fake clock, and Make copies these into a new exporter, so a test sets them before
 * calling it. Families and NativeBuckets decode the protobuf format, and promtool lints the text
 * where it is installed.
 */
#include "internal/exporter/exporter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include "config/test_support.h"
#include "internal/exporter/exposition.h"
#include "internal/parser/parser.h"
#include "internal/parser/round_sinks.h"
#include "internal/stats/delta_stats.h"
#include "internal/testing/fake_clock.h"
#include "src/internal/exporter/prometheus_metrics.pb.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp so that
// promtool runs with the environment of the test.
extern char** environ;

namespace lumo::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parser::RoundKeyResult;
using parser::RoundReport;

// Whole seconds, so that the time samples, which are parsed as doubles, can be compared for
// equality.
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
    // Splits at the last space, because a quoted label value may hold spaces while the number may
    // not. This relies on the lines carrying no timestamp after the value. A repeated series would
    // overwrite the earlier one in the map, so duplicates have to be caught by promtool.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

// promtool's lint of the text: its output, empty when clean; nullopt when promtool is missing.
std::optional<std::string> Promtool(const std::string& text, const fs::path& dir) {
  // The shell built-in tells a missing tool from a failing one: a missing tool gives nullopt and
  // lets the caller skip, while every later problem returns text that is not empty and so fails
  // the comparison with "".
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    return std::nullopt;
  }
  const fs::path in = dir / "metrics.txt";
  const fs::path out = dir / "promtool.out";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child opens it as its standard input.
  std::ofstream(in) << text;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added. Descriptor 1 must already point at the output
  // file when it is duplicated onto 2; the other way round, promtool's errors would go to the
  // test's own standard output and be missing from the result.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"promtool", "check", "metrics", nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno. The const_cast only satisfies
  // its C signature, which takes char* const[] and does not modify the strings.
  int rc = posix_spawnp(&pid, "promtool", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return "spawn promtool failed";
  }
  int status = 0;
  // The output file is complete only once the child has exited, so the wait has to come before the
  // read.
  waitpid(pid, &status, 0);
  std::stringstream got;
  // Inserting an empty file sets the failbit of the stream, but str() still returns "", which is
  // the result wanted for a text without complaints.
  got << std::ifstream(out).rdbuf();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Includes the status, so that a failure without any output still differs from the empty
    // string that means success.
    return fmt::format("status {}: {}", status, got.str());
  }
  return got.str();
}

namespace pm = io::prometheus::client;

// The families of a protobuf exposition, in order; fails the test on a malformed stream.
std::vector<pm::MetricFamily> Families(const std::string& bytes) {
  std::vector<pm::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    // Each message is preceded by its length as a varint. Protobuf messages do not mark their own
    // end, so without the limit the parser would read on into the next family's length and bytes.
    auto limit = in.PushLimit(static_cast<int>(size));
    EXPECT_TRUE(out.emplace_back().ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    // Lifts the limit again; otherwise the next length could not be read past the end of this
    // message.
    in.PopLimit(limit);
  }
  // The loop stops at the first length it cannot read. If that happened before the last byte, the
  // position shows it here.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(bytes.size()));
  return out;
}

// The native buckets of h by index.
std::map<int32_t, int64_t> NativeBuckets(const pm::Histogram& h) {
  std::map<int32_t, int64_t> out;
  int32_t index = 0;
  int64_t count = 0;
  int d = 0;
  for (int i = 0; i < h.positive_span_size(); i++) {
    // A span's offset is the gap after the end of the previous span, and each delta is the change
    // from the previous bucket's count. For spans (offset 3, length 2) and (offset 1, length 1)
    // with deltas 2, -1, 4, the result is 3:2, 4:1 and 6:5, because index stands at 5 after the
    // first span.
    index += h.positive_span(i).offset();
    for (uint32_t j = 0; j < h.positive_span(i).length(); j++) {
      count += h.positive_delta(d++);
      out[index++] = count;
    }
  }
  // The spans must use up the deltas exactly; a leftover delta would be a bucket without an index.
  EXPECT_EQ(d, h.positive_delta_size());
  return out;
}

// The higher percentiles are fixed multiples of p50, so each has a value of its own when p50 is
// not 0. Min keeps its default. The arguments are in microseconds and need not be consistent with
// each other; tests use that to give an average and a maximum that are far apart.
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

// Builds one key's round result from summary figures. No individual delays exist here, so the sum
// is derived as average times count, and all the delays go into the histogram bucket of the
// maximum. Metrics(2, 1.5, 2.0, 0) thus gives a sum of 3 µs, yet both delays are counted at about
// 2 µs. A count of 0 leaves the interval present with no buckets. An interval name that does not
// exist throws at value().
RoundKeyResult Key(std::string ip, std::vector<std::pair<std::string_view, stats::DelayMetrics>> metrics,
                   bool percentiles = false) {
  RoundKeyResult k;
  k.SourceIP = std::move(ip);
  k.Percentiles = percentiles;
  for (const auto& [interval, m] : metrics) {
    parser::IntervalResult& r = k.Intervals[models::Slot(models::IntervalNamed(interval).value())].emplace();
    r.Count = m.Cnt;
    r.SumUs = static_cast<double>(m.Avg) * static_cast<double>(m.Cnt);
    r.MinUs = m.Min;
    r.MaxUs = m.Max;
    r.ExceedCount = m.ExceedCount;
    r.Metrics = m;
    if (m.Cnt > 0) {
      r.Buckets = {{stats::DelayHistogram::BucketOf(m.Max), static_cast<uint32_t>(m.Cnt)}};
    }
    k.LogCnt += m.Cnt;
  }
  return k;
}

// The round spans the 60 s before end, and end is what decides which round is the latest. The
// default stats are for tests that do not look at the record counters.
std::shared_ptr<const RoundReport> Report(SysTime end, std::vector<RoundKeyResult> keys,
                                          parser::RoundStats stats = {}) {
  auto r = std::make_shared<RoundReport>();
  r->RoundStart = end - 60s;
  r->RoundEnd = end;
  r->Stats = stats;
  r->Keys = std::move(keys);
  return r;
}

// The defaults are a one-minute interval and a cap of 100 addresses, high enough that only tests
// which lower it reach the cap. The exporter keeps a reference to clock_, so exporter_ is declared
// last: members are destroyed in reverse order, and the clock therefore outlives it.
class ExporterTest : public testing::Test {
 protected:
  ExporterTest() {
    conf_.Collector.emplace().IntervalMin = 1;
    conf_.Exporter.emplace().MaxSourceIPs = 100;
  }

  // Replaces the exporter, so counters start from zero and the start time is the fake clock's
  // present time. A reference returned by an earlier call dangles afterwards. The options leave
  // processMetrics false, which keeps the process_* families out of the text.
  Exporter& Make() {
    exporter_ = std::make_unique<Exporter>(conf_, sources_, Options{"3.0.1", &clock_, stageMethods_});
    return *exporter_;
  }
  std::map<std::string, double> Scrape() { return Samples(exporter_->Render()); }
  void ExpectPromtoolClean(const std::string& text) {
    auto lint = Promtool(text, tmp_.Dir());
    if (!lint) {
      // GTEST_SKIP returns from this helper only. The calling test runs on and its other
      // expectations still count, but it is reported as skipped if none of them fails.
      GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    }
    EXPECT_EQ(*lint, "") << text;
  }

  config::LoggedTempDir tmp_{"lumo_exporter_test"};
  FakeClock clock_{kStartTime};
  config::Config conf_;
  Sources sources_;
  std::vector<StageMethod> stageMethods_;
  std::unique_ptr<Exporter> exporter_;
};

// Covers the number format and the text writer on their own, without an exporter.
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
    // NaN is unequal to everything, itself included, so the comparison must be false for exactly
    // that case and true for the others, the infinities among them.
    EXPECT_EQ(std::strtod(c.want.c_str(), nullptr) == c.v, !std::isnan(c.v));
  }

  // Help text escapes backslashes and newlines but keeps its quotes, while label values escape
  // quotes as well. The counter is the largest uint64, which would print as ...616 if it passed
  // through a double. The family without samples must leave no HELP or TYPE line behind.
  TextWriter w;
  w.Family("a_total", MetricType::Counter, "Line one\nback\\slash \"quoted\".");
  w.Sample("a_total", {{"k", "x\"y\\z\nw"}}, uint64_t{18446744073709551615u});
  w.Family("never_sampled", MetricType::Gauge, "No samples, no lines.");
  w.Family("b", MetricType::Gauge, "B.");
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
  // Host granularity puts the three source addresses used below into one key, so the series carry
  // no source_ip label. The send threshold of 0.002 ms is 2 µs, low enough for the synthetic
  // delays to exceed it.
  conf_.Global.emplace();
  conf_.Parser = config::Parser{.Level = "all",
                                .Granularity = "host",
                                .OutputDir = (tmp_.Dir() / "out").string(),
                                .SendThresholdMs = 0.002f,
                                .RecvThresholdMs = 10,
                                .EnablePercentile = true};
  Exporter& exporter = Make();
  parser::ResultFile results(conf_, tmp_.Entity(), clock_);
  parser::ParserOptions options;
  options.clock = &clock_;
  // The result sink and the round observer are fed by the same round, which is what makes the
  // written block an independent reference for the scraped figures.
  options.resultSink = results.Sink();
  options.roundObserver = exporter.RoundObserver();
  auto made = parser::NewParser(conf_, tmp_.Entity(), std::move(options));
  ASSERT_TRUE(made.has_value()) << made.error();
  // The first star unwraps the expected value, the second the pointer in it. The parser stays
  // owned by made, which must live as long as p is used.
  parser::Parser& p = **made;

  auto round = [&](int n) {
    auto [aggregator, strategy] = p.NewRoundAggregator();
    parser::RoundStats stats;
    for (int i = 0; i < n; i++) {
      models::QuadInfo q;
      q.Key.SrcIP = models::IPAddress::FromIPv4(
          std::array<uint8_t, 4>{10, 0, 0, static_cast<uint8_t>(1 + i % 3)}.data());
      // For 1000 records this gives 250 SendAck, 250 RecvL4 and 500 SendQdisc, because remainders
      // 2 and 3 share a stage. No record feeds send2drv, which leaves it as the interval with a
      // count of 0 that the checks below need.
      q.Line.Stage = i % 4 == 0 ? models::SendAck : i % 4 == 1 ? models::RecvL4 : models::SendQdisc;
      // In nanoseconds, from 1000 up to 37963. Record 27 has 1999 ns and record 28 has 2036 ns, so
      // delays pass the 2 µs send threshold from i = 28 on, while all of them stay far below the
      // 10 ms of the receive side.
      q.Line.Latency = 1000 + static_cast<uint64_t>(i) * 37;  // 1 µs and up
      p.ProcessRecord(*aggregator, *strategy, q, stats);
    }
    // With only its stage set, this record is expected to count as received and as invalid: 1001
    // received and 1 invalid per round of 1000.
    models::QuadInfo invalid;
    invalid.Line.Stage = models::SendTcp;
    p.ProcessRecord(*aggregator, *strategy, invalid, stats);
    // The clock moves first, so that the round covers the minute just passed and the first one
    // ends at kStart + 60, as checked below.
    clock_.Advance(60s);
    p.FinalizeRound(std::move(aggregator), stats, clock_.Now() - 60s, clock_.Now());
    // Rounds are finalized on another thread. Without this wait the result file and the snapshot
    // might be read before the round has reached them.
    p.WaitIdle();
  };
  round(1000);

  std::stringstream block;
  block << std::ifstream(tmp_.Dir() / "out" / "result").rdbuf();
  const std::regex line(R"((\w+Metrics): cnt=(\d+) avg=([\d.]+)us max=([\d.]+)us exceed_thresh_cnt=(\d+))");
  // Maps the names of the result block to the interval labels of the exposition. Lines of the
  // block whose name is not listed here are passed over.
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
    // Since the mean is rounded to 0.01 µs, it is off by up to 0.005 µs, and the sum by cnt times
    // that: 2.5 µs for 500 delays. The extra 1e-12 absorbs floating-point noise and keeps the
    // tolerance above zero when cnt is 0.
    const double avgUs = std::stod(m[3]);
    const double maxUs = std::stod(m[4]);
    EXPECT_EQ(samples.at("lumo_delay_seconds_count" + labels), cnt);
    // The block prints the mean with two decimals.
    EXPECT_NEAR(samples.at("lumo_delay_seconds_sum" + labels), cnt * avgUs / 1e6, cnt * 0.005 / 1e6 + 1e-12);
    const std::string inf = "{interval=\"" + intervalOf.at(m[1]) + "\",le=\"+Inf\"}";
    EXPECT_EQ(samples.at("lumo_delay_seconds_bucket" + inf), cnt);
    EXPECT_EQ(samples.at("lumo_delay_exceed_total" + labels), std::stoll(m[5]));
    if (cnt > 0) {
      EXPECT_NEAR(samples.at("lumo_delay_max_seconds" + labels), maxUs / 1e6, 0.005 / 1e6);
      EXPECT_TRUE(samples.contains("lumo_delay_round_quantile_seconds{interval=\"" + intervalOf.at(m[1]) +
                                   "\",percentile=\"0.99\"}"));
    } else {
      // An interval that is present in the round but has no delays reports NaN as its maximum, not
      // 0, which would read as a measured delay.
      EXPECT_TRUE(std::isnan(samples.at("lumo_delay_max_seconds" + labels)));
    }
    firstCounts[labels] = cnt;
    checked++;
  }
  // Keeps the test from passing without having compared anything, should the block's layout change
  // and the pattern stop matching.
  EXPECT_EQ(checked, 4);
  EXPECT_GT(firstCounts.at("{interval=\"send2qdisc\"}"), 0);
  EXPECT_GT(samples.at("lumo_delay_exceed_total{interval=\"send2ack\"}"), 0);
  EXPECT_EQ(samples.at("lumo_last_round_records_received"), 1001);
  EXPECT_EQ(samples.at("lumo_last_round_records_invalid"), 1);
  EXPECT_EQ(samples.at("lumo_last_round_end_time_seconds"), kStart + 60);
  EXPECT_EQ(samples.at("lumo_collection_up"), 1);
  ExpectPromtoolClean(exporter.Render());

  // Feeds the same records again, one minute later: the counters since start double, while the
  // last-round figures stay at one round's worth.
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
  // Together with the previous read below, dropped went from 5 to 12, which is the 7 expected as
  // the last round's drops. The retrans value checks that a counter at the top of the uint64 range
  // is rendered.
  kernel->Values = {{"dropped", 12}, {"toobig", 1}, {"retrans", 18446744073709551615u}};
  kernel->PreviousAt = kStartTime - 60s;
  kernel->Previous = {{"dropped", 5}};
  auto report = std::make_shared<selfmonitor::Report>();
  report->At = kStartTime;
  report->Period.AvgRssBytes = 1 << 20;
  // Percent of one core: 12.5 becomes 0.125 cores, and the quota of 50 below becomes 0.5 cores.
  report->Period.AvgCpuPct = 12.5;
  report->Period.MemLevel = selfmonitor::LevelError;
  report->Period.PeriodMaxRssBytes = -1;  // no sample: no series
  report->Health = {false, {"mem_error", "cpu_read_error"}};
  report->MemLimitBytes = 512 << 20;
  report->CpuQuotaPct = 50;
  sources_.kernelStatus = [kernel] { return kernel; };
  sources_.selfMonitor = [report] { return report; };
  // The method family lists an interval even when its method is "off", although such an interval
  // gets no delay series while it is empty.
  stageMethods_ = {{models::Interval::Send2Qdisc, "trace"},
                   {models::Interval::Send2Drv, "off"},
                   {models::Interval::Send2Ack, "tstamp"},
                   {models::Interval::Drv2L4, "tcp_probe"}};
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
  EXPECT_EQ(s.at("lumo_source_stage_method{interval=\"send2qdisc\",method=\"trace\"}"), 1);
  EXPECT_EQ(s.at("lumo_source_stage_method{interval=\"send2drv\",method=\"off\"}"), 1);
  EXPECT_EQ(
      s.at(
          "lumo_delay_round_quantile_seconds{interval=\"drv2l4\",source_ip=\"10.0.0.1\",percentile=\"0.5\"}"),
      1e-6);
  EXPECT_TRUE(std::isnan(s.at(
      "lumo_delay_round_quantile_seconds{interval=\"send2ack\",source_ip=\"10.0.0.1\",percentile=\"0.9\"}")));
  // Key puts both delays into the bucket of the 2.0 µs maximum, so none lies at or below 1 µs and
  // both lie below 2.5 µs. The sum is independent of that: 2 times 1.5 µs is 3 µs.
  EXPECT_EQ(s.at("lumo_delay_seconds_bucket{interval=\"drv2l4\",source_ip=\"10.0.0.1\",le=\"1e-06\"}"), 0);
  EXPECT_EQ(s.at("lumo_delay_seconds_bucket{interval=\"drv2l4\",source_ip=\"10.0.0.1\",le=\"2.5e-06\"}"), 2);
  EXPECT_EQ(s.at("lumo_delay_seconds_sum{interval=\"drv2l4\",source_ip=\"10.0.0.1\"}"), 3e-6);
  EXPECT_EQ(s.at("lumo_last_round_records_dropped"), 7);
  // The text holds 2^64 - 1, but Samples parses it as a double, which rounds to 2^64, as does the
  // literal here. The comparison therefore does not prove the last digits.
  EXPECT_EQ(s.at("lumo_kernel_retrans_total"), 18446744073709551615.0);
  EXPECT_EQ(s.at("lumo_agent_self_avg_cpu_cores"), 0.125);
  EXPECT_EQ(s.at("lumo_agent_self_cpu_limit_cores"), 0.5);
  EXPECT_EQ(s.at("lumo_agent_self_resource_healthy"), 0);
  EXPECT_EQ(s.at("lumo_agent_self_unhealthy_reason{reason=\"cpu_read_error\"}"), 1);
  EXPECT_FALSE(s.contains("lumo_agent_self_period_max_rss_bytes"));
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), 0);
  ExpectPromtoolClean(text);
}

// Under the eBPF source the status snapshot holds the probes' counters: each becomes a counter
// family of its own, whatever its name, holding the source's running total at each read.
TEST_F(ExporterTest, EbpfSourceCountersAreCounters) {
  auto snap = std::make_shared<kernelstatus::StatusSnapshot>();
  // Captures the variable by reference, so each assignment to snap in the loop reaches the same
  // exporter. A new exporter per read would not show that the totals carry on.
  sources_.kernelStatus = [&snap] { return std::shared_ptr<const kernelstatus::StatusSnapshot>(snap); };
  Exporter& e = Make();
  const std::vector<kernelstatus::StatusValues> reads = {
      {{"dropped", 0}, {"ebpf_send_qdisc", 60}, {"ebpf_no_send_start", 0}, {"ebpf_sockets_at_start", 1}},
      {{"dropped", 3},
       {"ebpf_send_qdisc", 125},
       {"ebpf_no_send_start", 2},
       {"ebpf_sockets_at_start", 1},
       {"ebpf_skip_unknown_family", 4},  // a counter this exporter has never heard of
       {"Bad-Name", 1}},
  };
  std::map<std::string, double> before;
  for (size_t i = 0; i < reads.size(); i++) {
    SCOPED_TRACE(i);
    auto next = std::make_shared<kernelstatus::StatusSnapshot>();
    next->At = kStartTime + i * 60s;
    next->Values = reads[i];
    next->FromRecordSource = true;
    // Takes the previous values from the snapshot still held in snap, so this must happen before
    // snap is replaced. The first read has no previous values.
    if (i > 0) {
      next->PreviousAt = snap->At;
      next->Previous = snap->Values;
    }
    snap = next;
    e.OnRound(Report(kStartTime + i * 60s, {}, {}));
    const std::string text = e.Render();
    auto s = Samples(text);
    for (const auto& [key, value] : reads[i]) {
      // A hyphen is not allowed in a metric name. Such a counter is left out of the text, and the
      // test checks below that no trace of it remains.
      if (key == "Bad-Name") {
        continue;
      }
      // A leading ebpf_ is not doubled: ebpf_send_qdisc becomes lumo_ebpf_send_qdisc_total, and
      // dropped becomes lumo_ebpf_dropped_total.
      const std::string name = "lumo_ebpf_" + (key.starts_with("ebpf_") ? key.substr(5) : key) + "_total";
      SCOPED_TRACE(name);
      EXPECT_NE(text.find("# TYPE " + name + " counter\n"), std::string::npos);
      EXPECT_EQ(s.at(name), static_cast<double>(value));
      EXPECT_GE(s.at(name), before.contains(name) ? before.at(name) : 0.0);
      before[name] = s.at(name);
    }
    EXPECT_EQ(text.find("Bad-Name"), std::string::npos);
    // The module's families stay the module's.
    EXPECT_EQ(text.find("lumo_kernel_"), std::string::npos);
    EXPECT_EQ(s.at("lumo_ebpf_counters_read_time_seconds"), static_cast<double>(kStart + 60 * i));
    ExpectPromtoolClean(text);
  }
  // The increase between the two reads, 3 - 0, also feeds the shared last-round figure when the
  // counters come from the record source.
  EXPECT_EQ(Scrape().at("lumo_last_round_records_dropped"), 3);
}

// Only the intervals the record source measures get series: the parser reports every interval
// of its level, and under the eBPF source some can never hold a delay. The module's files
// (no methods) measure them all; delays in an interval said not to be measured still show.
TEST_F(ExporterTest, SeriesOnlyForMeasuredIntervals) {
  struct Case {
    const char* name;
    std::vector<StageMethod> methods;
    std::set<std::string> want;
  } cases[] = {
      {"record files",
       {},
       {"send2ack", "send2drv", "send2write", "send2qdisc", "send2qdisc_orphan", "send2drv_orphan",
        "drv2recv", "drv2l4"}},
      {"eBPF source",
       {{models::Interval::Send2Qdisc, "trace"},
        {models::Interval::Send2Drv, "trace"},
        {models::Interval::Send2Ack, "tstamp"},
        {models::Interval::Drv2L4, "tcp_probe"},
        {models::Interval::Drv2Recv, "off"}},
       {"send2qdisc", "send2drv", "send2ack", "drv2l4", "send2write"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stageMethods_ = c.methods;
    Exporter& e = Make();
    std::vector<std::pair<std::string_view, stats::DelayMetrics>> intervals;
    // Every interval is reported, as the parser does, but only send2write holds a delay. In the
    // eBPF case it is not listed among the methods, so it must appear because of its delay alone,
    // while the two orphan intervals and drv2recv stay out.
    for (const models::IntervalInfo& info : models::IntervalTable) {
      const std::string_view interval = info.Name;
      intervals.emplace_back(interval,
                             interval == "send2write" ? Metrics(1, 2.0f, 2.0f, 0) : Metrics(0, 0, 0, 0));
    }
    // The empty address is the host key. Both keys must show the same intervals, so the filter is
    // checked with and without a source_ip label.
    e.OnRound(Report(kStartTime, {Key("", intervals, true), Key("10.0.0.1", intervals, true)}));
    const std::string text = e.Render();
    std::set<std::string> got[2];
    // The pattern contains a parenthesis followed by a quote, which would end a plain raw string,
    // hence the delimiter re. The optional second group matches for the address series and so
    // tells them from the host's.
    static const std::regex re(R"re(^lumo_delay_\w+\{interval="(\w+)"(,source_ip="10.0.0.1")?.*)re");
    for (const auto& sample : Samples(text)) {
      std::smatch m;
      if (std::regex_match(sample.first, m, re)) {
        got[m[2].matched ? 1 : 0].insert(m[1]);
      }
    }
    EXPECT_EQ(got[0], c.want);
    EXPECT_EQ(got[1], c.want);
    ExpectPromtoolClean(text);
  }
}

// A media type without q counts as 1. Protobuf is chosen only when the delimited encoding is asked
// for by name with a weight above 0 that nothing else beats: a wildcard, q=0, another encoding, or
// text at 1 against protobuf at 0.5 all give the text format.
TEST(Exposition, FormatForAccept) {
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  struct Case {
    std::string accept;
    Format want;
  } cases[] = {
      {"", Format::Text},
      {"text/plain;version=0.0.4", Format::Text},
      {"*/*", Format::Text},
      // What Prometheus 2.42 sends, with and without native histograms.
      {proto + ",application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;"
               "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::Protobuf},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,text/"
       "plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::Text},
      {proto, Format::Protobuf},
      {"text/plain;version=0.0.4, " + proto + ";q=0.5", Format::Text},
      {proto + ";q=0", Format::Text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", Format::Text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(FormatFor(c.accept), c.want);
  }
}

// The decimal point is moved in the shortest decimal of the float, rather than dividing in binary
// and printing the digits that leaves. The float nearest to 123456789 is 123456792, whose shortest
// form is 1.2345679e8, so the text is 123.45679.
TEST(Exposition, MicrosAsSecondsIsTheFloatsShortestDecimal) {
  struct Case {
    float us;
    const char* want;
  } cases[] = {
      {146.819f, "0.000146819"},   {1.5f, "0.0000015"},       {0.0f, "0"},         {1e7f, "10"},
      {123456789.0f, "123.45679"}, {2.5e-3f, "0.0000000025"}, {89000.0f, "0.089"}, {-0.0f, "0"},
      {-146.819f, "-0.000146819"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MicrosAsSeconds(c.us), c.want);
    // Parsing the text and scaling it back must give the same float, so no precision is lost.
    // Negative zero passes although its text is "0", because the two zeros compare equal.
    EXPECT_EQ(static_cast<float>(std::strtod(c.want, nullptr) * 1e6), c.us);
    // The protobuf exposition carries the number the text shows, bit for bit.
    EXPECT_EQ(std::bit_cast<uint64_t>(MicrosAsSecondsValue(c.us)),
              std::bit_cast<uint64_t>(std::strtod(c.want, nullptr)));
  }
  EXPECT_EQ(MicrosAsSeconds(std::nanf("")), "NaN");
  // Compares bit patterns because NaN is not equal to itself.
  EXPECT_EQ(std::bit_cast<uint64_t>(MicrosAsSecondsValue(std::nanf(""))),
            std::bit_cast<uint64_t>(std::strtod("NaN", nullptr)));
}

// Both histograms come from the delays' buckets: classic buckets at the configured bounds, native
// buckets whose quantiles stay within 2 % of the delays; count and sum exact in both formats,
// and the protobuf exposition holds every family of the text.
TEST_F(ExporterTest, HistogramsFromTheDelays) {
  // Bounds of 1 µs, 100 µs and 10 ms. The delays below then count 1, 4 and 5 cumulatively, and all
  // 6 under +Inf. The 99 µs delay is counted at its bucket's midpoint, at most 0.79 % away, which
  // is still under 100 µs.
  conf_.Exporter->Buckets = {1e-6, 1e-4, 1e-2};
  Exporter& e = Make();
  RoundKeyResult key;
  parser::IntervalResult& r = key.Intervals[7].emplace();  // drv2l4
  const std::vector<float> delaysUs = {0.5f, 2.0f, 3.0f, 99.0f, 150.0f, 20000.0f};
  // Counts per bucket are collected in a map first, so that delays sharing a bucket become one
  // entry and the entries are in ascending order.
  std::map<uint32_t, uint32_t> buckets;
  for (float d : delaysUs) {
    buckets[stats::DelayHistogram::BucketOf(d)]++;
    r.Count++;
    r.SumUs += d;
  }
  for (const auto& [b, n] : buckets) {
    r.Buckets.push_back({b, n});
  }
  r.MinUs = 0.5f;
  r.MaxUs = 20000.0f;
  // The percentiles stay unset, matching the key's default of carrying none.
  r.Metrics = {.Cnt = r.Count, .Max = r.MaxUs};
  e.OnRound(Report(kStartTime, {key}));

  auto s = Scrape();
  const std::map<std::string, double> wantClassic = {{"1e-06", 1}, {"0.0001", 4}, {"0.01", 5}, {"+Inf", 6}};
  for (const auto& [le, want] : wantClassic) {
    EXPECT_EQ(s.at("lumo_delay_seconds_bucket{interval=\"drv2l4\",le=\"" + le + "\"}"), want) << le;
  }
  EXPECT_EQ(s.at("lumo_delay_seconds_count{interval=\"drv2l4\"}"), 6);
  EXPECT_EQ(s.at("lumo_delay_seconds_sum{interval=\"drv2l4\"}"), 20254.5 / 1e6);
  ExpectPromtoolClean(e.Render());

  std::vector<pm::MetricFamily> families = Families(e.Render(Format::Protobuf));
  std::set<std::string> names;
  for (const auto& f : families) {
    names.insert(f.name());
  }
  for (const auto& [sample, v] : s) {
    std::string family = sample.substr(0, sample.find('{'));
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      // In the text a histogram's samples have suffixes that its family name lacks. They are
      // stripped for this histogram only, as other families may end the same way as part of their
      // real name.
      if (family.starts_with("lumo_delay_seconds") && family.ends_with(suffix)) {
        family.resize(family.size() - suffix.size());
      }
    }
    EXPECT_TRUE(names.contains(family)) << family;
  }
  auto delay = std::find_if(families.begin(), families.end(),
                            [](const pm::MetricFamily& f) { return f.name() == "lumo_delay_seconds"; });
  ASSERT_NE(delay, families.end());
  EXPECT_EQ(delay->type(), pm::HISTOGRAM);
  ASSERT_EQ(delay->metric_size(), 1);
  const pm::Histogram& h = delay->metric(0).histogram();
  EXPECT_EQ(h.sample_count(), 6u);
  EXPECT_EQ(h.sample_sum(), 20254.5 / 1e6);
  // The +Inf bucket is not among the explicit ones; sample_count stands for it.
  ASSERT_EQ(h.bucket_size(), 3);
  EXPECT_EQ(h.bucket(1).cumulative_count(), 4u);
  EXPECT_EQ(h.bucket(1).upper_bound(), 1e-4);
  EXPECT_EQ(h.schema(), NativeSchema);
  EXPECT_GT(h.zero_threshold(), 0);
  // Every delay lies in the native bucket of its index, whose bounds are 1.09 % apart.
  const double base = std::exp2(std::exp2(-NativeSchema));
  std::map<int32_t, int64_t> want;
  for (float d : delaysUs) {
    // Each delay counts at its bucket's midpoint, within 0.79 % of it.
    const double mid =
        std::clamp(stats::DelayHistogram::Midpoint(stats::DelayHistogram::BucketOf(d)), 0.5f, 20000.0f);
    // Bucket i covers the range above base^(i-1) up to and including base^i, hence the ceiling.
    // For a value of 1 µs, log2(1e-6) times 64 is about -1275.6, which gives index -1275, with
    // bounds of about 0.996 and 1.007 µs.
    const int32_t i = static_cast<int32_t>(std::ceil(std::log2(mid / 1e6) * (1 << NativeSchema)));
    // The bucket belongs to the midpoint, not to the delay itself, so both bounds are widened by
    // the midpoint's largest error.
    EXPECT_LE(std::pow(base, i - 1), d / 1e6 * 1.0079);
    EXPECT_GE(std::pow(base, i), d / 1e6 / 1.0079);
    want[i]++;
  }
  EXPECT_EQ(NativeBuckets(h), want);
  auto omitted = std::find_if(families.begin(), families.end(), [](const pm::MetricFamily& f) {
    return f.name() == "lumo_exporter_source_ips_omitted";
  });
  ASSERT_NE(omitted, families.end());
  EXPECT_EQ(omitted->type(), pm::GAUGE);
  // The gauge is present with 0 when nothing was left out.
  EXPECT_EQ(omitted->metric(0).gauge().value(), 0);
}

// The exporter is scraped without a round, so this figure comes from the status snapshot alone. A
// value lower than the previous one means the counter restarted, and the whole new value is the
// increase: 4 after 10 gives 4, not -6. With no earlier read or no dropped key there is nothing to
// compare, and the series is absent instead of 0.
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

// The cap: addresses with delays over the threshold keep their series first, then the busiest;
// the rest add up in source_ip="other", with an address that loses its series, so the counts of
// a scrape add up to every delay and the round's largest delay is always among the maxima.
TEST_F(ExporterTest, SourceAddressCapFoldsTheRestIntoOther) {
  conf_.Exporter->MaxSourceIPs = 3;
  Exporter& e = Make();
  // Tells an address without a series (nullopt) from one whose count is 0.
  auto countOf = [](const std::map<std::string, double>& s, const std::string& ip) -> std::optional<double> {
    auto it = s.find("lumo_delay_seconds_count{interval=\"send2ack\",source_ip=\"" + ip + "\"}");
    return it == s.end() ? std::nullopt : std::optional<double>(it->second);
  };
  auto total = [](const std::map<std::string, double>& s) {
    double n = 0;
    for (const auto& [name, v] : s) {
      // The name ends in an opening brace, so this sums the count samples of the host, the
      // addresses and "other" alike.
      n += name.starts_with("lumo_delay_seconds_count{") ? v : 0;
    }
    return n;
  };
  SysTime end = kStartTime;
  e.OnRound(Report(end, {Key("", {{"send2ack", Metrics(1, 1, 1, 0)}})}));
  // Address 3 is kept for its one delay over the threshold, then 2 and 4 for their 9 and 7 delays.
  // Address 6 has the largest delay but an exceed count of 0; ranking goes by that count, not by
  // the maximum, so it goes to "other" and its 95 ms must show up there.
  e.OnRound(Report(end += 60s, {Key("10.0.0.1", {{"send2ack", Metrics(5, 1, 1, 0)}}),
                                Key("10.0.0.2", {{"send2ack", Metrics(9, 1, 1, 0)}}),
                                Key("10.0.0.3", {{"send2ack", Metrics(1, 1, 89000, 1)}}),
                                Key("10.0.0.4", {{"send2ack", Metrics(7, 1, 1, 0)}}),
                                Key("10.0.0.5", {{"send2ack", Metrics(2, 1, 3, 0)}}),
                                Key("10.0.0.6", {{"send2ack", Metrics(2, 1, 95000, 0)}})}));
  auto s = Scrape();
  EXPECT_EQ(countOf(s, "10.0.0.3"), 1) << "quiet but slow: kept first";
  EXPECT_EQ(countOf(s, "10.0.0.2"), 9);
  EXPECT_EQ(countOf(s, "10.0.0.4"), 7);
  EXPECT_EQ(countOf(s, "other"), 5 + 2 + 2);
  EXPECT_FALSE(countOf(s, "10.0.0.1").has_value());
  EXPECT_EQ(total(s), 1 + 26) << "every delay in some series";
  EXPECT_EQ(s.at("lumo_delay_max_seconds{interval=\"send2ack\",source_ip=\"other\"}"), 0.095);
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), 3);
  EXPECT_EQ(s.at("lumo_delay_seconds_count{interval=\"send2ack\"}"), 1) << "the host key is never capped";
  EXPECT_FALSE(s.contains("lumo_delay_max_seconds{interval=\"send2ack\"}")) << "not in the last round";

  // 10.0.0.2 and 10.0.0.4 lose their series: their counts move to "other", nothing is lost.
  e.OnRound(Report(end += 60s, {Key("10.0.0.1", {{"send2ack", Metrics(3, 1, 1, 0)}}),
                                Key("10.0.0.3", {{"send2ack", Metrics(1, 1, 1, 0)}})}));
  s = Scrape();
  EXPECT_EQ(countOf(s, "10.0.0.1"), 3) << "a new series";
  EXPECT_EQ(countOf(s, "10.0.0.3"), 2);
  EXPECT_FALSE(countOf(s, "10.0.0.2").has_value());
  // The 9 already there, plus the 9 and 7 of the two addresses whose series ended.
  EXPECT_EQ(countOf(s, "other"), 9 + 9 + 7);
  EXPECT_EQ(total(s), 1 + 26 + 4);
  EXPECT_FALSE(s.contains("lumo_delay_max_seconds{interval=\"send2ack\",source_ip=\"other\"}"))
      << "no address of the round in it";
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), 0);

  // A reload lowers the cap from the next round on.
  conf_.Exporter->MaxSourceIPs = 1;
  e.UpdateConfig(conf_);
  // With one place left, address 5 wins by 2 delays to 1. The series of addresses 1 and 3 both
  // end, the latter because it is not in the round at all, and their counts move to "other", so
  // the total still grows by just the 3 new delays.
  e.OnRound(Report(end += 60s, {Key("10.0.0.5", {{"send2ack", Metrics(2, 1, 1, 0)}}),
                                Key("10.0.0.1", {{"send2ack", Metrics(1, 1, 1, 0)}})}));
  s = Scrape();
  EXPECT_EQ(countOf(s, "10.0.0.5"), 2);
  EXPECT_FALSE(countOf(s, "10.0.0.1").has_value());
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), 1);
  EXPECT_EQ(total(s), 1 + 26 + 4 + 3);
}

// Far more addresses than places, with many ties in count. No matter which five are chosen, 2995
// must be reported as omitted, and exactly six series remain: the five and "other".
TEST_F(ExporterTest, OmittedIsExactAtAnyNumberOfAddresses) {
  conf_.Exporter->MaxSourceIPs = 5;
  Exporter& e = Make();
  std::vector<RoundKeyResult> keys;
  constexpr int kAddresses = 3000;
  for (int i = 0; i < kAddresses; i++) {
    keys.push_back(
        Key(fmt::format("10.1.{}.{}", i / 256, i % 256), {{"drv2l4", Metrics(1 + i % 7, 1, 1, 0)}}));
  }
  e.OnRound(Report(kStartTime, std::move(keys)));
  auto s = Scrape();
  EXPECT_EQ(s.at("lumo_exporter_source_ips_omitted"), kAddresses - 5);
  int series = 0;
  for (const auto& [name, v] : s) {
    series += name.starts_with("lumo_delay_seconds_count{") ? 1 : 0;
  }
  EXPECT_EQ(series, 5 + 1);
}

// Reports may finish out of order: both count, the last-round figures stay the latest round's.
TEST_F(ExporterTest, OutOfOrderRounds) {
  Exporter& e = Make();
  e.OnRound(Report(kStartTime + 60s, {Key("", {{"drv2l4", Metrics(2, 1, 4, 0)}})}, {2, 2, 0}));
  // Ends a minute before the round already folded in. Its 3 delays and records join the totals,
  // but its 9 µs maximum must not replace the 4 µs of the later round.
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
  // Each round adds exactly 3 delays per address, so a count that is not a multiple of 3 would
  // mean that a scrape saw part of a round. Before the first round is published the series is
  // missing and counts as 0.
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
        // The two threads use the even and odd minutes, so every round has its own end time and
        // rounds may arrive out of order, which must not affect the totals.
        e.OnRound(Report(kStartTime + std::chrono::seconds(60 * (2 * i + t)),
                         {Key("10.0.0.1", {{"drv2l4", Metrics(3, 1, 1, 1)}}),
                          Key("10.0.0.2", {{"drv2l4", Metrics(3, 1, 1, 1)}})}));
      }
    });
  }
  for (auto& f : finalizers) {
    f.join();
  }
  // Set only after both finalizers have ended, so the scraper runs beside them throughout. The
  // totals are read after all threads are joined.
  done.store(true);
  scraper.join();
  auto s = Scrape();
  EXPECT_EQ(s.at("lumo_delay_seconds_count{interval=\"drv2l4\",source_ip=\"10.0.0.1\"}"), 3 * kRounds);
  EXPECT_EQ(s.at("lumo_delay_exceed_total{interval=\"drv2l4\",source_ip=\"10.0.0.2\"}"), kRounds);
  EXPECT_EQ(s.at("lumo_rounds_total"), kRounds);
}

// lumo_collection_up and the health paths read the same state: alive (/-/healthy) unless the
// round loop ended or stalled; ready (/-/ready) and up only while rounds run on an open source.
TEST_F(ExporterTest, CollectionUpAndHealth) {
  // Captured by reference in the sources below, so a case can change the state after its exporter
  // has been built.
  bool paused = false;
  std::string sourceProblem;
  sources_.collectionPaused = [&paused] { return paused; };
  sources_.sourceProblem = [&sourceProblem] { return sourceProblem; };
  // interval 1 min: a round must have ended within 2 min + 30 s.
  struct Case {
    const char* name;
    std::function<void(Exporter&)> act;
    double up;
    bool alive;
    std::string notReady;  // the reason /-/ready gives; empty: ready
  } cases[] = {
      {"just started", [](Exporter&) {}, 1, true, ""},
      {"no round within two intervals of start", [this](Exporter&) { clock_.Advance(151s); }, 0, false,
       "no round ended for more than two intervals (150s)"},
      {"a round ended 150 s ago",
       [this](Exporter& e) {
         e.OnRound(Report(clock_.Now(), {}));
         clock_.Advance(150s);
       },
       1, true, ""},
      {"a round ended 151 s ago",
       [this](Exporter& e) {
         e.OnRound(Report(clock_.Now(), {}));
         clock_.Advance(151s);
       },
       0, false, "no round ended for more than two intervals (150s)"},
      {"paused", [&paused](Exporter&) { paused = true; }, 0, true,
       "collection is paused (collector.stop_collect)"},
      {"paused for long",
       [&](Exporter&) {
         paused = true;
         clock_.Advance(1h);
       },
       0, true, "collection is paused (collector.stop_collect)"},
      {"round loop ended", [](Exporter& e) { e.MarkCollectionStopped(); }, 0, false,
       "the round loop has ended"},
      {"no record source", [&](Exporter&) { sourceProblem = "no record files in /sys/kernel/debug/lumo"; }, 1,
       true, "no record source is open: no record files in /sys/kernel/debug/lumo"},
      {"a 5 min interval waits longer",
       [this](Exporter& e) {
         conf_.Collector->IntervalMin = 5;
         e.UpdateConfig(conf_);
         clock_.Advance(630s);
       },
       1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the fixture, so the state they change is reset first. The clock is not set back;
    // the new exporter takes its present time as the start, which makes each case independent of
    // how far earlier ones advanced it.
    paused = false;
    sourceProblem.clear();
    conf_.Collector->IntervalMin = 1;
    Exporter& e = Make();
    c.act(e);
    EXPECT_EQ(Scrape().at("lumo_collection_up"), c.up);
    EXPECT_EQ(e.Liveness().ok, c.alive) << e.Liveness().reason;
    const Health ready = e.Readiness();
    EXPECT_EQ(ready.ok, c.notReady.empty());
    if (!c.notReady.empty()) {
      EXPECT_EQ(ready.reason, c.notReady);
    }
  }
}

}  // namespace
}  // namespace lumo::exporter
