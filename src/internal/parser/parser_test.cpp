#include "internal/parser/parser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "drain.h"
#include "hostpush/sdk/push_data.h"
#include "hostpush/transport/shm_layout.h"
#include "internal/api/kelp_pusher.h"
#include "internal/models/result_state.h"
#include "internal/parser/round_sinks.h"
#include "internal/ringlog/reader.h"
#include "internal/testing/fake_clock.h"

namespace lumo::parser {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A Push that records what it is given; PushLUMOData can be made to fail or throw.
struct PushLog {
  std::mutex mu;
  std::vector<std::string> methods;
  std::vector<api::PushData> data;
  bool fail = false;
  std::string failText = "push failed";
  bool throwFault = false;
};

class FakePush : public api::Push {
 public:
  explicit FakePush(std::shared_ptr<PushLog> log) : log_(std::move(log)) {}
  Status PushCheckResult(const std::map<std::string, std::vector<int64_t>>&,
                         const std::map<std::string, std::string>&) override {
    return {};
  }
  Status PushLUMOData(const api::PushData& data) override {
    std::lock_guard lock(log_->mu);
    if (log_->throwFault) {
      throw std::runtime_error("boom");
    }
    log_->data.push_back(data);
    if (log_->fail) {
      return std::unexpected(Error(log_->failText));
    }
    return {};
  }
  Status PushSelfMonitor(const api::PushData&, const std::map<std::string, std::string>&) override {
    return {};
  }

 private:
  std::shared_ptr<PushLog> log_;
};

models::QuadInfo RecordOf(const models::IPAddress& src, models::StageType stage, uint64_t latencyNs) {
  models::QuadInfo q;
  q.Key.SrcIP = src;
  q.Line.Stage = stage;
  q.Line.RecordVersion = models::RelayVersionDelta;
  q.Line.Latency = latencyNs;
  return q;
}

models::QuadInfo Record(std::array<uint8_t, 4> src, models::StageType stage, uint64_t latencyNs) {
  return RecordOf(models::IPAddress::FromIPv4(src.data()), stage, latencyNs);
}

// An IPv6 address from its eight groups.
models::IPAddress IPv6(std::array<uint16_t, 8> groups) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 8; i++) {
    b[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return models::IPAddress::FromIPv6(b.data());
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Result blocks of a file: each begins with a line starting "[STATS]".
std::vector<std::string> Blocks(const std::string& text) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = text.find("\n[STATS]", pos);
    size_t end = next == std::string::npos ? text.size() : next + 1;
    blocks.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return blocks;
}

constexpr int64_t kStart = 1700000000;  // 2023-11-14T22:13:20Z

// Holds the opening of the ring file, once armed, until released: a long migration.
struct OpenGate {
  std::atomic<bool> armed{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  ringlog::WriterFactory Factory(std::shared_ptr<OpenGate> self) {
    return [self](const std::string& path, int64_t dataSize, Clock& clock) {
      if (self->armed.exchange(false)) {
        self->entered.set_value();
        self->released.wait();
      }
      return ringlog::NewRingLogWriter(path, dataSize, clock);
    };
  }
};

class ParserTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/parser_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config::Global global;
    global.Log = config::Log{.Level = 1,
                             .EnableFile = true,
                             .FilePath = (dir_ / "agent.log").string(),
                             .MaxFileSizeMB = 100,
                             .AsyncWrite = false};
    auto entity = config::LoadGlobalEntity(global);
    ASSERT_TRUE(entity.has_value()) << entity.error();
    entity_ = *entity;
    conf_.Global = global;
    conf_.Parser = config::Parser{.Level = "default",
                                  .Granularity = "host",
                                  .OutputDir = (dir_ / "out").string(),
                                  .SendThresholdMs = 200,
                                  .RecvThresholdMs = 10,
                                  .ResultMaxSizeMB = 50};
    conf_.Pusher = config::Pusher{.Push = true, .Method = "kelp"};
  }

  void TearDown() override {
    parser_.reset();
    entity_.reset();
    fs::remove_all(dir_);
  }

  // Pushers that record into pushes_.
  PusherFactory FakePushers() {
    return [log = pushes_](const std::string& method) -> Result<api::PushPtr> {
      std::lock_guard lock(log->mu);
      log->methods.push_back(method);
      return std::make_unique<FakePush>(log);
    };
  }

  // Options whose sinks are a new results_ and pusher_ of conf_ as it is now, as the agent
  // makes them: the pushers by pushers (the fakes when empty), parts of partBytes.
  ParserOptions Options(PusherFactory pushers = {}, size_t partBytes = api::kMaxLUMODataCompressed) {
    results_ = std::make_unique<ResultFile>(conf_, entity_, clock_);
    pusher_ = std::make_unique<RoundPusher>(conf_, entity_, pushers ? std::move(pushers) : FakePushers(),
                                            partBytes);
    ParserOptions o;
    o.clock = &clock_;
    o.ringWriterFactory = gate_->Factory(gate_);
    o.resultSink = results_->Sink();
    o.pushSink = pusher_->Sink();
    return o;
  }

  // Options() with an observer that appends every finished round's report to reports_.
  ParserOptions ObservedOptions() {
    ParserOptions o = Options();
    o.roundObserver = [this](std::shared_ptr<const RoundReport> r) {
      std::lock_guard lock(reportsMu_);
      reports_.push_back(std::move(r));
    };
    return o;
  }

  // The slow-record export into dir with the shipped thresholds and a 1 MiB quota.
  static config::DelayExport ExportTo(const std::filesystem::path& dir) {
    return config::DelayExport{.Enabled = true,
                               .OutputDir = dir.string(),
                               .DiskQuotaMB = 1,
                               .SendExceedThresholdMs = 200,
                               .RecvExceedThresholdMs = 10};
  }

  Parser& Make() {
    auto p = NewParser(conf_, entity_, Options());
    EXPECT_TRUE(p.has_value()) << p.error();
    parser_ = std::move(*p);
    return *parser_;
  }

  // One round: every record through ProcessRecord, then FinalizeRound and a wait for its task.
  RoundStats Round(const std::vector<models::QuadInfo>& records) {
    auto [aggregator, strategy] = parser_->NewRoundAggregator();
    RoundStats stats;
    for (const auto& r : records) {
      parser_->ProcessRecord(*aggregator, *strategy, r, stats);
    }
    parser_->FinalizeRound(std::move(aggregator), stats,
                           system_clock::time_point(std::chrono::seconds(kStart - 60)),
                           system_clock::time_point(std::chrono::seconds(kStart)));
    parser_->WaitIdle();
    return stats;
  }

  // Log() shows only what was logged after this.
  void MarkLog() { logMark_ = ReadFile(dir_ / "agent.log").size(); }

  // The log without the time prefix of each entry.
  std::string Log() {
    std::string raw = ReadFile(dir_ / "agent.log").substr(logMark_);
    std::string out;
    std::istringstream in(raw);
    std::string line;
    while (std::getline(in, line)) {
      // Entries start with "YYYY/MM/DD HH:MM:SS "; continuation lines of multi-line texts do not.
      if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
        line = line.substr(20);
      }
      out += line + "\n";
    }
    return out;
  }

  fs::path ResultPath() { return dir_ / "out" / "result"; }

  fs::path dir_;
  FakeClock clock_{system_clock::time_point(std::chrono::seconds(kStart))};
  config::GlobalEntityPtr entity_;
  config::Config conf_;
  std::shared_ptr<PushLog> pushes_ = std::make_shared<PushLog>();
  // The parser's sinks outlive it.
  std::unique_ptr<ResultFile> results_;
  std::unique_ptr<RoundPusher> pusher_;
  std::unique_ptr<Parser> parser_;
  size_t logMark_ = 0;
  std::shared_ptr<OpenGate> gate_ = std::make_shared<OpenGate>();
  std::mutex reportsMu_;
  std::vector<std::shared_ptr<const RoundReport>> reports_;
};

const std::array<uint8_t, 4> kIP1 = {10, 0, 0, 1};
const std::array<uint8_t, 4> kIP2 = {192, 168, 7, 20};
const std::array<uint8_t, 4> kIP3 = {10, 0, 0, 3};

