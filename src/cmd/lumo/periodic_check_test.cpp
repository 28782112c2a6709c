/*
 * Drives the self-check with a fake clock, a fake pusher and a scripted checker, then compares the
 * agent's log line by line. The fixture wires these into one deps object, and the fakes write what
 * they were asked to do back into fixture members. Tests change the result, the configuration or a
 * single dependency before the call. The last test puts the real checker back in, on a fixture
 * host.
 */
#include "cmd/lumo/periodic_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "config/test_support.h"
#include "internal/checker/checker_test_support.h"
#include "internal/testing/fake_clock.h"

namespace lumo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::CheckItem;
using models::CheckResult;

// Records what the self-check pushes.
struct PushRecord {
  // Filled by the fixture's factory and not by FakePush, so an empty list proves that no pusher
  // was even requested.
  std::vector<std::string> methods;
  std::vector<std::map<std::string, std::vector<int64_t>>> codes;
  std::vector<std::map<std::string, std::string>> reports;
  // When set, FakePush returns this error, but only after recording the maps it was given.
  std::optional<Error> failWith;
};

// The factory makes a new FakePush for each run, while the record is shared and must outlive them
// all. The other two push kinds return errors, so a self-check that took the wrong one could not
// pass for a success.
class FakePush : public api::Push {
 public:
  explicit FakePush(PushRecord* rec) : rec_(rec) {}
  Status PushCheckResult(const std::map<std::string, std::vector<int64_t>>& scopeErrCodes,
                         const std::map<std::string, std::string>& reportData) override {
    rec_->codes.push_back(scopeErrCodes);
    rec_->reports.push_back(reportData);
    if (rec_->failWith) {
      return std::unexpected(*rec_->failWith);
    }
    return {};
  }
  Status PushLUMOData(const api::PushData&) override {
    return std::unexpected(Error("unexpected PushLUMOData"));
  }
  Status PushSelfMonitor(const api::PushData&, const std::map<std::string, std::string>&) override {
    return std::unexpected(Error("unexpected PushSelfMonitor"));
  }

 private:
  PushRecord* rec_;
};

// Sorts the items as the self-check expects to find them: a nonzero code also puts an item in
// Errors, report data also puts it in Reports, and one item may land in both. The move into Items
// has to stay last because the loop copies from the same vector.
CheckResult resultWith(std::vector<CheckItem> items) {
  CheckResult r;
  r.Scope = "all";
  for (const auto& item : items) {
    if (item.ErrCode != 0) {
      r.Errors.push_back(item);
    }
    if (!item.ReportData.empty()) {
      r.Reports.push_back(item);
    }
  }
  r.Items = std::move(items);
  return r;
}

class PeriodicCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_.Collector.emplace().IntervalMin = 5;
    conf_.Pusher = config::Pusher{false, "kelp"};
    deps_.clock = &clock_;
    // Both lambdas capture the fixture, so the copy of deps_ that runPeriodicCheck takes by value
    // still writes to pushes_ and checkedFiles_ here.
    deps_.pusherFactory = [this](const std::string& method) -> Result<api::PushPtr> {
      pushes_.methods.push_back(method);
      return std::make_unique<FakePush>(&pushes_);
    };
    deps_.runCheck = [this](const std::string& confFile) {
      checkedFiles_.push_back(confFile);
      return result_;
    };
  }

  std::vector<std::string> LogLines() const { return tmp_.LogLines(); }

  // Has to be declared before dir_ and entity_, which are initialized from it; members are
  // initialized in declaration order.
  config::LoggedTempDir tmp_{"lumo_periodic_check"};
  const fs::path& dir_ = tmp_.Dir();
  config::GlobalEntityPtr entity_ = tmp_.Entity();
  config::Config conf_;
  FakeClock clock_;
  PeriodicCheckDeps deps_;
  PushRecord pushes_;
  CheckResult result_ = resultWith({{"module.loaded", 0, "lumo 模块已加载", {}}});
  std::vector<std::string> checkedFiles_;
};

