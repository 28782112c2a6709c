/*
 * Drives the collector through real status files in a temporary directory and checks the pushed
 * groups, the published snapshots and the exact log lines. The fixture's Make builds a collector
 * from a copy of conf_ and gives it a factory whose FakePush records into the shared PushLog. All
 * tests but one call tickOnce or the getters directly on the test thread. The last one runs Run on
 * its own thread and moves a FakeClock by hand, waiting for the thread to block before each step.
 */
#include "internal/kernelstatus/collector.h"
#include "config/test_support.h"
#include "internal/testing/fake_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace lumo::kernelstatus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the collector pushes.
struct PushLog {
  std::mutex mu;
  std::vector<std::string> methods;
  std::vector<pb::MetricGroup> groups;
  // When set, the push is still recorded in groups and then answered with this error.
  std::optional<Error> failWith;
};

// Stands in for a real pusher and accepts metric groups only. The other two calls answer with an
// error, so a collector that used them would leave its group unrecorded. The log is shared because
// the collector makes a new pusher for each tick, while the records must last through the whole
// test.
class FakePush : public api::Push {
 public:
  explicit FakePush(std::shared_ptr<PushLog> log) : log_(std::move(log)) {}
  Status PushCheckResult(const std::map<std::string, std::vector<int64_t>>&,
                         const std::map<std::string, std::string>&) override {
    return std::unexpected(Error("unexpected PushCheckResult"));
  }
  Status PushLUMOData(const api::PushData& data) override {
    // In the Run test the push comes from another thread than the one that made the log.
    std::lock_guard lock(log_->mu);
    const auto* group = std::get_if<pb::MetricGroup>(&data.value);
    if (group == nullptr) {
      return std::unexpected(Error("not a group"));
    }
    // Recorded before failWith is looked at, so a test can tell a push that failed from one that
    // was never tried.
    log_->groups.push_back(*group);
    if (log_->failWith) {
      return std::unexpected(*log_->failWith);
    }
    return {};
  }
  Status PushSelfMonitor(const api::PushData&, const std::map<std::string, std::string>&) override {
    return std::unexpected(Error("unexpected PushSelfMonitor"));
  }

 private:
  std::shared_ptr<PushLog> log_;
};

