/*
 * Tests the monitor against a fake cgroup reader, a fake push and a fake clock, comparing pushes,
 * published figures and exact log lines. Most tests build a monitor without its task and call
 * doSample and doReport directly, moving time by hand between calls. The timer and shutdown tests
 * run real threads on a clock that moves only when told to, and wait until a thread is asleep on
 * it before advancing. The reader's state is shared with the fixture, so readings can be changed
 * after the monitor has taken over the reader.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/test_support.h"
#include "internal/selfmonitor/linux_monitor.h"
#include "internal/testing/fake_clock.h"

namespace lumo::selfmonitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With the fake limit of 100 MiB, a reading in MiB is also its percentage of the limit: 96 * MiB
// is a ratio of 0.96.
constexpr uint64_t MiB = 1048576;

// What the fake reader returns; the test changes it between samples.
struct ReaderState {
  // Guards mem and cpu, which the monitor's task may read while the test changes them. The
  // remaining fields are read without it and have to be set before the monitor is built.
  std::mutex mu;
  MemLimit memLimit{100 * MiB, true};
  // 200 % stands for two processors, so 10 % of use is a ratio of 0.05.
  CpuLimits cpuLimits{200, true};
  std::optional<MemSample> mem = MemSample{10 * MiB, 20 * MiB};  // nullopt: the read fails
  std::optional<uint64_t> cpu = 0;                               // nullopt: the read fails
  int others = 0;
  std::string limitsUnreadable;
};

// Holds only a pointer to the shared state. Several readers can therefore serve the same figures,
// and the fixture still reaches them once the monitor owns the reader.
class FakeReader : public CgroupReader {
 public:
  explicit FakeReader(std::shared_ptr<ReaderState> s) : s_(std::move(s)) {}
  // The return type is qualified because the method of the same name hides the type inside the
  // class.
  selfmonitor::CpuLimits CpuLimits() const override { return s_->cpuLimits; }
  MemLimit MemoryLimit() const override { return s_->memLimit; }
  CgroupVersion Version() const override { return CgroupV2; }
  int OtherProcesses() const override { return s_->others; }
  std::string LimitsUnreadable() const override { return s_->limitsUnreadable; }
  Result<uint64_t> ReadCpuUsageMicro() override {
    std::lock_guard lock(s_->mu);
    if (!s_->cpu) {
      // The text ends up in the monitor's log line, which the tests compare word for word.
      return std::unexpected(Error("read /cg/cpu.stat: open /cg/cpu.stat: no such file or directory"));
    }
    return *s_->cpu;
  }
  Result<MemSample> ReadMemory() override {
    std::lock_guard lock(s_->mu);
    if (!s_->mem) {
      return std::unexpected(Error("read /cg/memory.stat: open /cg/memory.stat: no such file or directory"));
    }
    return *s_->mem;
  }

 private:
  std::shared_ptr<ReaderState> s_;
};

struct Pushed {
  std::string reason;
  // -1 differs from both real values, 0 and 1, so a push lacking the metric cannot pass for
  // either.
  double healthy = -1;
  Tags tags;
};

// Records self-monitor pushes; can fail them or hold them until released.
class FakePush : public api::Push {
 public:
  // The monitor reports through PushSelfMonitor alone; the other two pushes return an error.
  Status PushCheckResult(const std::map<std::string, std::vector<int64_t>>&,
                         const std::map<std::string, std::string>&) override {
    return std::unexpected(Error("unexpected"));
  }
  Status PushLUMOData(const api::PushData&) override { return std::unexpected(Error("unexpected")); }
  // Counts the push on entry and records it only after any hold is over. A blocked push thus shows
  // in Entered but not in Pushes, which lets a test tell "stuck" from "not begun".
  Status PushSelfMonitor(const api::PushData& data, const Tags& extraTags) override {
    std::unique_lock lock(mu_);
    const auto& group = std::get<pb::MetricGroup>(data.value);
    EXPECT_EQ(group.name(), "lumo_self_monitor");
    EXPECT_EQ(group.metrics_size(), 2);
    Pushed p;
    p.tags = extraTags;
    for (const auto& m : group.metrics()) {
      if (m.name() == "lumo_agent_self_resource_healthy") {
        p.healthy = m.num_value();
      } else if (m.name() == "lumo_agent_self_unhealthy_reason") {
        p.reason = m.str_value();
      }
    }
    entered_++;
    // The wait gives up mu_, so Release, Entered and Pushes can be called while a push is held.
    cv_.wait(lock, [&] { return !hold_; });
    pushes_.push_back(p);
    // Wakes WaitForPushes, which shares this condition variable with held pushes. A push set to
    // fail is recorded as well, before its error is returned.
    cv_.notify_all();
    if (fail_) {
      return std::unexpected(Error("push self_monitor failed: code=-1"));
    }
    return {};
  }

  std::vector<Pushed> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }
  // Affects pushes that have not yet passed the wait; those already recorded are untouched.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Has no time limit: if fewer than n pushes ever come, the test hangs here.
  void WaitForPushes(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pushes_.size() >= n; });
  }
  void Fail() { fail_ = true; }
  // Pushes begun, held ones included.
  size_t Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  size_t entered_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool fail_ = false;
  std::vector<Pushed> pushes_;
};

class MonitorTest : public ::testing::Test {
 public:
  // The repeat limit of ERROR lines follows the fake time of the schedule.
  void SetUp() override { entity_->Logger()->SetClock(clock_); }
  // clock_ is declared after entity_ and so destroyed before it; the logger goes back to the
  // system clock while clock_ still exists.
  void TearDown() override { entity_->Logger()->SetClock(SystemClock()); }

  // A monitor with its task on clock, reading the fake cgroup files.
  MonitorPtr StartWithTask(FakeClock& clock, const config::Config& conf) {
    // The factory captures its own copy of the pointer, so replacing reader_ later does not affect
    // a monitor already started.
    auto readerState = reader_;
    StartOptions opts;
    opts.clock = &clock;
    opts.newReader = [readerState]() -> Result<std::unique_ptr<CgroupReader>> {
      return std::make_unique<FakeReader>(readerState);
    };
    return Start(Context::Background(clock), conf, entity_, pusher_, opts);
  }
  // A monitor without its task: the test drives doSample / doReport itself.
  std::shared_ptr<linuxMonitor> Make(snapshotConfig conf = {}, bool withPusher = true) {
    // The monitor takes its limits from the reader during construction, so a test that changes
    // memLimit must do so before calling Make.
    return std::make_shared<linuxMonitor>(conf, withPusher ? pusher_ : nullptr, entity_->Logger(),
                                          std::make_unique<FakeReader>(reader_), clock_);
  }
  void SetMem(uint64_t anon, uint64_t total = 0) {
    std::lock_guard lock(reader_->mu);
    reader_->mem = MemSample{anon, total};
  }
  void FailMem() {
    std::lock_guard lock(reader_->mu);
    reader_->mem.reset();
  }
  // nullopt makes the following reads fail until a value is set again.
  void SetCpu(std::optional<uint64_t> micro) {
    std::lock_guard lock(reader_->mu);
    reader_->cpu = micro;
  }

  std::vector<std::string> LogLines() const { return tmp_.LogLines(); }
  // Keeps the order of the log, so a test can compare both the lines and their sequence.
  std::vector<std::string> LogLinesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : LogLines()) {
      if (l.find(part) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  // Comes first because dir_ and entity_ are initialised from it.
  config::LoggedTempDir tmp_{"lumo_selfmonitor_test"};
  const fs::path& dir_ = tmp_.Dir();
  config::GlobalEntityPtr entity_ = tmp_.Entity();
  std::shared_ptr<ReaderState> reader_ = std::make_shared<ReaderState>();
  std::shared_ptr<FakePush> pusher_ = std::make_shared<FakePush>();
  FakeClock clock_;
};

// Ratio 0.96 is above the default critical ratio of 0.95. The push happens inside doSample on the
// test's own thread, so its result can be checked right after the call.
TEST_F(MonitorTest, UrgentReportIsDebounced) {
  auto m = Make();
  SetMem(96 * MiB, 97 * MiB);
  m->doSample();
  auto pushes = pusher_->Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].tags, (Tags{{"urgent", "true"}}));
  EXPECT_EQ(pushes[0].reason, "mem_critical");
  EXPECT_EQ(pushes[0].healthy, 0);

  // 5 s after the first urgent report the debounce still holds.
  clock_.Advance(5s);
  m->doSample();
  EXPECT_EQ(pusher_->Pushes().size(), 1u) << "a second critical sample within 10 s pushes nothing";

  // Now 11 s have passed since the last urgent report, beyond the 10 s limit. The suppressed
  // sample in between did not restart the wait.
  clock_.Advance(6s);
  m->doSample();
  ASSERT_EQ(pusher_->Pushes().size(), 2u);
  EXPECT_EQ(pusher_->Pushes()[1].tags, (Tags{{"urgent", "true"}}));

  // Warn level and an unknown limit never report urgently.
  clock_.Advance(20s);
  // 0.90 lies between warn and critical. The 20 s before it rule out the debounce as the reason
  // for the silence.
  SetMem(90 * MiB);
  m->doSample();
  EXPECT_EQ(pusher_->Pushes().size(), 2u);
  // Set before the second monitor is built; without a limit no ratio is formed, so even 1000 MiB
  // is not critical.
  reader_->memLimit = {0, false};
  auto unlimited = Make();
  SetMem(1000 * MiB);
  unlimited->doSample();
  EXPECT_EQ(pusher_->Pushes().size(), 2u);
}

// Each case sets the readings, takes two samples and makes one ordinary report. None of them
// reaches the critical ratio, since an urgent report would add a push and break the expected count
// of 1.
TEST_F(MonitorTest, HealthOfAPeriod) {
  struct Case {
    const char* name;
    std::function<void(MonitorTest&)> samples;
    std::string reason;
    double healthy;
  } cases[] = {
      {"normal", [](MonitorTest& t) { t.SetMem(10 * MiB); }, "none", 1},
      {"warn", [](MonitorTest& t) { t.SetMem(85 * MiB); }, "mem_warn", 0},
      {"no memory read", [](MonitorTest& t) { t.FailMem(); }, "mem_error,mem_read_error", 0},
      {"no reads at all",
       [](MonitorTest& t) {
         t.FailMem();
         t.SetCpu(std::nullopt);
       },
       "mem_error,mem_read_error,cpu_read_error", 0},
      {"CPU errors only", [](MonitorTest& t) { t.SetCpu(std::nullopt); }, "cpu_read_error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New state and a new push recorder for each case, so neither failed reads nor earlier pushes
    // carry over.
    reader_ = std::make_shared<ReaderState>();
    pusher_ = std::make_shared<FakePush>();
    auto m = Make();
    c.samples(*this);
    // The first sample only sets the CPU baseline; the second, 10 s later, gives the period a CPU
    // value of 0 %, as the counter has not moved.
    m->doSample();
    clock_.Advance(10s);
    m->doSample();
    m->doReport({});
    auto pushes = pusher_->Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].reason, c.reason);
    EXPECT_EQ(pushes[0].healthy, c.healthy);
    // A report made without extra tags must reach the pusher with none.
    EXPECT_TRUE(pushes[0].tags.empty());
  }
}

TEST_F(MonitorTest, ConsecutiveReadErrorAlerts) {
  auto m = Make();
  FailMem();
  // Samples 10 s apart: no line falls under the logger's repeat limit.
  for (int i = 0; i < 25; i++) {
    clock_.Advance(10s);
    m->doSample();
  }
  std::vector<std::string> want = {
      "ERROR: self_monitor: cgroup mem read failed 5 consecutive times!",
      "ERROR: self_monitor: cgroup mem read failed 15 consecutive times!",
      "ERROR: self_monitor: cgroup mem read failed 25 consecutive times!",
  };
  EXPECT_EQ(LogLinesWith("consecutive times"), want);
  // The alerts come on top of a line for each single failure.
  EXPECT_EQ(LogLinesWith("read memory failed").size(), 25u);
  EXPECT_EQ(
      LogLinesWith("read memory failed")[0],
      "ERROR: self_monitor: read memory failed: read /cg/memory.stat: open /cg/memory.stat: no such file or "
      "directory");

  // A success starts the count afresh; CPU has its own count.
  SetMem(MiB);
  // One good memory read zeroes both the count and the last alert. Without the latter, the later
  // repeats would be measured from 25.
  clock_.Advance(10s);
  m->doSample();
  FailMem();
  SetCpu(std::nullopt);
  // Both counters reach 5 in the same sample. The memory line comes first because doSample reads
  // memory before CPU.
  for (int i = 0; i < 5; i++) {
    clock_.Advance(10s);
    m->doSample();
  }
  want.push_back("ERROR: self_monitor: cgroup mem read failed 5 consecutive times!");
  want.push_back("ERROR: self_monitor: cgroup cpu read failed 5 consecutive times!");
  EXPECT_EQ(LogLinesWith("consecutive times"), want);
}

// Follows the baseline through a counter that drops. Rejected readings must not become the new
// baseline; percentages resume only when the counter passes the old value of 2000000.
TEST_F(MonitorTest, CpuCounterGoingBackwards) {
  auto m = Make();
  SetCpu(1000000);
  m->doSample();  // baseline only
  EXPECT_EQ(m->accumulator().countCpu, 0);
  clock_.Advance(10s);
  SetCpu(2000000);  // 1 s of CPU in 10 s: 10 %
  m->doSample();
  clock_.Advance(10s);
  SetCpu(500000);  // counter reset
  m->doSample();
  clock_.Advance(10s);
  SetCpu(1500000);  // still below the old baseline
  m->doSample();
  clock_.Advance(10s);
  SetCpu(3500000);  // 1.5 s of CPU since the baseline 30 s ago: 5 %
  m->doSample();

  PeriodAccumulator acc = m->accumulator();
  // Five samples give two percentages: the first was the baseline and two were rejected. The sum
  // is 10 + 5 = 15.
  EXPECT_EQ(acc.countCpu, 2);
  EXPECT_DOUBLE_EQ(acc.sumCpu, 15);
  EXPECT_DOUBLE_EQ(acc.historyMaxCpu, 10);
  // One line for the reading of 500000 and one for 1500000.
  EXPECT_EQ(LogLinesWith("cpu sample invalid"),
            std::vector<std::string>(
                2, "DEBUG: self_monitor: cpu sample invalid (elapsed=0 or wraparound), skipping"));

  // No time passed: no sample either.
  m->doSample();
  // The clock has not moved since the last sample, so the elapsed time is 0 and the delta is
  // refused.
  EXPECT_EQ(m->accumulator().countCpu, 2);
}

// One period with samples and one without, both logged in full and neither pushed. Also checks
// that the figures a caller holds stay as they were when a newer report is published.
TEST_F(MonitorTest, DebugSnapshotWithoutPusher) {
  snapshotConfig conf;
  conf.debug = true;
  auto m = Make(conf, /*withPusher=*/false);
  // 524288 of 104857600 bytes is the ratio 0.005000 in the expected line; the second value shows
  // up only as the cgroup average.
  SetMem(MiB / 2, 800000);
  SetCpu(1000000);
  m->doSample();
  clock_.Advance(10s);
  SetCpu(2000000);
  m->doSample();
  // The CPU fails after one valid percentage, so the average of 10 remains while the report turns
  // unhealthy for cpu_read_error.
  SetCpu(std::nullopt);
  clock_.Advance(10s);
  m->doSample();
  EXPECT_EQ(m->LastReport(), nullptr);
  m->doReport({});
  // Every report is published for the exporter, pushed or not.
  auto report = m->LastReport();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->Period.AvgRssBytes, MiB / 2);
  EXPECT_EQ(report->Period.AvgCpuPct, 10);
  EXPECT_EQ(report->Period.MemLevel, LevelNormal);
  EXPECT_TRUE(report->Health.Healthy == false && report->Health.Reason() == "cpu_read_error");
  EXPECT_EQ(report->CpuReadErrors, 1);
  EXPECT_EQ(report->MemLimitBytes, reader_->memLimit.Bytes);
  EXPECT_EQ(report->CpuQuotaPct, reader_->cpuLimits.QuotaPct);
  EXPECT_EQ(report->At, clock_.Now());
  m->doReport({});  // an empty period
  // No samples since the last report, so the level is an error rather than unknown, although a
  // limit exists.
  EXPECT_EQ(m->LastReport()->Period.MemLevel, LevelError);
  // Storing a new report replaces the published object; the one already held is a separate object
  // and is const.
  EXPECT_EQ(report->Period.MemLevel, LevelNormal) << "a published report never changes";
  auto lines = LogLinesWith("self_monitor snapshot");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "DEBUG: self_monitor snapshot: lumo_agent_self_avg_rss_bytes=524288 "
            "lumo_agent_self_period_max_rss_bytes=524288 lumo_agent_self_max_rss_bytes=524288 "
            "lumo_agent_self_avg_cgroup_usage_bytes=800000 lumo_agent_self_mem_usage_ratio=0.005000 "
            "lumo_agent_self_avg_cpu_pct=10.000000 lumo_agent_self_period_max_cpu_pct=10.000000 "
            "lumo_agent_self_max_cpu_pct=10.000000 lumo_agent_self_cpu_usage_ratio=0.050000 "
            "lumo_agent_self_mem_level=normal lumo_agent_self_cpu_level=normal "
            "lumo_agent_self_mem_consecutive_read_errors=0 lumo_agent_self_cpu_consecutive_read_errors=1");
  // The averages and period maxima drop to -1 while the history maxima stay. The CPU error count
  // is still 1, as no read has succeeded since.
  EXPECT_EQ(lines[1],
            "DEBUG: self_monitor snapshot: lumo_agent_self_avg_rss_bytes=-1 "
            "lumo_agent_self_period_max_rss_bytes=-1 lumo_agent_self_max_rss_bytes=524288 "
            "lumo_agent_self_avg_cgroup_usage_bytes=-1 lumo_agent_self_mem_usage_ratio=-1.000000 "
            "lumo_agent_self_avg_cpu_pct=-1.000000 lumo_agent_self_period_max_cpu_pct=-1.000000 "
            "lumo_agent_self_max_cpu_pct=10.000000 lumo_agent_self_cpu_usage_ratio=-1.000000 "
            "lumo_agent_self_mem_level=error lumo_agent_self_cpu_level=error "
            "lumo_agent_self_mem_consecutive_read_errors=0 lumo_agent_self_cpu_consecutive_read_errors=1");
  EXPECT_TRUE(pusher_->Pushes().empty());

  // The summary still shows the peaks after two period resets: 524288 bytes is 0.50MB.
  m->PrintSummary();
  EXPECT_EQ(LogLines().back(),
            "INFO: self_monitor summary: MaxRSS=0.50MB MaxCPU=10.00% mem_consecutive_read_errors=0 "
            "cpu_consecutive_read_errors=1");
}