TEST_F(ParserTest, HostRoundWritesBlockLogsSummaryAndPushes) {
  Make();
  RoundStats stats = Round({
      Record(kIP1, models::RecvL4, 1500), Record(kIP1, models::SendAck, 2000),
      Record(kIP2, models::SendAck, 300000000),  // above the 200 ms send threshold
      Record(kIP1, models::SendTcpWrite, 1000),  // not a stage of level "default"
      Record(kIP1, models::SendDrv, 0),          // counted, but no delay
  });
  EXPECT_EQ(stats.Received, 5);
  EXPECT_EQ(stats.ValidStage, 4);
  EXPECT_EQ(stats.InvalidStage, 1);

  const std::string block =
      "[STATS]\n"
      "2023-11-14T22:13:20Z \n"
      "tuple_cnt=0\n"
      "log_cnt=4\n"
      "DrvToL4Metrics: cnt=1 avg=1.50us max=1.50us exceed_thresh_cnt=0\n"
      "TcpToAckMetrics: cnt=2 avg=150001.00us max=300000.00us exceed_thresh_cnt=1\n"
      "SendToDrvMetrics: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n";
  EXPECT_EQ(ReadFile(ResultPath()), block);

  std::string log = Log();
  EXPECT_NE(log.find("INFO: ================= 数据处理统计 =================\n"
                     "INFO: Level: default\n"
                     "INFO: 总接收数据块: 5\n"
                     "INFO: 有效stage: 4 (80.00%)\n"
                     "INFO:   - QuadKey数量: 0\n"
                     "INFO: 无效stage: 1 (20.00%)\n"
                     "INFO: ===============================================\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO: [STATS] \ntuple_cnt=0\nlog_cnt=4\nDrvToL4Metrics: "), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: [STATS] cost: 0s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: ================= 统计完成 cost: 0s =================\n"), std::string::npos)
      << log;

  // One push of a one-element list holding the round's group.
  ASSERT_EQ(pushes_->data.size(), 1u);
  EXPECT_EQ(pushes_->methods, std::vector<std::string>{"kelp"});
  const auto* list = std::get_if<api::PushList>(&pushes_->data[0].value);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  const auto& group = std::get<pb::MetricGroup>((*list)[0].value);
  EXPECT_EQ(group.name(), "agent");
  ASSERT_EQ(group.metrics_size(), 12);
  EXPECT_EQ(group.metrics(9).name(), "klat_round_start");
  EXPECT_EQ(group.metrics(9).num_value(), kStart - 60);
  EXPECT_EQ(group.metrics(11).name(), "klat_log_count");
  EXPECT_EQ(group.metrics(11).num_value(), 4);
  EXPECT_TRUE(group.metrics(0).tags().empty());

  // A second round appends its block right after the first.
  Round({Record(kIP1, models::RecvL4, 1500)});
  auto blocks = Blocks(ReadFile(ResultPath()));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], block);
  EXPECT_TRUE(blocks[1].starts_with("[STATS]\n2023-11-14T22:13:20Z \ntuple_cnt=0\nlog_cnt=1\n")) << blocks[1];
}

TEST_F(ParserTest, TimeLineCarriesTheLocalOffset) {
  setenv("TZ", "CST-8", 1);
  tzset();
  Make();
  Round({Record(kIP1, models::RecvL4, 1500)});
  EXPECT_TRUE(ReadFile(ResultPath()).starts_with("[STATS]\n2023-11-15T06:13:20+08:00 \ntuple_cnt=0\n"));
}

TEST_F(ParserTest, PodRoundWritesOneBlockPerAddressAndPushesTaggedMetrics) {
  conf_.Parser->Granularity = "pod";
  conf_.Parser->Level = "all";
  Make();
  Round({
      Record(kIP1, models::SendTcpWrite, 1234567),
      Record(kIP1, models::RecvTcp, 0),  // taken by the aggregator, but no delay
      Record(kIP2, models::SendAck, 1500),
      Record(kIP2, models::SendAck, 2500),
      Record(kIP3, models::RecvL4, 0),      // an address seen only with latency 0
      Record(kIP3, models::SendTcp, 5000),  // never valid
      // IPv6 addresses are keys beside the IPv4 ones; an IPv4-mapped address is the IPv4 one.
      RecordOf(IPv6({0xfd00, 0x200, 0, 0, 0, 0, 0, 5}), models::SendAck, 3000),
      RecordOf(IPv6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}), models::SendTcpWrite, 1234567),
  });

  auto perAddress = [](const std::string& ip, int logCnt, const std::map<std::string, std::string>& lines) {
    std::string text = "[STATS][" + ip + "]\n2023-11-14T22:13:20Z \n[source_ip=" + ip +
                       "] tuple_cnt=0\nlog_cnt=" + std::to_string(logCnt) + "\n";
    for (const char* name :
         {"DrvToL4Metrics", "DrvToRecvMetrics", "TcpToAckMetrics", "SendToDrvMetrics",
          "Send2DrvOrphanMetrics", "Send2QdiscMetrics", "Send2QdiscOrphanMetrics", "Send2WriteMetrics"}) {
      auto it = lines.find(name);
      text += std::string(name) + "[source_ip=" + ip +
              "]: " + (it != lines.end() ? it->second : "cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0") +
              "\n";
    }
    return text;
  };
  std::vector<std::string> want = {
      perAddress("10.0.0.1", 2,
                 {{"Send2WriteMetrics", "cnt=2 avg=1234.57us max=1234.57us exceed_thresh_cnt=0"}}),
      perAddress("fd00:200::5", 1, {{"TcpToAckMetrics", "cnt=1 avg=3.00us max=3.00us exceed_thresh_cnt=0"}}),
      perAddress("192.168.7.20", 2, {{"TcpToAckMetrics", "cnt=2 avg=2.00us max=2.50us exceed_thresh_cnt=0"}}),
      perAddress("10.0.0.3", 0, {}),
  };
  auto blocks = Blocks(ReadFile(ResultPath()));
  std::sort(blocks.begin(), blocks.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(blocks, want);

  std::string log = Log();
  EXPECT_NE(log.find("INFO:   - QuadKey数量: 4\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: [STATS] Pod级别统计: 共 4 个 source_ip\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: [STATS][10.0.0.3] \n[source_ip=10.0.0.3] tuple_cnt=0\nlog_cnt=0\n"),
            std::string::npos)
      << log;

  // One snapshot: the per-address groups as direct list elements, every metric tagged.
  ASSERT_EQ(pushes_->data.size(), 1u);
  const auto& list = std::get<api::PushList>(pushes_->data[0].value);
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, double> logCounts;
  for (const auto& element : list) {
    const auto& group = std::get<pb::MetricGroup>(element.value);
    EXPECT_EQ(group.name(), "agent");
    ASSERT_EQ(group.metrics_size(), 8 * 3 + 3);
    const std::string ip = group.metrics(0).tags().at("source_ip");
    for (const auto& m : group.metrics()) {
      EXPECT_EQ(m.tags().size(), 1u);
      EXPECT_EQ(m.tags().at("source_ip"), ip);
    }
    logCounts[ip] = group.metrics(26).num_value();
  }
  EXPECT_EQ(logCounts, (std::map<std::string, double>{
                           {"10.0.0.1", 2}, {"192.168.7.20", 2}, {"10.0.0.3", 0}, {"fd00:200::5", 1}}));
}