// Builds a time point from local calendar fields. struct tm counts years from 1900 and months from
// 0, so 2024 and March become 124 and 2; tm_isdst = -1 lets mktime work out whether daylight
// saving time applies.
SysTime localTime(int year, int mon, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Starts each test with a one minute interval, pushing on through "kelp", and a kernel section
// left at its defaults. Its members are public because the case tables change them through a
// CollectorTest reference from plain lambdas.
class CollectorTest : public ::testing::Test {
 public:
  void SetUp() override {
    conf_.Collector.emplace().IntervalMin = 1;
    conf_.Pusher = config::Pusher{true, "kelp"};
    conf_.Kernel.emplace();
  }

  std::string StatusPath() const { return (dir_ / "status").string(); }
  void WriteStatus(const std::string& content) { std::ofstream(StatusPath(), std::ios::trunc) << content; }
  void RemoveStatus() { fs::remove(StatusPath()); }

  std::shared_ptr<Collector> Make(Clock& clock = SystemClock()) {
    // The collector gets its own copy of conf_, so a later edit of conf_ reaches it only through
    // Reload.
    auto c = NewCollector(std::make_shared<const config::Config>(conf_), entity_, StatusPath(), clock);
    // Captures the fixture and not the log, so pushes_ is looked up at each call; the collector
    // must not tick after the fixture is gone.
    c->pusherFactory = [this](const std::string& method) -> Result<api::PushPtr> {
      std::lock_guard lock(pushes_->mu);
      // Noted before the name is checked, so refused methods show up in methods as well.
      pushes_->methods.push_back(method);
      if (method != "kelp") {
        return std::unexpected(Errorf("invalid pusher: {}", method));
      }
      return std::make_unique<FakePush>(pushes_);
    };
    return c;
  }
  void Reload(Collector& c) { c.UpdateConfig(std::make_shared<const config::Config>(conf_), entity_); }

  std::vector<std::string> LogLines() const { return tmp_.LogLines(); }
  void ClearLog() { std::ofstream(dir_ / "agent.log", std::ios::trunc); }

  config::LoggedTempDir tmp_{"lumo_kernelstatus_test"};
  // Refers into tmp_, which must therefore stay declared before it.
  const fs::path& dir_ = tmp_.Dir();
  config::GlobalEntityPtr entity_ = tmp_.Entity();
  config::Config conf_;
  std::shared_ptr<PushLog> pushes_ = std::make_shared<PushLog>();
};

TEST_F(CollectorTest, PushesKnownCountersInKeyListOrder) {
  conf_.Kernel->EnableAllMetrics = true;
  // The known keys stand here in another order than in the key list, mixed with a comment and an
  // unknown key, so the result shows both the filtering and the reordering.
  WriteStatus("ss_retrans: 7\n# counters\nretrans: 3\nbogus: 1\ndropped: 18446744073709551615\ntoobig: 2\n");
  auto c = Make();
  c->tickOnce();

  ASSERT_EQ(pushes_->groups.size(), 1u);
  EXPECT_EQ(pushes_->methods, std::vector<std::string>{"kelp"});
  const pb::MetricGroup& g = pushes_->groups[0];
  EXPECT_EQ(g.name(), "lumo_kernel_status");
  std::vector<std::pair<std::string, double>> got;
  for (const auto& m : g.metrics()) {
    EXPECT_FALSE(m.has_str_value());
    EXPECT_EQ(m.ts_ns(), 0u);
    EXPECT_TRUE(m.tags().empty());
    got.emplace_back(m.name(), m.num_value());
  }
  // The largest 64-bit value, 2^64 - 1, has no exact double and rounds up to 2^64, hence the last
  // digit 6 instead of 5.
  std::vector<std::pair<std::string, double>> want = {
      {"dropped", 18446744073709551616.0}, {"toobig", 2}, {"retrans", 3}, {"ss_retrans", 7}};
  EXPECT_EQ(got, want);
}

TEST_F(CollectorTest, DefaultKeysOnlyWhenAllMetricsOff) {
  std::string content;
  // The file offers every known key, so the number of metrics pushed depends on the switch alone.
  for (auto key : AllKnownKeys) {
    content += fmt::format("{}: 1\n", key);
  }
  WriteStatus(content);
  auto c = Make();
  c->tickOnce();
  ASSERT_EQ(pushes_->groups.size(), 1u);
  ASSERT_EQ(pushes_->groups[0].metrics_size(), 2);
  EXPECT_EQ(pushes_->groups[0].metrics(0).name(), "dropped");
  EXPECT_EQ(pushes_->groups[0].metrics(1).name(), "toobig");

  // The switch follows a reload at the next tick.
  conf_.Kernel->EnableAllMetrics = true;
  Reload(*c);
  c->tickOnce();
  ASSERT_EQ(pushes_->groups.size(), 2u);
  // The same file now yields all 65 keys, where the first tick took 2.
  EXPECT_EQ(pushes_->groups[1].metrics_size(), 65);
}

TEST_F(CollectorTest, ReadFailureRhythm) {
  auto c = Make();
  // Three failures, one success and one more failure: enough to see a run start, go on, end and
  // start again.
  RemoveStatus();
  c->tickOnce();
  c->tickOnce();
  c->tickOnce();
  WriteStatus("dropped: 1\n");
  c->tickOnce();
  RemoveStatus();
  c->tickOnce();

  std::string path = StatusPath();
  std::vector<std::string> want = {
      "INFO: kernelstatus: open " + path + " failed: open " + path +
          ": no such file or directory (will retry on next tick)",
      "DEBUG: kernelstatus: open " + path + " failed (consecutive=2): open " + path +
          ": no such file or directory",
      "DEBUG: kernelstatus: open " + path + " failed (consecutive=3): open " + path +
          ": no such file or directory",
      "INFO: kernelstatus: file readable again after 3 consecutive failures",
      // A failure right after a success is reported at INFO again.
      "INFO: kernelstatus: open " + path + " failed: open " + path +
          ": no such file or directory (will retry on next tick)",
  };
  // The whole log is compared, so this also shows that a tick which reads and pushes well adds no
  // line of its own.
  EXPECT_EQ(LogLines(), want);
  // Only the fourth tick had a file to read.
  EXPECT_EQ(pushes_->groups.size(), 1u);
}

// The eBPF source's counters replace the status file: its keys, in its order, whatever
// enable_all_metrics says; a failed read counts like a failed open.
// The record source's counters replace the file whatever enable_all_metrics says: every counter
// of a reading is pushed in the source's order, including names no list knows, and published
// as the source's, the read before it kept as Previous.
TEST_F(CollectorTest, StatusSourceReplacesTheFile) {
  // The file holds another value for dropped, so a collector that still read it would push 99
  // instead of 2.
  WriteStatus("dropped: 99\ntoobig: 1\n");
  auto c = Make();
  Result<models::SourceCounters> counters = models::SourceCounters{
      {"ebpf_recv_tcp", 5}, {"dropped", 2}, {"ebpf_skip_new_reason", 18446744073709551615u}};
  // The lambda refers to counters, so assigning to that variable changes what the next tick reads.
  c->UseStatusSource([&] { return counters; });
  c->tickOnce();
  ASSERT_EQ(pushes_->groups.size(), 1u);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& m : pushes_->groups[0].metrics()) {
    got.emplace_back(m.name(), m.num_value());
  }
  // The order is the source's own, with dropped in the middle. Both the pushed value and the
  // literal round to 2^64 as doubles.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, double>>{
                {"ebpf_recv_tcp", 5}, {"dropped", 2}, {"ebpf_skip_new_reason", 18446744073709551615.0}}));
  auto first = c->LastStatus();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->FromRecordSource);
  // The snapshot keeps the integers, so the largest value is exact here although the pushed double
  // was rounded.
  EXPECT_EQ(first->Values,
            (kernelstatus::StatusValues{
                {"dropped", 2}, {"ebpf_recv_tcp", 5}, {"ebpf_skip_new_reason", 18446744073709551615u}}));

  counters = models::SourceCounters{{"ebpf_recv_tcp", 9}, {"dropped", 2}};
  c->tickOnce();
  ASSERT_EQ(pushes_->groups.size(), 2u);
  EXPECT_EQ(c->LastStatus()->Values, (kernelstatus::StatusValues{{"dropped", 2}, {"ebpf_recv_tcp", 9}}));
  // ebpf_skip_new_reason is missing from the second reading but still stands in Previous, which is
  // the first reading unchanged.
  EXPECT_EQ(c->LastStatus()->Previous, first->Values);

  // The reader itself now fails. The tick before it succeeded, so this is the first failure of a
  // run and is logged at INFO.
  counters = std::unexpected(Error("counters unavailable"));
  c->tickOnce();
  EXPECT_EQ(pushes_->groups.size(), 2u);
  // The status file is never read meanwhile, so the log does not name it.
  EXPECT_EQ(LogLines().back(),
            "INFO: kernelstatus: read the record source's counters failed: counters unavailable (will retry "
            "on next tick)");
}