// The pushed period is gone even though the push failed: countRss is 0 and its figures are not
// sent again, while the history maximum survives.
TEST_F(MonitorTest, PushFailureIsLoggedAndThePeriodEnds) {
  pusher_->Fail();
  auto m = Make();
  m->doSample();
  m->doReport({});
  EXPECT_EQ(LogLinesWith("push failed"),
            std::vector<std::string>{"INFO: self_monitor: push failed: push self_monitor failed: code=-1"});
  EXPECT_EQ(m->accumulator().countRss, 0);
  EXPECT_EQ(m->accumulator().historyMaxRss, 10 * MiB);
}

TEST_F(MonitorTest, SnapshotLevels) {
  // Limits of 1000 bytes and 50 % keep the sums easy: memory averages (900 + 1000) / 2 = 950, a
  // ratio of 0.95, and CPU averages 25, a ratio of 0.5.
  PeriodAccumulator acc({1000, true}, {50, true});
  acc.AddMemSample({900, 950});
  acc.AddMemSample({1000, 1000});
  acc.AddCpuSample(10);
  acc.AddCpuSample(40);
  PeriodSnapshot s = acc.Snapshot({0.8, 0.95});
  EXPECT_DOUBLE_EQ(s.MemRatio, 0.95);
  EXPECT_EQ(s.MemLevel, LevelCritical) << "at the critical ratio";
  // The cgroup average comes from the second value of each sample: (950 + 1000) / 2.
  EXPECT_DOUBLE_EQ(s.AvgCgroupUsageBytes, 975);
  EXPECT_DOUBLE_EQ(s.CpuRatio, 0.5);
  EXPECT_EQ(s.CpuLevel, LevelNormal);
  EXPECT_DOUBLE_EQ(s.PeriodMaxCpuPct, 40);

  // The same kind of samples without limits: they count, so the levels are unknown and not an
  // error.
  PeriodAccumulator noLimits({0, false}, {0, false});
  noLimits.AddMemSample({900, 950});
  noLimits.AddCpuSample(10);
  s = noLimits.Snapshot({0.8, 0.95});
  EXPECT_EQ(s.MemRatio, 0);
  EXPECT_EQ(s.MemLevel, LevelUnknown);
  EXPECT_EQ(s.CpuRatio, 0);
  EXPECT_EQ(s.CpuLevel, LevelUnknown);
  EXPECT_TRUE(EvaluateResourceHealth(s, 0, 0).Healthy) << "unknown levels are no reason";
}