// Each check moves the clock by 7 minutes, so two starts lie 7min + 12h apart while the requested
// sleep stays at 12h. Counting from the start of a check would give 12h between starts instead.
TEST_F(PeriodicCheckTest, FirstCheckAfterThreeIntervalsThenTwelveHoursAfterEachEnd) {
  const SysTime start = clock_.Now();
  std::vector<SysTime> runs;
  std::stop_source stop;
  deps_.runCheck = [&](const std::string&) {
    runs.push_back(clock_.Now());
    clock_.Advance(7min);  // the check itself takes a while
    // The stop is noticed by the next wait and not inside the check. The third run therefore still
    // asks for its 12h sleep, which makes four sleeps for three runs: 15min and three times 12h.
    if (runs.size() == 3) {
      stop.request_stop();
    }
    return result_;
  };
  runPeriodicCheck("/etc/lumo/conf.yaml", entity_, conf_, stop.get_token(), deps_);

  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0] - start, 15min);
  EXPECT_EQ(runs[1] - runs[0], 7min + 12h);
  EXPECT_EQ(runs[2] - runs[1], 7min + 12h);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{15min, 12h, 12h, 12h}));
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "INFO: [self-check] 定时自检已启动，首次检查将在 15m0s 后执行（3个采集周期×5min），周期 12 小时");
}

TEST_F(PeriodicCheckTest, StartLineAndFirstDelayForEachInterval) {
  struct Case {
    std::optional<int64_t> intervalMin;  // nullopt: no collector section
    std::chrono::nanoseconds firstDelay;
    std::string line;
  };
  const Case cases[] = {
      {1, 3min,
       "INFO: [self-check] 定时自检已启动，首次检查将在 3m0s 后执行（3个采集周期×1min），周期 12 小时"},
      {0, 3min,
       "INFO: [self-check] 定时自检已启动，首次检查将在 3m0s 后执行（3个采集周期×1min），周期 12 小时"},
      {std::nullopt, 3min,
       "INFO: [self-check] 定时自检已启动，首次检查将在 3m0s 后执行（3个采集周期×1min），周期 12 小时"},
      {5, 15min,
       "INFO: [self-check] 定时自检已启动，首次检查将在 15m0s 后执行（3个采集周期×5min），周期 12 小时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The whole log is compared for each case, so the previous case's line has to go first.
    std::ofstream(dir_ / "agent.log", std::ios::trunc);
    // A fresh clock starts with an empty list of sleeps, which keeps the comparison below to this
    // case's single wait.
    FakeClock clock;
    deps_.clock = &clock;
    config::Config conf = conf_;
    conf.Collector.reset();
    if (c.intervalMin) {
      conf.Collector.emplace().IntervalMin = *c.intervalMin;
    }
    // Stopped before the first wait ends: the task returns without checking.
    std::stop_source stop;
    // Requested before the call, yet the start line is still logged and the first delay still
    // asked for, because the loop looks at stop only through SleepFor.
    stop.request_stop();
    runPeriodicCheck("c", entity_, conf, stop.get_token(), deps_);
    EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{c.firstDelay}));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{c.line}));
  }
  EXPECT_TRUE(checkedFiles_.empty());
}

TEST_F(PeriodicCheckTest, DisabledReturnsAtOnce) {
  deps_.settings.enabled = false;
  runPeriodicCheck("c", entity_, conf_, {}, deps_);
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_TRUE(LogLines().empty());
}

// Four items with the codes 101, 0, 303 and 0 give two findings. The code map does not follow the
// prefix of the item name: 303 from agent.resource_limit is listed under config, and agent stays
// empty.
TEST_F(PeriodicCheckTest, FindingsAreLoggedAndPushDisabledStillLogsTheMaps) {
  result_ = resultWith({
      {"module.loaded", 101, "lumo 模块未加载（lsmod | grep lumo 无输出）", {}},
      {"module.monitor_mode",
       0,
       "monitor_mode=0 (level=default)",
       {{"actual_monitor_mode", "0"}, {"expected_monitor_mode", "0"}}},
      {"agent.resource_limit", 303, "资源限制配置不一致:\n  x", {}},
      {"config.level.report", 0, "当前采集配置: level=default", {{"level", "default"}}},
  });
  doSelfCheck("/etc/lumo_agent.conf", entity_, conf_, deps_);
  EXPECT_EQ(checkedFiles_, (std::vector<std::string>{"/etc/lumo_agent.conf"}));
  EXPECT_TRUE(pushes_.methods.empty());
  // The message with a line break is logged by one call but read back as two lines, and the second
  // carries no level or prefix.
  std::vector<std::string> want{
      "INFO: [self-check] 开始执行自检...",
      "ERROR: [self-check] 自检发现 2 个问题:",
      "ERROR: [self-check]   [errcode=101] module.loaded: lumo 模块未加载（lsmod | grep lumo 无输出）",
      "ERROR: [self-check]   [errcode=303] agent.resource_limit: 资源限制配置不一致:",
      "  x",
      "INFO: [self-check] 自检结果已上报，错误码: map[agent:[] config:[303] module:[101]], 上报信息: "
      "map[actual_monitor_mode:0 expected_monitor_mode:0 level:default]",
  };
  EXPECT_EQ(LogLines(), want);
}