TEST_F(CollectorTest, TicksThatPushNothing) {
  // One tick per case, with the log lines, the pusher names asked for and the groups that reached
  // the fake. Five of the six cases never get that far; "push fails" expects one group, because
  // FakePush records it before returning the error. The over-long case has a good first line and
  // then 1048577 bytes, one over the limit, and the good counter is not pushed either.
  struct Case {
    const char* name;
    std::function<void(CollectorTest&)> setup;
    std::string content;
    std::vector<std::string> log;
    std::vector<std::string> methods;  // pushers asked for
    size_t pushed;
  } cases[] = {
      {"push disabled",
       [](CollectorTest& t) { t.conf_.Pusher->Push = false; },
       "dropped: 1\ntoobig: 2\nx\n",
       {R"(DEBUG: kernelstatus: skip malformed line: "x")",
        "DEBUG: kernelstatus: push disabled, parsed 2 keys (skipped_lines=1)"},
       {},
       0},
      {"no pusher section",
       [](CollectorTest& t) { t.conf_.Pusher.reset(); },
       "dropped: 1\n",
       {"DEBUG: kernelstatus: push disabled, parsed 1 keys (skipped_lines=0)"},
       {},
       0},
      {"comments and blanks only",
       [](CollectorTest&) {},
       "# a\n\n#b\n",
       {"INFO: kernelstatus: parsed 0 known keys, skip push (skipped_lines=3)"},
       {},
       0},
      {"unknown method",
       [](CollectorTest& t) { t.conf_.Pusher->Method = "Kelp"; },
       "dropped: 1\n",
       {"ERROR: kernelstatus: create pusher failed (method=Kelp): invalid pusher: Kelp"},
       {"Kelp"},
       0},
      {"push fails",
       [](CollectorTest& t) { t.pushes_->failWith = Error("push failed"); },
       "dropped: 1\n",
       {"ERROR: kernelstatus: push failed: push failed"},
       {"kelp"},
       1},
      {"over-long line",
       [](CollectorTest&) {},
       "dropped: 1\n" + std::string(maxStatusLineBytes + 1, 'x') + "\n",
       {"INFO: kernelstatus: read/parse error: status line too long (over 1048576 bytes)"},
       {},
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may change or remove the pusher section, so it is put back before each one.
    conf_.Pusher = config::Pusher{true, "kelp"};
    // A new log also clears failWith, which the "push fails" case sets.
    pushes_ = std::make_shared<PushLog>();
    // Must come before Make, which copies conf_.
    c.setup(*this);
    ClearLog();
    WriteStatus(c.content);
    auto collector = Make();
    collector->tickOnce();
    // Compares every line, so a case also fails on a message it did not expect, such as a second
    // report of the same error.
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(pushes_->methods, c.methods);
    EXPECT_EQ(pushes_->groups.size(), c.pushed);
  }
}

// The counters are published for the exporter whether or not they are pushed; a tick that
// reads nothing keeps the last ones, and each new snapshot carries the one before.
TEST_F(CollectorTest, PublishesTheLastReadWithThePreviousOne) {
  // Pushing is off for the whole test, so each snapshot seen below was published without a push.
  conf_.Pusher->Push = false;
  auto c = Make();
  EXPECT_EQ(c->LastStatus(), nullptr);

  WriteStatus("dropped: 5\ntoobig: 1\n");
  c->tickOnce();
  auto first = c->LastStatus();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Values, (StatusValues{{"dropped", 5}, {"toobig", 1}}));
  EXPECT_FALSE(first->PreviousAt.has_value());

  RemoveStatus();
  // This tick fails to open the file and the next one finds no known key; neither publishes.
  c->tickOnce();
  WriteStatus("# nothing known\n");
  c->tickOnce();
  // Compares the pointers: the very same snapshot is still there, not an equal new one.
  EXPECT_EQ(c->LastStatus(), first);

  WriteStatus("dropped: 9\n");
  c->tickOnce();
  auto second = c->LastStatus();
  // toobig is gone because a snapshot holds one reading and is not merged with the last.
  EXPECT_EQ(second->Values, (StatusValues{{"dropped", 9}}));
  ASSERT_TRUE(second->PreviousAt.has_value());
  // The two failed ticks in between left no trace, so the previous reading is the first one.
  EXPECT_EQ(*second->PreviousAt, first->At);
  EXPECT_EQ(second->Previous, first->Values);
  // A published snapshot never changes.
  EXPECT_EQ(first->Values.at("dropped"), 5u);
}