// Compares whole settings structs, so a case also fails when a field it did not mean to touch has
// changed. An expected {} stands for all defaults.
TEST(NewSnapshotConfig, FromConfiguration) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    snapshotConfig want;
  } cases[] = {
      {"empty", [](config::Config&) {}, {}},
      {"collection interval 5",
       [](config::Config& c) { c.Collector.emplace().IntervalMin = 5; },
       {true, false, 10, 300, 0.8, 0.95}},
      {"interval 0 keeps 60 s", [](config::Config& c) { c.Collector.emplace().IntervalMin = 0; }, {}},
      {"self_monitor values",
       [](config::Config& c) {
         // The values are enable, sample interval, warn and critical; the report interval is not
         // among them and stays at 60 s.
         c.SelfMonitor = config::SelfMonitor{false, 30, 0.5, 0.7};
         c.Global.emplace().Debug = true;
       },
       {false, true, 30, 60, 0.5, 0.7}},
      {"zeros keep the defaults",
       [](config::Config& c) {
         // An unset enable flag still gives a monitor that is on.
         c.SelfMonitor = config::SelfMonitor{std::nullopt, 0, 0, 0};
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config conf;
    c.edit(conf);
    EXPECT_EQ(newSnapshotConfig(conf), c.want);
  }
}

// No task is started, so Stop inside Shutdown returns at once and only the final report and its 2
// s limit are tested.
TEST_F(MonitorTest, ShutdownWaitsAtMostTwoSeconds) {
  FakeClock manual(SysTime(std::chrono::seconds(1700000000)), /*autoAdvance=*/false);
  auto m = std::make_shared<linuxMonitor>(snapshotConfig{}, pusher_, entity_->Logger(),
                                          std::make_unique<FakeReader>(reader_), manual);
  // A push that returns: no wait for the clock at all.
  m->Shutdown();
  // Shutdown returned although the clock stood still, so it was the finished report that ended the
  // wait.
  ASSERT_EQ(pusher_->Pushes().size(), 1u);
  EXPECT_EQ(pusher_->Pushes()[0].tags, (Tags{{"shutdown", "true"}}));

  // A push that hangs: Shutdown returns when 2 s have passed.
  pusher_->Hold();
  // Runs on its own thread because the test thread has to move the clock that Shutdown is waiting
  // on.
  std::thread shutdown([&] { m->Shutdown(); });
  // A bounded spin: if Shutdown never sleeps, the check below fails instead of the test hanging.
  for (int i = 0; i < 5000000 && manual.Waiters() != 1; i++) {
    std::this_thread::yield();
  }
  ASSERT_EQ(manual.Waiters(), 1);
  EXPECT_EQ(manual.Sleeps().back(), 2s);
  manual.Advance(2s);
  shutdown.join();
  EXPECT_EQ(LogLinesWith("shutdown push"),
            std::vector<std::string>{"INFO: self_monitor: shutdown push timed out after 2s"});
  // The report goes on after Shutdown returned.
  pusher_->Release();
  pusher_->WaitForPushes(2);
  EXPECT_EQ(pusher_->Pushes()[1].tags, (Tags{{"shutdown", "true"}}));
  // The report thread holds the monitor until it ends.
  while (m.use_count() > 1) {
    std::this_thread::yield();
  }
}

// Waits (without a timer) until the monitor's task blocks in its n-th sleep.
void waitForSleep(FakeClock& clock, size_t n) {
  // Both conditions are needed: the sleep count shows that the task has come round again, the
  // waiter count that it is asleep now. All work of the previous tick is then finished.
  for (int i = 0; i < 5000000 && (clock.Sleeps().size() < n || clock.Waiters() != 1); i++) {
    std::this_thread::yield();
  }
  // Exactly n, so an extra wake-up also fails. ASSERT macros return only from this helper; the
  // calling test carries on.
  ASSERT_EQ(clock.Sleeps().size(), n);
  ASSERT_EQ(clock.Waiters(), 1);
}

// Walks the task through 240 s of fake time, one wake-up at a time, and checks what each tick
// does.
TEST_F(MonitorTest, TimersAndPendingSettings) {
  FakeClock manual(SysTime(std::chrono::seconds(1700000000)), /*autoAdvance=*/false);
  config::Config conf;
  // One minute equals the default report period of 60 s; being explicit, it can be changed to 2
  // later on.
  conf.Collector.emplace().IntervalMin = 1;
  MonitorPtr m = StartWithTask(manual, conf);
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "INFO: self_monitor: started; cgroup=v2 memLimit={Bytes:104857600 HasLimit:true} "
                            "cpuLimit={QuotaPct:200 HasLimit:true} sample=10s report=60s"});

  // Elapsed time and the pushes seen after each wake-up.
  size_t sleeps = 1;
  waitForSleep(manual, sleeps);
  auto step = [&] {
    // Advances by the length the task asked for, which lands exactly on its next due time, and
    // then waits until it sleeps again.
    manual.Advance(manual.Sleeps().back());
    waitForSleep(manual, ++sleeps);
  };
  for (int i = 0; i < 5; i++) {
    step();  // samples at 10 .. 50 s
  }
  EXPECT_TRUE(pusher_->Pushes().empty());
  // The sixth step reaches both due times in one wake-up.
  step();  // 60 s: sample, then report
  ASSERT_EQ(pusher_->Pushes().size(), 1u);
  EXPECT_EQ(pusher_->Pushes()[0].reason, "none");
  EXPECT_TRUE(pusher_->Pushes()[0].tags.empty());
  EXPECT_EQ(manual.Sleeps().back(), 10s);

  // New settings wait for the next tick: the sample at 70 s applies them.
  conf.Collector->IntervalMin = 2;
  // Sample every 5 s, warn at 0.5, critical at 0.9.
  conf.SelfMonitor = config::SelfMonitor{true, 5, 0.5, 0.9};
  m->UpdateConfig(conf);
  // Nothing is logged yet, because the task is asleep and it is the task that applies the
  // settings.
  EXPECT_TRUE(LogLinesWith("config reloaded").empty());
  step();  // 70 s
  EXPECT_EQ(LogLinesWith("config reloaded"),
            std::vector<std::string>{
                "INFO: self_monitor: config reloaded sample=5s report=120s warn=0.50 critical=0.90"});
  EXPECT_EQ(manual.Sleeps().back(), 5s) << "the sample timer restarts with the new period";
  while (pusher_->Pushes().size() < 2) {
    step();  // samples every 5 s until the report timer, still on its old 60 s period, fires at 120 s
  }
  // Sleep 8 begins at 70 s; ten steps of 5 s lead to 120 s and sleep 18.
  EXPECT_EQ(sleeps, 18u);
  // From 120 s the report period is 120 s: the next report comes at 240 s, not 180 s.
  while (pusher_->Pushes().size() < 3) {
    step();
  }
  // 120 s at 5 s a step are 24 more sleeps; a report at 180 s would have ended the loop after 12.
  EXPECT_EQ(sleeps, 18u + 24u);

  // The clock is not advanced again: the stop request wakes the sleeping task, and the final push
  // returns at once.
  m->Shutdown();
  m->Stop();
  m->PrintSummary();
  EXPECT_EQ(pusher_->Pushes().back().tags, (Tags{{"shutdown", "true"}}));
  // The CPU counter stayed at 0 throughout, so each percentage was 0.
  EXPECT_EQ(LogLines().back(),
            "INFO: self_monitor summary: MaxRSS=10.00MB MaxCPU=0.00% mem_consecutive_read_errors=0 "
            "cpu_consecutive_read_errors=0");
}