// Three runs share one log, which is compared once at the end: a push that succeeds, one that the
// pusher refuses, and one whose pusher cannot be made. In the last two an error line takes the
// place of the line with the maps.
TEST_F(PeriodicCheckTest, PushOutcomes) {
  result_ = resultWith({{"config.level.report", 0, "当前采集配置: level=all", {{"level", "all"}}}});
  conf_.Pusher = config::Pusher{true, "kelp"};

  doSelfCheck("c", entity_, conf_, deps_);
  EXPECT_EQ(pushes_.methods, (std::vector<std::string>{"kelp"}));
  ASSERT_EQ(pushes_.codes.size(), 1u);
  // Scopes without a code are still pushed, each with an empty list.
  EXPECT_EQ(pushes_.codes[0],
            (std::map<std::string, std::vector<int64_t>>{{"module", {}}, {"agent", {}}, {"config", {}}}));
  EXPECT_EQ(pushes_.reports[0], (std::map<std::string, std::string>{{"level", "all"}}));

  pushes_.failWith = Error("push check result failed");
  doSelfCheck("c", entity_, conf_, deps_);

  // The real pusher constructor rejects any method but kelp before sending anything.
  conf_.Pusher = config::Pusher{true, "Kelp"};
  // An empty std::function tests false, which sends pushCheckResult to api::NewPusher.
  deps_.pusherFactory = nullptr;
  doSelfCheck("c", entity_, conf_, deps_);

  std::vector<std::string> want{
      "INFO: [self-check] 开始执行自检...",
      "INFO: [self-check] 自检通过，共 1 项全部正常",
      "INFO: [self-check] 自检结果已上报，错误码: map[agent:[] config:[] module:[]], 上报信息: "
      "map[level:all]",
      "INFO: [self-check] 开始执行自检...",
      "INFO: [self-check] 自检通过，共 1 项全部正常",
      "ERROR: [self-check] 上报自检结果失败: push check result failed",
      "INFO: [self-check] 开始执行自检...",
      "INFO: [self-check] 自检通过，共 1 项全部正常",
      "ERROR: [self-check] 上报自检结果失败: invalid pusher: Kelp",
  };
  EXPECT_EQ(LogLines(), want);
}

TEST_F(PeriodicCheckTest, PushCheckResultWithoutPusherSection) {
  conf_.Pusher.reset();
  EXPECT_TRUE(pushCheckResult(conf_, {}, {}, deps_.pusherFactory).has_value());
  EXPECT_TRUE(pushes_.methods.empty());
}

TEST_F(PeriodicCheckTest, FaultEndsOnlyTheRun) {
  int calls = 0;
  std::stop_source stop;
  deps_.runCheck = [&](const std::string&) -> CheckResult {
    // The first call throws and the second asks for the stop. Reaching the second at all shows
    // that the loop went on to its next wait after the fault; without the stop it would never end.
    if (++calls == 2) {
      stop.request_stop();
      return result_;
    }
    throw std::runtime_error("boom");
  };
  runPeriodicCheck("c", entity_, conf_, stop.get_token(), deps_);
  EXPECT_EQ(calls, 2);
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "INFO: [self-check] 开始执行自检...");
  EXPECT_EQ(lines[2], "ERROR: [self-check] 自检 panic: boom");
  EXPECT_EQ(lines[3], "INFO: [self-check] 开始执行自检...");
}

// The real checker on a fixture host where everything passes.
TEST_F(PeriodicCheckTest, HealthyHostPassesAllTwentyItems) {
  checker::testing::FakeHost host;
  host.SetUpHealthy();
  // With no runner set, doSelfCheck calls checker::RunCheck for all items with the options below,
  // which point it at the fixture host.
  deps_.runCheck = nullptr;
  deps_.checkOptions = host.options();
  doSelfCheck(host.ConfPath(), entity_, conf_, deps_);
  std::vector<std::string> want{
      "INFO: [self-check] 开始执行自检...",
      "INFO: [self-check] 自检通过，共 20 项全部正常",
      "INFO: [self-check] 自检结果已上报，错误码: map[agent:[] config:[] module:[]], 上报信息: "
      "map[actual_monitor_mode:0 atomic_wrt:2 expected_monitor_mode:0 level:default]",
  };
  EXPECT_EQ(LogLines(), want);
}

}  // namespace
}  // namespace lumo::agent