TEST_F(ParserTest, EmptyRoundLogsSummaryOnly) {
  Make();
  Round({});
  std::string log = Log();
  EXPECT_NE(log.find("INFO: 总接收数据块: 0\nINFO: ===============================================\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("有效stage"), std::string::npos);
  EXPECT_EQ(log.find("[STATS] cost"), std::string::npos);
  EXPECT_NE(log.find("INFO: ================= 统计完成 cost: 0s =================\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(ResultPath()));
  EXPECT_TRUE(pushes_->data.empty());
}

// Every finished round reaches the observer with the figures of its result block, empty
// rounds included (they carry the counters and times only).
TEST_F(ParserTest, RoundObserverGetsEveryRoundsReport) {
  const auto& reports = reports_;
  conf_.Parser->EnablePercentile = true;
  auto made = NewParser(conf_, entity_, ObservedOptions());
  ASSERT_TRUE(made.has_value());
  parser_ = std::move(*made);

  Round({Record(kIP1, models::RecvL4, 1500), Record(kIP1, models::RecvL4, 2500),
         Record(kIP2, models::SendAck, 300000000), Record(kIP1, models::SendTcpWrite, 1000)});
  Round({});
  ASSERT_EQ(reports.size(), 2u);

  const RoundReport& r = *reports[0];
  EXPECT_EQ(r.RoundStart, system_clock::time_point(std::chrono::seconds(kStart - 60)));
  EXPECT_EQ(r.RoundEnd, system_clock::time_point(std::chrono::seconds(kStart)));
  EXPECT_EQ(r.Stats.Received, 4);
  EXPECT_EQ(r.Stats.ValidStage, 3);
  EXPECT_EQ(r.Stats.InvalidStage, 1);
  ASSERT_EQ(r.Keys.size(), 1u);
  const RoundKeyResult& host = r.Keys[0];
  EXPECT_EQ(host.SourceIP, "");
  EXPECT_EQ(host.LogCnt, 3);
  EXPECT_TRUE(host.Percentiles);
  std::vector<std::string_view> names;
  for (size_t slot = 0; slot < host.Intervals.size(); slot++) {
    if (host.Intervals[slot]) {
      names.push_back(models::IntervalTable[slot].Name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"send2ack", "send2drv", "drv2l4"}));
  const IntervalResult& l4 = *host.Intervals[7];
  EXPECT_EQ(l4.Count, 2);
  EXPECT_EQ(l4.SumUs, 4.0);
  EXPECT_EQ(l4.MinUs, 1.5f);
  EXPECT_EQ(l4.MaxUs, 2.5f);
  EXPECT_EQ(l4.Metrics.Avg, 2.0f);
  EXPECT_EQ(l4.Metrics.P50, 1.5f);
  EXPECT_EQ(l4.Buckets.size(), 2u) << "an observer gets the round's histograms";
  EXPECT_EQ(host.Intervals[0]->ExceedCount, 1u);

  EXPECT_EQ(reports[1]->Stats.Received, 0);
  EXPECT_TRUE(reports[1]->Keys.empty());

  conf_.Parser->Granularity = "pod";
  conf_.Parser->EnablePercentile = false;
  ASSERT_TRUE(parser_->UpdateConfig(conf_, entity_).has_value());
  Round({Record(kIP1, models::RecvL4, 1500), Record(kIP2, models::SendAck, 2000)});
  ASSERT_EQ(reports.size(), 3u);
  std::map<std::string, int64_t> logCnts;
  for (const RoundKeyResult& key : reports[2]->Keys) {
    EXPECT_FALSE(key.Percentiles);
    logCnts[key.SourceIP] = key.LogCnt;
    int64_t bucketed = 0;
    for (const auto& r : key.Intervals) {
      for (const stats::BucketCount& b : r ? r->Buckets : std::vector<stats::BucketCount>{}) {
        bucketed += b.count;
      }
    }
    EXPECT_EQ(bucketed, 1) << "without percentiles the delays are kept for the histograms";
  }
  EXPECT_EQ(logCnts, (std::map<std::string, int64_t>{{"10.0.0.1", 1}, {"192.168.7.20", 1}}));
}

// A sink that counts the rounds it takes into a shared call list and, when told, fails: it logs
// "<name> failed (<why>)" and returns, as the real sinks do.
struct FakeSink {
  std::string name;
  bool fail = false;
  std::string why;  // repeated ERROR texts are counted, not written: each case its own
  std::shared_ptr<std::vector<std::pair<std::string, std::shared_ptr<const RoundReport>>>> calls;
  config::GlobalEntityPtr entity;

  RoundSink Sink() const {
    return [*this](std::shared_ptr<const RoundReport> report) {
      calls->emplace_back(name, std::move(report));
      if (fail) {
        entity->Logger()->Errorf("{} failed ({})", name, why);
      }
    };
  }
};

// The round's sinks take the same report in the agent's order (the result file, the push, the
// observer) whichever of them fails; rounds without records reach the observer only. A host
// round's cost line comes before its push, a pod round's after it.
TEST_F(ParserTest, SinksTakeEachRoundInOrderAndAFailureStopsNone) {
  struct Case {
    const char* name;
    bool pod;
    bool empty;
    std::set<std::string> failing;
    std::vector<std::string> wantCalls;
    std::vector<std::string> wantLines;  // in this order
  };
  const std::vector<std::string> all = {"results", "push", "observer"};
  const std::vector<Case> cases = {
      {"host, none fails",
       false,
       false,
       {},
       all,
       {"INFO: [STATS] cost: 0s", "INFO: ================= 统计完成"}},
      {"host, results fail",
       false,
       false,
       {"results"},
       all,
       {"ERROR: results failed", "INFO: [STATS] cost: 0s", "INFO: ================= 统计完成"}},
      {"host, push fails",
       false,
       false,
       {"push"},
       all,
       {"INFO: [STATS] cost: 0s", "ERROR: push failed", "INFO: ================= 统计完成"}},
      {"host, every sink fails",
       false,
       false,
       {"results", "push", "observer"},
       all,
       {"ERROR: results failed", "INFO: [STATS] cost: 0s", "ERROR: push failed", "ERROR: observer failed",
        "INFO: ================= 统计完成"}},
      {"pod, push fails",
       true,
       false,
       {"push"},
       all,
       {"ERROR: push failed", "INFO: [STATS] cost: 0s", "INFO: ================= 统计完成"}},
      {"pod, results and push fail",
       true,
       false,
       {"results", "push"},
       all,
       {"ERROR: results failed", "ERROR: push failed", "INFO: [STATS] cost: 0s",
        "INFO: ================= 统计完成"}},
      {"empty round",
       false,
       true,
       {"results", "push", "observer"},
       {"observer"},
       {"ERROR: observer failed", "INFO: ================= 统计完成"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf_.Parser->Granularity = c.pod ? "pod" : "host";
    auto calls = std::make_shared<std::vector<std::pair<std::string, std::shared_ptr<const RoundReport>>>>();
    auto fake = [&](const std::string& name) {
      return FakeSink{name, c.failing.contains(name), c.name, calls, entity_}.Sink();
    };
    ParserOptions options;
    options.clock = &clock_;
    options.resultSink = fake("results");
    options.pushSink = fake("push");
    options.roundObserver = fake("observer");
    auto made = NewParser(conf_, entity_, std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error();
    parser_ = std::move(*made);
    MarkLog();
    Round(c.empty ? std::vector<models::QuadInfo>{}
                  : std::vector<models::QuadInfo>{Record(kIP1, models::RecvL4, 1500),
                                                  Record(kIP2, models::SendAck, 2000)});

    std::vector<std::string> names;
    for (const auto& [name, report] : *calls) {
      names.push_back(name);
      EXPECT_EQ(report, calls->front().second) << name << " got a report of its own";
    }
    EXPECT_EQ(names, c.wantCalls);
    ASSERT_FALSE(calls->empty());
    const RoundReport& report = *calls->front().second;
    EXPECT_EQ(report.Pod, c.pod);
    EXPECT_EQ(report.Stats.Received, c.empty ? 0 : 2);
    EXPECT_EQ(report.RoundEnd, system_clock::time_point(std::chrono::seconds(kStart)));
    EXPECT_EQ(report.Keys.size(), c.empty ? 0u : c.pod ? 2u : 1u);
    const std::string log = Log();
    size_t at = 0;
    for (const std::string& line : c.wantLines) {
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << "no " << line << " in order in\n" << log;
    }
    EXPECT_EQ(log.find("[STATS] cost") == std::string::npos, c.empty) << log;
  }
}

// The agent's real result file and push as the sinks: a result file that cannot be written does
// not keep the round from the push, a failed push does not keep it from the result file, and
// both log what they logged before.
TEST_F(ParserTest, AFailedResultFileOrPushStopsNeitherTheOtherNorTheObserver) {
  struct Case {
    const char* name;
    bool fileFails;
    bool pushFails;
  };
  const Case cases[] = {
      {"both succeed", false, false},
      {"result file fails", true, false},
      {"push fails", false, true},
      {"both fail", true, true},
  };
  std::ofstream(dir_ / "file") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "out");
    // Repeated ERROR texts are counted, not written: each case fails with texts of its own.
    const fs::path unwritable = dir_ / "file" / c.name;
    conf_.Parser->OutputDir = (c.fileFails ? unwritable : dir_ / "out").string();
    pushes_->data.clear();
    pushes_->fail = c.pushFails;
    pushes_->failText = std::string("push failed: ") + c.name;
    ParserOptions options = Options();
    int observed = 0;
    options.roundObserver = [&observed](std::shared_ptr<const RoundReport>) { observed++; };
    auto made = NewParser(conf_, entity_, std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error();
    parser_ = std::move(*made);
    MarkLog();
    Round({Record(kIP1, models::RecvL4, 1500)});

    const std::string log = Log();
    EXPECT_EQ(pushes_->data.size(), 1u) << "the push is made whether or not the file was written";
    EXPECT_EQ(fs::exists(ResultPath()), !c.fileFails) << "the file is written whether or not the push failed";
    EXPECT_EQ(observed, 1);
    const std::string fileError = "ERROR: failed to create dir " + unwritable.string();
    const std::string pushError = "ERROR: push lumo data failed: push failed: " + std::string(c.name) + "\n";
    EXPECT_EQ(log.find(fileError) != std::string::npos, c.fileFails) << log;
    EXPECT_EQ(log.find(pushError) != std::string::npos, c.pushFails) << log;
    if (c.fileFails && c.pushFails) {
      EXPECT_LT(log.find(fileError), log.find(pushError)) << log;
    }
  }
}

// Records of many addresses interleaved, as from busy hosts: every lookup of an address's
// statistics misses the last-address shortcut, and the addresses outnumber the slots of the
// lookup cache, so slots are taken over again and again. Each address still gets exactly its
// own delays.
//
// Every address has an IPv6 twin whose last four bytes are the same (an IPv4-compatible
// address, ::10.x.y.z) and whose delays differ by 500 ns: the two families never share a key.
TEST(AggregatorTest, InterleavedAddressesEachKeepTheirOwnDelays) {
  constexpr int kAddresses = 9000;
  constexpr int kPasses = 3;
  auto strategy = NewDeltaStrategy("default", nullptr, false);
  DeltaAggregator aggregator(strategy, "pod", nullptr);
  for (int pass = 0; pass < kPasses; pass++) {
    for (int i = 0; i < kAddresses; i++) {
      const std::array<uint8_t, 4> ip = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                         static_cast<uint8_t>(i)};
      // Address i sees (pass + 1) * 1000 ns plus its own number, on send2ack; its twin 500 ns more.
      aggregator.Process(Record(ip, models::SendAck, static_cast<uint64_t>((pass + 1) * 1000 + i)));
      const auto twin =
          IPv6({0, 0, 0, 0, 0, 0, static_cast<uint16_t>(0x0a00 | (i >> 16)), static_cast<uint16_t>(i)});
      aggregator.Process(RecordOf(twin, models::SendAck, static_cast<uint64_t>((pass + 1) * 1000 + i + 500)));
    }
  }
  EXPECT_EQ(aggregator.LogCount(), int64_t{kAddresses} * kPasses * 2);
  EXPECT_EQ(aggregator.QuadCount(), kAddresses * 2);
  RoundReport report = aggregator.Finalize({}, false);
  ASSERT_EQ(report.Keys.size(), size_t{kAddresses} * 2);
  int checked = 0;
  for (const RoundKeyResult& key : report.Keys) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    int i = 0;
    int extra = 0;
    if (key.SourceIP.starts_with("::")) {
      ASSERT_EQ(std::sscanf(key.SourceIP.c_str(), "::%x:%x", &a, &b), 2) << key.SourceIP;
      i = static_cast<int>((a & 0xff) << 16 | b);
      extra = 500;
    } else {
      ASSERT_EQ(std::sscanf(key.SourceIP.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << key.SourceIP;
      i = static_cast<int>(b << 16 | c << 8 | d);
    }
    const auto& ack = key.Intervals.at(models::Slot(models::Interval::Send2Ack));
    ASSERT_TRUE(ack.has_value()) << key.SourceIP;
    EXPECT_EQ(ack->Count, kPasses) << key.SourceIP;
    // 1, 2 and 3 us plus i ns each, summed in the samples' own precision.
    const double want = static_cast<double>(static_cast<float>(1000 + i + extra) / 1000.0f) +
                        static_cast<double>(static_cast<float>(2000 + i + extra) / 1000.0f) +
                        static_cast<double>(static_cast<float>(3000 + i + extra) / 1000.0f);
    EXPECT_DOUBLE_EQ(ack->SumUs, want) << key.SourceIP;
    checked++;
  }
  EXPECT_EQ(checked, kAddresses * 2);
}

TEST_F(ParserTest, RoundOfInvalidStagesOnlyIsNotFinalized) {
  Make();
  Round({Record(kIP1, models::SendTcp, 1000)});
  std::string log = Log();
  EXPECT_NE(log.find("INFO: 有效stage: 0 (0.00%)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: 无效stage: 1 (100.00%)\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(ResultPath()));
  EXPECT_TRUE(pushes_->data.empty());
}

TEST_F(ParserTest, FaultInFinalizeIsLoggedAndNextRoundRuns) {
  Make();
  pushes_->throwFault = true;
  Round({Record(kIP1, models::RecvL4, 1500)});
  std::string log = Log();
  EXPECT_NE(log.find("ERROR: process statistics panic: boom;stack:"), std::string::npos) << log;
  EXPECT_EQ(log.find("统计完成"), std::string::npos);

  pushes_->throwFault = false;
  Round({Record(kIP1, models::RecvL4, 1500)});
  log = Log();
  EXPECT_NE(log.find("INFO: ================= 统计完成 cost: 0s =================\n"), std::string::npos)
      << log;
  EXPECT_EQ(Blocks(ReadFile(ResultPath())).size(), 2u);
  EXPECT_EQ(pushes_->data.size(), 1u);
}

TEST_F(ParserTest, PushSettings) {
  struct Case {
    const char* name;
    std::optional<config::Pusher> pusher;
    bool fakeFails;
    bool realFactory;
    size_t wantPushes;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"push off", config::Pusher{.Push = false, .Method = "kelp"}, false, false, 0, ""},
      {"no pusher section", std::nullopt, false, false, 0, ""},
      {"push fails", config::Pusher{.Push = true, .Method = "kelp"}, true, false, 1,
       "ERROR: push lumo data failed: push failed\n"},
      {"unknown method", config::Pusher{.Push = true, .Method = "Kelp"}, false, true, 0,
       "ERROR: push lumo data failed: invalid pusher: Kelp\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkLog();
    conf_.Pusher = c.pusher;
    pushes_->data.clear();
    pushes_->fail = c.fakeFails;
    ParserOptions options = c.realFactory ? Options(api::NewPusher) : Options();
    auto p = NewParser(conf_, entity_, std::move(options));
    ASSERT_TRUE(p.has_value());
    parser_ = std::move(*p);
    Round({Record(kIP1, models::RecvL4, 1500)});
    EXPECT_EQ(pushes_->data.size(), c.wantPushes);
    std::string log = Log();
    if (c.wantError.empty()) {
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.wantError), std::string::npos) << log;
    }
  }
}

// A pod round of 5000 addresses at level all is far more than one item of the host agent can
// hold: it goes out in several pushes, each under the item limit, and every address arrives
// once. The pusher is the real one; the channel builds the envelope, refuses what the
// transport would refuse, and the host agent stand-in decodes what it accepts.
TEST_F(ParserTest, LargePodRoundIsSplitIntoPushesThatFitTheHostAgent) {
  conf_.Parser->Level = "all";
  conf_.Parser->Granularity = "pod";
  std::vector<std::string> accepted;
  int refused = 0;
  auto channel = [&](const std::string& name, const std::string& version, const std::string& secret,
                     int32_t dataType, std::map<std::string, std::string>& attr,
                     const std::vector<pb::MetricsData>& data) {
    attr["ip"] = "192.168.100.200";
    attr["uuid"] = std::string(64, 'S');
    std::string item =
        sdk::zlibCompress(sdk::Envelope(name, version, secret, dataType, attr, data).SerializeAsString());
    if (item.size() + transport::kItemOverhead > size_t{transport::kMaxItemLength}) {
      refused++;
      return sdk::kPushFailed;
    }
    accepted.push_back(std::move(item));
    return sdk::kPushSucceed;
  };
  ParserOptions options = Options([&](const std::string&) -> Result<api::PushPtr> {
    return std::make_unique<api::KelpPusher>(clock_, channel);
  });
  auto p = NewParser(conf_, entity_, std::move(options));
  ASSERT_TRUE(p.has_value()) << p.error();
  parser_ = std::move(*p);

  constexpr int kAddresses = 5000;
  const models::StageType stages[] = {models::SendAck,   models::SendDrv,   models::SendTcpWrite,
                                      models::SendQdisc, models::HostSched, models::HostSnd,
                                      models::RecvTcp,   models::RecvL4};
  std::vector<models::QuadInfo> records;
  for (int i = 0; i < kAddresses; i++) {
    const std::array<uint8_t, 4> ip = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    for (size_t s = 0; s < std::size(stages); s++) {
      records.push_back(Record(ip, stages[s], 1000 * (i + 1) + 7 * s));
    }
  }
  MarkLog();
  Round(records);

  EXPECT_EQ(refused, 0);
  EXPECT_GT(accepted.size(), 1u);
  const std::string tag = "\"source_ip\":\"";
  std::set<std::string> addresses;
  size_t tagged = 0;
  for (const auto& item : accepted) {
    kelpsim::Decoded decoded = kelpsim::DecodeItem(item);
    ASSERT_EQ(decoded.error, "");
    for (const auto& line : decoded.lines) {
      for (size_t at = line.find(tag); at != std::string::npos; at = line.find(tag, at + 1)) {
        const size_t from = at + tag.size();
        addresses.insert(line.substr(from, line.find('"', from) - from));
        tagged++;
      }
    }
  }
  EXPECT_EQ(addresses.size(), size_t{kAddresses});
  EXPECT_EQ(tagged % kAddresses, 0u) << "every address carries the same metrics, each sent once";
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

// A pod round's parts go out one by one; once one fails every attempt the host agent is
// taken for gone and the round's other parts are not tried, so a round cannot spend minutes
// failing part after part. The next round tries again.
TEST_F(ParserTest, PodRoundStopsPushingAfterAFailedPart) {
  conf_.Parser->Granularity = "pod";
  ParserOptions options = Options({}, 2048);
  auto p = NewParser(conf_, entity_, std::move(options));
  ASSERT_TRUE(p.has_value()) << p.error();
  parser_ = std::move(*p);
  std::vector<models::QuadInfo> records;
  for (int i = 0; i < 400; i++) {
    records.push_back(Record({10, 2, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, models::SendAck,
                             1000 + 13 * i));
  }

  MarkLog();
  pushes_->fail = true;
  Round(records);
  EXPECT_EQ(pushes_->data.size(), 1u);
  std::string log = Log();
  const std::regex skipped(
      "ERROR: push lumo data: ([0-9]+) more part\\(s\\) of the round not pushed after a "
      "failed push\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, skipped)) << log;
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_EQ(log.find("ERROR: push lumo data failed: push failed\n"),
            log.rfind("ERROR: push lumo data failed: push failed\n"))
      << "one failed part";

  MarkLog();
  pushes_->fail = false;
  pushes_->data.clear();
  Round(records);
  EXPECT_EQ(size_t(std::stoi(m[1])) + 1, pushes_->data.size()) << "the next round pushes every part";
  std::set<std::string> addresses;
  for (const api::PushData& part : pushes_->data) {
    for (const api::PushData& element : std::get<api::PushList>(part.value)) {
      addresses.insert(std::get<pb::MetricGroup>(element.value).metrics(0).tags().at("source_ip"));
    }
  }
  EXPECT_EQ(addresses.size(), records.size());
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

TEST_F(ParserTest, ResultFileRotation) {
  constexpr int64_t kMB = 1048576;
  struct Case {
    const char* name;
    int64_t maxSizeMB;
    int64_t existing;
    bool wantRotated;
  };
  const std::vector<Case> cases = {
      {"at the limit", 1, kMB, true},
      {"one byte below", 1, kMB - 1, false},
      {"negative limit never rotates", -1, 3 * kMB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "out");
    MarkLog();
    fs::create_directories(dir_ / "out");
    {
      std::ofstream(ResultPath(), std::ios::binary) << std::string(c.existing, 'x');
      std::ofstream(ResultPath().string() + ".old", std::ios::binary) << "stale";
    }
    conf_.Parser->ResultMaxSizeMB = c.maxSizeMB;
    Make();
    Round({Record(kIP1, models::RecvL4, 1500)});
    const std::string result = ReadFile(ResultPath());
    const std::string old = ReadFile(ResultPath().string() + ".old");
    std::string log = Log();
    if (c.wantRotated) {
      EXPECT_TRUE(result.starts_with("[STATS]\n"));
      EXPECT_EQ(static_cast<int64_t>(old.size()), c.existing);
      EXPECT_NE(log.find("INFO: result file rotated: " + ResultPath().string() + " -> " +
                         ResultPath().string() + ".old (size: 1048576 bytes, limit: 1048576 bytes)\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(result.substr(0, c.existing), std::string(c.existing, 'x'));
      EXPECT_TRUE(result.substr(c.existing).starts_with("[STATS]\n2023-11-14T22:13:20Z \n"));
      EXPECT_EQ(old, "stale");
      EXPECT_EQ(log.find("rotated"), std::string::npos);
    }
  }
}

TEST_F(ParserTest, ConcurrentRecordStatNeverLosesAGeneration) {
  conf_.Parser->ResultMaxSizeMB = 1;
  Make();
  // Two blocks reach the limit, so every odd block after the second rotates.
  const std::string block(600 * 1024, 'b');
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&] { results_->RecordStat(block); });
  }
  for (auto& w : writers) {
    w.join();
  }
  EXPECT_EQ(fs::file_size(ResultPath()), 2 * block.size());
  EXPECT_EQ(fs::file_size(ResultPath().string() + ".old"), 2 * block.size());
  std::string log = Log();
  EXPECT_EQ(log.find("rotate result file failed"), std::string::npos) << log;
  size_t rotations = 0;
  for (size_t pos = 0; (pos = log.find("result file rotated", pos)) != std::string::npos; pos++) {
    rotations++;
  }
  EXPECT_EQ(rotations, 3u);
}

TEST_F(ParserTest, RecordStatFailuresAreLoggedAndDropTheBlock) {
  std::ofstream(dir_ / "file") << "x";
  conf_.Parser->OutputDir = (dir_ / "file" / "sub").string();
  Make();
  results_->RecordStat("block");
  EXPECT_NE(Log().find("ERROR: failed to create dir " + (dir_ / "file" / "sub").string() + ": mkdir " +
                       (dir_ / "file").string() + ": not a directory\n"),
            std::string::npos)
      << Log();

  // "result" is a directory: the open fails.
  conf_.Parser->OutputDir = (dir_ / "out2").string();
  fs::create_directories(dir_ / "out2" / "result");
  Make();
  results_->RecordStat("block");
  const std::string path = (dir_ / "out2" / "result").string();
  EXPECT_NE(Log().find("ERROR: open file " + path + " failed: open " + path + ": is a directory\n"),
            std::string::npos)
      << Log();

  // A link planted at "result" is refused; its target stays as it was.
  conf_.Parser->OutputDir = (dir_ / "out3").string();
  fs::create_directories(dir_ / "out3");
  std::ofstream(dir_ / "target") << "precious\n";
  fs::create_symlink(dir_ / "target", dir_ / "out3" / "result");
  Make();
  results_->RecordStat("block");
  const std::string link = (dir_ / "out3" / "result").string();
  EXPECT_NE(Log().find("ERROR: open file " + link + " failed: open " + link +
                       ": is a symbolic link, refusing to follow it\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(ReadFile(dir_ / "target"), "precious\n");
}

// The result file's side file, parsed.
std::optional<models::ResultFileState> StateOf(const fs::path& result) {
  return models::ParseResultFileState(ReadFile(result.string() + ".state"));
}

// Lets a file grow to at most `room` bytes past its size `size` until destroyed: on a host a full
// disk, here the file size limit (SIGXFSZ ignored, so a write past it fails with EFBIG).
class FileRoom {
 public:
  FileRoom(size_t size, size_t room) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved_;
    tight.rlim_cur = size + room;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  }
  ~FileRoom() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t oldHandler_ = SIG_DFL;
};

// A round that does not fit is logged and taken back whole, host or pod, however much of it was
// written (in a pod round, whole batches of blocks too); lumo_check finds it in the side file.
// The next round is written whole once there is room.
TEST_F(ParserTest, RoundThatDoesNotFitIsTakenBackWholeAndRecorded) {
  conf_.Parser->Level = "all";
  conf_.Pusher->Push = false;
  // 1500 addresses at level all make a pod round of about 1.2 MiB: two batches.
  std::vector<models::QuadInfo> many;
  for (int i = 0; i < 1500; i++) {
    many.push_back(Record({10, 1, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)},
                          models::SendAck, 1000 + static_cast<uint64_t>(i)));
  }
  struct Case {
    const char* name;
    const char* granularity;
    size_t room;
  } cases[] = {
      {"host round, room for 10 bytes", "host", 10},
      {"host round, no room", "host", 0},
      {"pod round, room for part of a block", "pod", 100},
      {"pod round, room for its first batch only", "pod", 1100 * 1024},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An output directory per case, so that the repeat limit of identical ERROR lines stays out.
    conf_.Parser->OutputDir = (dir_ / ("out" + std::to_string(n++))).string();
    conf_.Parser->Granularity = c.granularity;
    Make();
    entity_->Logger()->SetLevel(log::LevelError);  // the pod round's INFO lines would outgrow the limit
    const fs::path result = fs::path(conf_.Parser->OutputDir) / "result";
    const std::string first(64 * 1024, 'a');
    results_->RecordStat(first);
    MarkLog();
    {
      FileRoom room(first.size(), c.room);
      Round(many);
    }
    EXPECT_EQ(ReadFile(result), first);
    const std::string path = result.string();
    const std::string error = "write file " + path + " failed: write " + path + ": file too large";
    EXPECT_NE(Log().find("ERROR: " + error + "; the round is not in the file\n"), std::string::npos) << Log();
    auto state = StateOf(result);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->State, "failed");
    EXPECT_EQ(state->Size, static_cast<int64_t>(first.size()));
    EXPECT_EQ(state->Time, kStart);
    EXPECT_EQ(state->Error, error);

    Round(many);
    const std::string text = ReadFile(result);
    ASSERT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(Blocks(text.substr(first.size())).size(),
              std::string(c.granularity) == "pod" ? many.size() : 1u);
    state = StateOf(result);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->State, "written");
    EXPECT_EQ(state->Size, static_cast<int64_t>(text.size()));
  }
}

// A round cut off by a kill -9 in the middle of its append is taken back when the agent starts
// again, unless the file is no longer the one the round went to; a whole round stays.
TEST_F(ParserTest, RoundCutOffByAKillIsTakenBackAtTheNextStart) {
  struct Case {
    const char* name;
    bool commit;         // the round was ended before the kill
    bool replaceResult;  // the file was replaced while the agent was down
    bool wantTakenBack;
  } cases[] = {
      {"cut off", false, false, true},
      {"cut off, file replaced since", false, true, false},
      {"whole round", true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf_.Parser->OutputDir = (dir_ / ("kill" + std::to_string(n++))).string();
    const fs::path result = fs::path(conf_.Parser->OutputDir) / "result";
    Make();
    results_->RecordStat("[STATS]\nthe first round\n");
    const std::string before = ReadFile(result);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto round = RoundAppend::Begin(result.string(), 0, clock_.Now(), *entity_->Logger());
      bool ok = round && round->Write("[STATS]\nthe second round, first half\n");
      if (c.commit) {
        ok = ok && round->Commit();
      }
      if (!ok) {
        _exit(1);
      }
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed before the kill";
    const std::string cut = ReadFile(result);
    ASSERT_EQ(cut, before + "[STATS]\nthe second round, first half\n");
    if (c.replaceResult) {
      // Made before the old one goes, so that it cannot get the old one's inode number.
      std::ofstream(result.string() + ".new", std::ios::binary) << cut;
      fs::rename(result.string() + ".new", result);
    }

    MarkLog();
    Make();  // the next start
    const std::string path = result.string();
    if (c.wantTakenBack) {
      EXPECT_EQ(ReadFile(result), before);
      EXPECT_NE(Log().find("ERROR: result file " + path +
                           ": the round begun at 2023-11-14T22:13:20Z was cut off when the agent stopped; 37 "
                           "bytes taken back\n"),
                std::string::npos)
          << Log();
    } else {
      EXPECT_EQ(ReadFile(result), cut);
      EXPECT_EQ(Log().find("taken back"), std::string::npos) << Log();
    }
    auto state = StateOf(result);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->State, c.commit ? "written" : "failed");

    Round({Record(kIP1, models::RecvL4, 1500)});
    EXPECT_EQ(Blocks(ReadFile(result)).size(), c.wantTakenBack ? 2u : 3u);
  }
}

TEST_F(ParserTest, SettingsFromConfiguration) {
  conf_.Parser = config::Parser{.Level = "",
                                .Granularity = "Pod",
                                .OutputDir = "",
                                .SendThresholdMs = 0.3f,
                                .RecvThresholdMs = 10,
                                .ResultMaxSizeMB = 0};
  Parser& p = Make();
  EXPECT_EQ(p.getLevel(), "default");
  EXPECT_EQ(p.getGranularity(), "host");
  EXPECT_EQ(results_->getOutputDir(), "/opt/lumo_agent/");
  EXPECT_EQ(results_->getResultMaxSizeBytes(), 50 * 1048576);
  stats::ThresholdMap thresholds = p.GetStagesTimeoutThreshold();
  for (const char* send :
       {"send2ack", "send2drv", "send2write", "send2qdisc", "send2qdisc_orphan", "send2drv_orphan"}) {
    EXPECT_EQ(thresholds.At(models::IntervalNamed(send).value()), 0.3f * 1000.0f) << send;
  }
  EXPECT_EQ(thresholds.At(models::Interval::Drv2Recv), 10000.0f);
  EXPECT_EQ(thresholds.At(models::Interval::Drv2L4), 10000.0f);

  // On update the granularity text is taken as given (anything but "pod" aggregates the host).
  config::Config next = conf_;
  next.Parser = config::Parser{.Level = "all", .Granularity = "Pod", .ResultMaxSizeMB = -5};
  ASSERT_TRUE(p.UpdateConfig(next, entity_).has_value());
  results_->UpdateConfig(next);
  EXPECT_EQ(p.getLevel(), "all");
  EXPECT_EQ(p.getGranularity(), "Pod");
  EXPECT_EQ(results_->getResultMaxSizeBytes(), 0);
  auto [aggregator, strategy] = p.NewRoundAggregator();
  EXPECT_FALSE(aggregator->IsPod());
  EXPECT_TRUE(strategy->ValidStageType(models::HostSnd));
  next.Parser->Granularity = "";
  ASSERT_TRUE(p.UpdateConfig(next, entity_).has_value());
  EXPECT_EQ(p.getGranularity(), "host");
}

// The round's cap on stored delays spans every address and interval; a round over it says once
// how many delays its approximated percentiles came from, a round at it says nothing.
TEST_F(ParserTest, PercentileCapIsPerRoundAndLoggedOnce) {
  conf_.Parser->Granularity = "pod";
  conf_.Parser->EnablePercentile = true;
  conf_.Parser->PercentileMaxDelays = 3;
  Parser& p = Make();
  EXPECT_EQ(p.getPercentileMaxDelays(), 3);
  const std::string line = "percentiles approximated";

  MarkLog();
  Round({Record(kIP1, models::SendAck, 1000), Record(kIP1, models::SendAck, 2000),
         Record(kIP2, models::RecvL4, 3000)});
  EXPECT_EQ(Log().find(line), std::string::npos) << Log();

  MarkLog();
  Round({Record(kIP1, models::SendAck, 1000), Record(kIP1, models::SendAck, 2000),
         Record(kIP2, models::RecvL4, 3000), Record(kIP2, models::RecvL4, 4000),
         Record(kIP1, models::SendDrv, 5000)});
  const std::string log = Log();
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  // The address whose delays went over: both of its receive delays and the later send delay.
  EXPECT_NE(log.find("[STATS] percentiles approximated (within 1%) from 3 delays: the round stored its "
                     "limit of 3 delays (parser.percentile_max_delays)"),
            std::string::npos)
      << log;

  config::Config next = conf_;
  next.Parser->PercentileMaxDelays = 0;
  ASSERT_TRUE(p.UpdateConfig(next, entity_).has_value());
  EXPECT_EQ(p.getPercentileMaxDelays(), DefaultPercentileMaxDelays);
  next.Parser->PercentileMaxDelays = -1;
  ASSERT_TRUE(p.UpdateConfig(next, entity_).has_value());
  EXPECT_EQ(p.getPercentileMaxDelays(), DefaultPercentileMaxDelays);
}

TEST_F(ParserTest, AbsentParserSectionReadsAsDefaults) {
  conf_.Parser.reset();
  Parser& p = Make();
  EXPECT_EQ(p.getLevel(), "default");
  EXPECT_EQ(p.getGranularity(), "host");
  EXPECT_EQ(p.getPercentileMaxDelays(), DefaultPercentileMaxDelays);
  EXPECT_EQ(p.GetStagesTimeoutThreshold().At(models::Interval::Send2Ack), 200000.0f);
  EXPECT_EQ(p.GetStagesTimeoutThreshold().At(models::Interval::Drv2L4), 10000.0f);
}

TEST_F(ParserTest, InvalidLevel) {
  EXPECT_TRUE(ValidateLevel("all").has_value());
  EXPECT_TRUE(ValidateLevel("default").has_value());
  conf_.Parser->Level = "ALL";
  auto p = NewParser(conf_, entity_, Options());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "parser config validation failed: invalid parser.level: ALL, valid values are: default, all");

  conf_.Parser->Level = "all";
  Parser& parser = Make();
  config::Config bad = conf_;
  bad.Parser->Level = "verbose";
  bad.Parser->OutputDir = "/elsewhere";
  auto st = parser.UpdateConfig(bad, entity_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "parser config validation failed: invalid parser.level: verbose, valid values are: default, all");
  EXPECT_EQ(parser.getLevel(), "all");
  EXPECT_EQ(results_->getOutputDir(), (dir_ / "out").string());
}

TEST_F(ParserTest, UpdateInstallsNewThresholdsForLaterRounds) {
  conf_.Parser->EnablePercentile = false;
  Parser& p = Make();
  auto [before, beforeStrategy] = p.NewRoundAggregator();
  config::Config next = conf_;
  next.Parser->SendThresholdMs = 0.001f;  // 1 us
  next.Parser->EnablePercentile = true;
  ASSERT_TRUE(p.UpdateConfig(next, entity_).has_value());
  auto [after, afterStrategy] = p.NewRoundAggregator();

  auto infoBefore = std::dynamic_pointer_cast<stats::DeltaStatsInfo>(beforeStrategy->NewStatsInfo());
  auto infoAfter = std::dynamic_pointer_cast<stats::DeltaStatsInfo>(afterStrategy->NewStatsInfo());
  EXPECT_EQ(infoBefore->Sample(models::Interval::Send2Ack)->ExceedThresholdUs, 200000.0f);
  EXPECT_FALSE(infoBefore->Sample(models::Interval::Send2Ack)->StoreSamples);
  EXPECT_EQ(infoAfter->Sample(models::Interval::Send2Ack)->ExceedThresholdUs, 1.0f);
  EXPECT_TRUE(infoAfter->Sample(models::Interval::Send2Ack)->StoreSamples);
}

// The records the ring file holds after the finalize task's flush.
size_t RingRecords(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) {
    return 0;
  }
  ringlog::FileReader reader(fd);
  size_t n = 0;
  if (auto header = ringlog::ReadFileHeader(reader)) {
    if (auto records = ringlog::ReadAllRecords(reader, *header)) {
      n = records->size();
    }
  }
  ::close(fd);
  return n;
}

TEST_F(ParserTest, RingLogCreatedAtStartExportsSlowRecords) {
  conf_.DelayExport = ExportTo(dir_ / "export");
  Parser& p = Make();
  ASSERT_NE(p.RingLogManager(), nullptr);
  EXPECT_NE(
      Log().find("INFO: ring log enabled, send_threshold=200.000ms recv_threshold=10.000ms, quota=1MB\n"),
      std::string::npos)
      << Log();
  Round({
      Record(kIP1, models::SendAck, 200000000),       // exactly the send threshold: exported
      Record(kIP1, models::SendAck, 199999000),       // below
      Record(kIP1, models::RecvL4, 10000000),         // receive threshold: exported
      Record(kIP1, models::SendTcpWrite, 900000000),  // not a stage of level "default"
  });
  EXPECT_EQ(RingRecords(dir_ / "export" / "exceed_ring.log"), 2u);
  EXPECT_EQ(Log().find("ring log flush failed"), std::string::npos);
}

// The collector hands the parser whole records in batches; a batch must aggregate exactly as
// its records one by one through ProcessRecord: the same counts, sums added in the same order
// (so equal to the last bit), maxima and exceed counts per key and interval, and the same
// records exported to the ring log. The records mix every stage, invalid ones, latency 0, and
// delays under and over the export thresholds; batches of 1, of a few, and longer than the
// aggregator's inner chunk.
TEST_F(ParserTest, BatchesAggregateAsRecordsOneByOne) {
  std::vector<std::array<uint8_t, models::BlockSizeDelta6>> bytes;
  std::vector<models::QuadInfo> records;
  std::mt19937_64 rng(7);
  const std::array<models::StageType, 10> stages = {0, 1, 2, 11, 12, 14, 16, 17, 18, 200};
  for (int i = 0; i < 3000; i++) {
    // Every fourth record is of an IPv6 connection (version 106), of 40 more addresses.
    const bool v6 = i % 4 == 3;
    std::array<uint8_t, models::BlockSizeDelta6> b{};
    b[models::startMarkerOffset] = models::recordStartMarker;
    b[models::versionOffset] = v6 ? models::RelayVersionDelta6 : models::RelayVersionDelta;
    if (v6) {
      b[models::srcAddr6Offset] = 0xfd;
      b[models::srcAddr6Offset + 15] = static_cast<uint8_t>(rng() % 40);
      b[models::endMarker6Offset] = models::recordEndMarker;
    } else {
      b[models::srcAddrOffset] = 10;
      b[models::srcAddrOffset + 3] = static_cast<uint8_t>(rng() % 40);
    }
    const uint64_t r = rng();
    // Mostly microseconds; one in 50 over a second (over both thresholds), one in 100 zero.
    uint64_t latency = r % 50 == 0 ? 1'000'000'000 + r % 977 : 1 + r % 5'000'000;
    latency = r % 100 == 1 ? 0 : latency;
    for (int k = 0; k < 8; k++) {
      b[models::latencyOffset + k] = static_cast<uint8_t>(latency >> (8 * k));
    }
    b[models::tsKeyOffset] = static_cast<uint8_t>(i);
    b[models::stageOffset] = stages[rng() % stages.size()];
    b[models::endMarkerOffset] = models::recordEndMarker;
    models::QuadInfo q;
    ASSERT_TRUE((v6 ? models::parseRawLogLineDelta6Into(b.data(), &q)
                    : models::parseRawLogLineDeltaInto(b.data(), &q))
                    .has_value());
    bytes.push_back(b);
    records.push_back(q);
  }
  std::vector<models::DeltaRecordView> views;
  for (const auto& b : bytes) {
    views.push_back(models::DeltaRecordView{b.data()});
  }

  struct Case {
    std::string granularity;
    std::string level;
    bool percentiles;
  };
  for (const Case& c : {Case{"host", "default", false}, Case{"pod", "default", false},
                        Case{"host", "all", true}, Case{"pod", "all", false}}) {
    const auto& reports = reports_;
    reports_.clear();
    const fs::path exportDir = dir_ / ("export-" + c.granularity + "-" + c.level);
    conf_.DelayExport = ExportTo(exportDir);
    conf_.Parser->Granularity = c.granularity;
    conf_.Parser->Level = c.level;
    conf_.Parser->EnablePercentile = c.percentiles;
    auto made = NewParser(conf_, entity_, ObservedOptions());
    ASSERT_TRUE(made.has_value());
    parser_ = std::move(*made);
    const fs::path ring = exportDir / "exceed_ring.log";

    Round(records);
    const size_t oneByOneExported = RingRecords(ring);
    EXPECT_GT(oneByOneExported, 0u);
    for (size_t batch : {size_t{1}, size_t{5}, size_t{128}, size_t{300}}) {
      SCOPED_TRACE(c.granularity + " " + c.level + ", batches of " + std::to_string(batch));
      auto [aggregator, strategy] = parser_->NewRoundAggregator();
      RoundStats stats;
      for (size_t start = 0; start < views.size(); start += batch) {
        parser_->ProcessRecords(
            *aggregator, models::RecordBatch(views).subspan(start, std::min(batch, views.size() - start)),
            stats);
      }
      parser_->FinalizeRound(std::move(aggregator), stats,
                             system_clock::time_point(std::chrono::seconds(kStart - 60)),
                             system_clock::time_point(std::chrono::seconds(kStart)));
      parser_->WaitIdle();
      EXPECT_EQ(RingRecords(ring), oneByOneExported * reports.size());

      ASSERT_GE(reports.size(), 2u);
      const RoundReport& want = *reports.front();
      const RoundReport& got = *reports.back();
      EXPECT_EQ(got.Stats.Received, want.Stats.Received);
      EXPECT_EQ(got.Stats.ValidStage, want.Stats.ValidStage);
      EXPECT_EQ(got.Stats.InvalidStage, want.Stats.InvalidStage);
      auto byKey = [](const RoundReport& r) {
        std::map<std::string, const RoundKeyResult*> m;
        for (const RoundKeyResult& k : r.Keys) {
          m[k.SourceIP] = &k;
        }
        return m;
      };
      auto wantKeys = byKey(want);
      auto gotKeys = byKey(got);
      ASSERT_EQ(gotKeys.size(), wantKeys.size());
      // In pod granularity one key per address of either family that has a record of the level.
      std::set<std::string> addresses;
      for (const models::QuadInfo& q : records) {
        if (NewDeltaStrategy(c.level, nullptr, false)->ValidStageType(q.Line.Stage)) {
          addresses.insert(q.Key.SrcIP.String());
        }
      }
      EXPECT_EQ(gotKeys.size(), c.granularity == "pod" ? addresses.size() : 1u);
      EXPECT_GT(addresses.size(), 70u);
      for (const auto& [ip, w] : wantKeys) {
        SCOPED_TRACE(ip);
        ASSERT_EQ(gotKeys.count(ip), 1u);
        const RoundKeyResult& g = *gotKeys[ip];
        EXPECT_EQ(g.LogCnt, w->LogCnt);
        for (size_t slot = 0; slot < models::IntervalCount; slot++) {
          ASSERT_EQ(g.Intervals[slot].has_value(), w->Intervals[slot].has_value()) << slot;
          if (!w->Intervals[slot]) {
            continue;
          }
          const IntervalResult& gi = *g.Intervals[slot];
          const IntervalResult& wi = *w->Intervals[slot];
          EXPECT_EQ(gi.Count, wi.Count) << slot;
          EXPECT_EQ(gi.SumUs, wi.SumUs) << slot;
          EXPECT_EQ(gi.MaxUs, wi.MaxUs) << slot;
          EXPECT_EQ(gi.ExceedCount, wi.ExceedCount) << slot;
          EXPECT_EQ(gi.Metrics, wi.Metrics) << slot;
        }
      }
    }
    parser_.reset();
  }
}

TEST_F(ParserTest, RingLogThatCannotStartLogsOnlyTheFailure) {
  std::ofstream(dir_ / "plainfile") << "x";
  conf_.DelayExport = ExportTo(dir_ / "plainfile" / "export");
  Parser& p = Make();
  ASSERT_NE(p.RingLogManager(), nullptr);
  EXPECT_FALSE(p.RingLogManager()->IsEnabled());
  EXPECT_NE(Log().find("ERROR: ring log init failed, feature disabled: create output directory"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("ring log enabled"), std::string::npos) << Log();
}

TEST_F(ParserTest, RingLogTurnedOnByReloadServesTheNextRound) {
  Parser& p = Make();
  EXPECT_EQ(p.RingLogManager(), nullptr);
  auto [current, strategy] = p.NewRoundAggregator();

  config::Config next = conf_;
  next.DelayExport = config::DelayExport{.Enabled = std::nullopt,
                                         .OutputDir = (dir_ / "export").string(),
                                         .DiskQuotaMB = 1,
                                         .SendExceedThresholdMs = 200,
                                         .RecvExceedThresholdMs = 10};
  ASSERT_TRUE(p.UpdateConfig(next, entity_).has_value());
  auto manager = p.RingLogManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->IsEnabled());

  // The round that began before the reload has no manager.
  RoundStats stats;
  p.ProcessRecord(*current, *strategy, Record(kIP1, models::SendAck, 900000000), stats);
  p.FinalizeRound(std::move(current), stats, {}, {});
  p.WaitIdle();
  EXPECT_EQ(RingRecords(dir_ / "export" / "exceed_ring.log"), 0u);

  Round({Record(kIP1, models::SendAck, 900000000)});
  EXPECT_EQ(RingRecords(dir_ / "export" / "exceed_ring.log"), 1u);

  // Later reloads go to the same manager; switching export off keeps it.
  next.DelayExport->Enabled = false;
  ASSERT_TRUE(p.UpdateConfig(next, entity_).has_value());
  EXPECT_EQ(p.RingLogManager(), manager);
  EXPECT_FALSE(manager->IsEnabled());
}

// A reload that switches the export on with a new quota migrates the ring file; the round
// loop goes on meanwhile (the records it would export are counted as dropped).
TEST_F(ParserTest, RingLogReloadThatOpensTheFileNeverHoldsTheRoundLoop) {
  conf_.DelayExport = ExportTo(dir_ / "export");
  Parser& p = Make();
  config::Config off = conf_;
  off.DelayExport->Enabled = false;
  ASSERT_TRUE(p.UpdateConfig(off, entity_).has_value());

  config::Config on = conf_;
  on.DelayExport->DiskQuotaMB = 2;
  gate_->armed = true;
  auto reload = std::async(std::launch::async, [&] { return p.UpdateConfig(on, entity_); });
  gate_->entered.get_future().wait();
  MarkLog();
  auto round = std::async(std::launch::async, [&] {
    Round({Record(kIP1, models::SendAck, 900000000), Record(kIP1, models::SendAck, 900000000),
           Record(kIP1, models::SendAck, 1000)});
  });
  const bool roundDone = round.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate_->release.set_value();
  ASSERT_TRUE(reload.get().has_value());
  round.wait();
  EXPECT_TRUE(roundDone) << "the round waited for the reload";
  EXPECT_NE(
      Log().find("INFO: ring log dropped 2 records over the threshold while its file was being opened\n"),
      std::string::npos)
      << Log();
  ASSERT_TRUE(p.RingLogManager()->IsEnabled());
  Round({Record(kIP1, models::SendAck, 900000000)});
  EXPECT_EQ(RingRecords(dir_ / "export" / "exceed_ring.log"), 1u);
  EXPECT_EQ(fs::file_size(dir_ / "export" / "exceed_ring.log"), 2u * 1048576);
}

TEST_F(ParserTest, UnsetRoundTimesGiveNoRoundMetrics) {
  Parser& p = Make();
  auto [aggregator, strategy] = p.NewRoundAggregator();
  RoundStats stats;
  p.ProcessRecord(*aggregator, *strategy, Record(kIP1, models::SendAck, 1000), stats);
  p.FinalizeRound(std::move(aggregator), stats, {}, {});
  p.WaitIdle();
  ASSERT_EQ(pushes_->data.size(), 1u);
  const auto& group = std::get<pb::MetricGroup>(std::get<api::PushList>(pushes_->data[0].value)[0].value);
  ASSERT_EQ(group.metrics_size(), 10);
  EXPECT_EQ(group.metrics(9).name(), "klat_log_count");
}

TEST_F(ParserTest, OverlappingRoundsEachFinalize) {
  Parser& p = Make();
  for (int round = 0; round < 6; round++) {
    auto [aggregator, strategy] = p.NewRoundAggregator();
    RoundStats stats;
    p.ProcessRecord(*aggregator, *strategy, Record(kIP1, models::SendAck, 1000 * (round + 1)), stats);
    p.FinalizeRound(std::move(aggregator), stats, {}, {});
  }
  p.WaitIdle();
  EXPECT_EQ(Blocks(ReadFile(ResultPath())).size(), 6u);
  EXPECT_EQ(pushes_->data.size(), 6u);
}

}  // namespace
}  // namespace lumo::parser