// Two pushes hang at once: the periodic one on the monitor's task and the final one on Shutdown's
// thread. The main thread's whole sequence must still finish.
TEST_F(MonitorTest, ShutdownDoesNotWaitForAReportStuckInAPush) {
  FakeClock manual(SysTime(std::chrono::seconds(1700000000)), /*autoAdvance=*/false);
  config::Config conf;
  conf.Collector.emplace().IntervalMin = 1;
  MonitorPtr m = StartWithTask(manual, conf);
  // The periodic report at 60 s blocks in its push, as on a host agent that stopped answering.
  pusher_->Hold();
  // Six sleeps of 10 s each lead to the report at 60 s. The last advance is not followed by a wait
  // for sleep, since the task gets stuck in its push and does not sleep again.
  for (size_t sleeps = 1; sleeps <= 6; sleeps++) {
    waitForSleep(manual, sleeps);
    manual.Advance(manual.Sleeps().back());
  }
  // Watches Entered because a held push is not yet in the recorded list.
  for (int i = 0; i < 5000000 && pusher_->Entered() == 0; i++) {
    std::this_thread::yield();
  }
  ASSERT_EQ(pusher_->Entered(), 1u);

  std::thread shutdown([&] {
    m->Shutdown();
    // The second Stop does not wait again; the first has used up the one wait for the task.
    m->Stop();
    m->PrintSummary();
  });
  // Shutdown's final report blocks too: its 2 s wait is the only one on the clock.
  for (int i = 0; i < 50000000 && manual.Waiters() != 1; i++) {
    // Before this waiter appears, Stop waits up to 1 s of real time for the stuck task, which is
    // not measured on the fake clock.
    std::this_thread::yield();
  }
  ASSERT_EQ(manual.Waiters(), 1);
  EXPECT_EQ(manual.Sleeps().back(), 2s);
  manual.Advance(2s);
  shutdown.join();
  // The summary was written with both pushes still held, which works only because doReport
  // releases mu_ before it pushes.
  EXPECT_EQ(LogLinesWith("self_monitor summary").size(), 1u);
  pusher_->Release();
  // Both the periodic and the final report are recorded once released.
  pusher_->WaitForPushes(2);
  m.reset();  // joins the task once its push has returned
}