TEST_F(CollectorTest, Getters) {
  // edit starts from the fixture's settings: interval 1, pushing on through "kelp", all metrics
  // off. The empty configuration has no sections at all and so reaches the fallback of each
  // getter; 0 and -3 both come back as one minute.
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    std::chrono::minutes interval;
    std::pair<bool, std::string> pusher;
    bool all;
  } cases[] = {
      {"empty configuration", [](config::Config& c) { c = config::Config{}; }, 1min, {false, ""}, false},
      {"interval 0", [](config::Config& c) { c.Collector->IntervalMin = 0; }, 1min, {true, "kelp"}, false},
      {"interval -3", [](config::Config& c) { c.Collector->IntervalMin = -3; }, 1min, {true, "kelp"}, false},
      {"interval 5, all metrics",
       [](config::Config& c) {
         c.Collector->IntervalMin = 5;
         c.Kernel->EnableAllMetrics = true;
       },
       5min,
       {true, "kelp"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so the edits do not add up.
    config::Config conf = conf_;
    c.edit(conf);
    Collector collector(std::make_shared<const config::Config>(conf), entity_, StatusPath());
    EXPECT_EQ(collector.getInterval(), c.interval);
    EXPECT_EQ(collector.getPusherConf(), c.pusher);
    EXPECT_EQ(collector.getEnableAllMetrics(), c.all);
  }
}

// Waits (without a timer) until the Run thread blocks in its n-th sleep.
void waitForSleep(FakeClock& clock, size_t n) {
  // Both conditions are needed: the sleep must be recorded and the thread must be waiting in it
  // before the test moves the clock. The bounded loop makes a collector that never sleeps fail the
  // test instead of hanging it.
  for (int i = 0; i < 5000000 && (clock.Sleeps().size() < n || clock.Waiters() != 1); i++) {
    std::this_thread::yield();
  }
  ASSERT_EQ(clock.Sleeps().size(), n);
  ASSERT_EQ(clock.Waiters(), 1);
}

TEST_F(CollectorTest, RunTicksOnTheGridAndFollowsIntervalChangesAfterTheNextTick) {
  WriteStatus("dropped: 1\n");
  // Time stands still until Advance is called, so each wait can be measured exactly.
  FakeClock clock(localTime(2024, 3, 5, 10, 0, 30), /*autoAdvance=*/false);
  auto c = Make(clock);
  // The thread holds its own reference to the collector. The clock is held by reference only and
  // is declared first, so it outlives the thread.
  std::jthread task([c](std::stop_token stop) { c->Run(stop); });

  waitForSleep(clock, 1);
  // From 10:00:30 to the next full minute.
  EXPECT_EQ(clock.Sleeps()[0], 30s);
  // A reload during the wait changes nothing for that wait.
  conf_.Collector->IntervalMin = 5;
  Reload(*c);
  clock.Advance(30s);  // 10:01:00: tick, then the 5 minute grid
  waitForSleep(clock, 2);
  // From 10:01:00 the next boundary of the 5 minute grid is 10:05:00, so the wait is 4 minutes and
  // not 5.
  EXPECT_EQ(clock.Sleeps()[1], 4min);
  EXPECT_EQ(pushes_->groups.size(), 1u);
  clock.Advance(4min);  // 10:05:00
  waitForSleep(clock, 3);
  // Now on the grid, the wait is a full interval, 10:05:00 to 10:10:00.
  EXPECT_EQ(clock.Sleeps()[2], 5min);
  EXPECT_EQ(pushes_->groups.size(), 2u);

  task.request_stop();
  // Run writes its last line just before it returns, so the log is complete only after the join.
  task.join();
  std::vector<std::string> want = {
      "INFO: kernelstatus: started, interval=1m0s (aligned to boundary), path=" + StatusPath(),
      "INFO: kernelstatus: interval changed 1m0s -> 5m0s",
      "INFO: kernelstatus: stopped (ctx done)",
  };
  EXPECT_EQ(LogLines(), want);
}

}  // namespace
}  // namespace lumo::kernelstatus