// Checks which kind of monitor Start returns and the exact lines it logs. The last two fields of a
// case have defaults, so only the cases about shared or unreadable cgroups set them.
TEST_F(MonitorTest, StartFallsBackToNoop) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    bool readerFails;
    bool withPusher;
    std::vector<std::string> log;
    bool noop;
    int others = 0;
    std::string limitsUnreadable;
  } cases[] = {
      {"disabled",
       [](config::Config& c) {
         // Zeros leave the other settings at their defaults; only the false matters.
         c.SelfMonitor = config::SelfMonitor{false, 0, 0, 0};
       },
       false,
       true,
       {"INFO: self_monitor: disabled by config (self_monitor.enable=false)"},
       true},
      {"cgroup unreadable",
       [](config::Config&) {},
       true,
       true,
       {"ERROR: self_monitor: cgroup init failed, monitor will NOT start: cannot detect cgroup version under "
        "/nowhere"},
       true},
      {"no pusher",
       [](config::Config&) {},
       false,
       false,
       {"INFO: self_monitor: no pusher configured (pusher.push=false or init failed), remote push disabled",
        "INFO: self_monitor: started; cgroup=v2 memLimit={Bytes:104857600 HasLimit:true} "
        "cpuLimit={QuotaPct:200 HasLimit:true} sample=10s report=60s"},
       false},
      {"cgroup shared with other processes",
       [](config::Config&) {},
       false,
       true,
       {"INFO: self_monitor: started; cgroup=v2 memLimit={Bytes:104857600 HasLimit:true} "
        "cpuLimit={QuotaPct:200 HasLimit:true} sample=10s report=60s measuring=process (the cgroup holds 3 "
        "other processes)"},
       false,
       3},
      {"cgroup limits unreadable (a container)",
       [](config::Config&) {},
       false,
       true,
       {"INFO: self_monitor: started; cgroup=v2 memLimit={Bytes:104857600 HasLimit:true} "
        "cpuLimit={QuotaPct:200 HasLimit:true} sample=10s report=60s measuring=process (cgroup limits "
        "unreadable: read /sys/fs/cgroup/memory.max: open /sys/fs/cgroup/memory.max: no such file or "
        "directory)"},
       false,
       0,
       "read /sys/fs/cgroup/memory.max: open /sys/fs/cgroup/memory.max: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log, so the comparison at the end sees the lines of this case alone.
    std::ofstream(dir_ / "agent.log", std::ios::trunc);
    config::Config conf;
    c.edit(conf);
    auto readerState = reader_;
    // Both fields are set in every case because the reader state is shared across the loop.
    readerState->others = c.others;
    readerState->limitsUnreadable = c.limitsUnreadable;
    StartOptions opts;
    opts.clock = &clock_;
    // Capturing c by reference is enough, as Start calls the factory before it returns.
    opts.newReader = [&c, readerState]() -> Result<std::unique_ptr<CgroupReader>> {
      if (c.readerFails) {
        return std::unexpected(Error("cannot detect cgroup version under /nowhere"));
      }
      return std::make_unique<FakeReader>(readerState);
    };
    // The started monitor's task runs on the auto-advancing clock: stop it before its first tick
    // matters by giving it a context that has already ended.
    auto ctx = Context::WithCancel(Context::Background(clock_));
    // With the context ended, the task leaves its loop at the first check, before any sample or
    // report.
    ctx->Cancel();
    MonitorPtr m = Start(ctx, conf, entity_, c.withPusher ? pusher_ : nullptr, opts);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dynamic_cast<noopMonitor*>(m.get()) != nullptr, c.noop);
    if (c.noop) {
      // These calls must add nothing to the log, which is compared only after them.
      m->Shutdown();
      m->Stop();
      m->PrintSummary();
    } else {
      // Only Stop here: PrintSummary would add a line to the log and spoil the comparison.
      m->Stop();
    }
    EXPECT_EQ(LogLines(), c.log);
  }
}

}  // namespace
}  // namespace lumo::selfmonitor
