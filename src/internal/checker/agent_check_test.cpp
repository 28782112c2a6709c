/*
 * Runs the checks of the agent group against a fake host whose files, command outputs and clock
 * the tests control, and compares the resulting items, mostly down to the full message text. The
 * fixture builds a healthy host before each test; a test then breaks one part of it and calls
 * either a single check or CheckAgent for the whole group. Many tests are tables whose cases share
 * the host, so their loops rebuild or clean up what the previous case changed. The later tests
 * leave the fixture aside and exercise the parsers of timestamps, memory sizes and result blocks.
 * The expected ages follow from a clock that stands at 2024-03-01 12:00:00 in UTC+8.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/checker/checker.h"
#include "internal/checker/checker_test_support.h"
#include "internal/checker/checks.h"
#include "internal/models/result_state.h"

namespace lumo::checker {
namespace {

using models::CheckItem;
using namespace std::chrono_literals;

// Holds a new fake host for each test together with helpers that replace one input at a time.
// googletest creates a separate fixture object per test, so changes to the host do not leak from
// one test into the next.
class AgentCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.SetUpHealthy(); }

  std::string WriteConf(const std::string& text) { return host_.WriteFile("etc/lumo_agent.conf", text); }
  void WriteResult(const std::string& text) { host_.WriteFile("out/result", text); }
  // One host block of a round at the given local time (offset +08:00) with metrics lines.
  static std::string Block(const std::string& time, const std::string& metrics, const std::string& ip = "") {
    std::string header = ip.empty() ? "[STATS]\n" : "[STATS][" + ip + "]\n";
    std::string count = ip.empty() ? "tuple_cnt=0\n" : "[source_ip=" + ip + "] tuple_cnt=0\n";
    return header + time + " \n" + count + "log_cnt=1\n" + metrics;
  }
  // Calls the check directly, so a test can choose the warm-up flag and the interval without
  // preparing a start time or a configuration.
  std::vector<CheckItem> ResultItems(bool justStarted = false, int64_t intervalSec = 60) {
    return checkResultFile(justStarted, intervalSec, host_.ResultPath(), host_.options());
  }
  // Replaces the canned answer of the systemctl query for the start time. The value is everything
  // after the equals sign, which lets tests pass unusual forms such as "n/a".
  void SetStartTime(const std::string& value) {
    host_.Command("systemctl show lumo_agent --property=ActiveEnterTimestamp",
                  "ActiveEnterTimestamp=" + value + "\n");
  }
  // Reduces the items to their names for tests that care about which checks ran and in which
  // order.
  std::vector<std::string> Names(const std::vector<CheckItem>& items) {
    std::vector<std::string> names;
    for (const auto& i : items) {
      names.push_back(i.Name);
    }
    return names;
  }

  checker::testing::FakeHost host_;
};

TEST_F(AgentCheckTest, HealthyHostPassesEveryItem) {
  // The reference for the whole group: six items in order, with no agent.result.write item because
  // that one is added just for a failed round. The numbers agree with each other: a quota of 50000
  // over a period of 100000 is 50%, and 512M is 512 * 1024 * 1024 = 536870912 bytes.
  std::vector<CheckItem> want{
      {"agent.service", 0, "lumo_agent service 正在运行", {}},
      {"agent.kelp", 0, "kelp 正常运行（pid=1234）", {}},
      {"agent.result.exist", 0, "result 文件存在，最后修改时间: 2024-03-01 11:59:00", {}},
      {"agent.result.data", 0, "找到最新 [STATS] 记录块，两轮间隔 60s（采集周期 60s）", {}},
      {"agent.result.delay",
       0,
       "最新记录块延时正常: DrvToL4Metrics(cnt=5,avg=12.50), TcpToAckMetrics(cnt=3,avg=100.25)",
       {}},
      {"agent.resource_limit",
       0,
       "资源限制配置一致（cpu_cores=0-1, cpu_usage=50%, memory=512M；cgroup CPU 限制已生效: "
       "50%（quota=50000, "
       "period=100000）；cgroup 内存限制已生效: 512M (536870912 bytes)）",
       {}},
  };
  EXPECT_EQ(CheckAgent(host_.ConfPath(), host_.options()), want);
}

TEST_F(AgentCheckTest, Service) {
  // Pairs the output and exit status of systemctl with the expected item. The three cases cover
  // the three ways out of checkAgentService: running text, a failing command, and a successful
  // command that reports another state.
  struct Case {
    std::string out;
    int rc;
    CheckItem want;
  };
  const Case cases[] = {
      // systemctl exits non-zero for many states; the text decides.
      {"Active: active (running) since ...\n", 3, {"agent.service", 0, "lumo_agent service 正在运行", {}}},
      {"Active: inactive (dead)\n",
       3,
       {"agent.service", 201, "lumo_agent service 未运行: exit status 3", {}}},
      {"Active: activating (auto-restart)\n",
       0,
       {"agent.service", 201, "lumo_agent service 未处于 active (running) 状态", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    host_.Command("systemctl status lumo_agent", c.out, c.rc);
    EXPECT_EQ(checkAgentService(), c.want);
  }
  // Without the program the command cannot start at all, so the message carries the launch error
  // in place of an exit status.
  host_.RemoveProgram("systemctl");
  EXPECT_EQ(checkAgentService().Message,
            "lumo_agent service 未运行: exec: \"systemctl\": executable file not found in $PATH");
}

TEST_F(AgentCheckTest, HostAgentAndCompanions) {
  // The options and paths are taken once, before the loop. This works because SetUpHealthy
  // rebuilds the same host in place and the file locations stay the same.
  auto opts = host_.options();
  const std::string lock = host_.Path("var/lib/kelp/kelp.lock");
  const std::string quarry = host_.Path("usr/local/quarry/quarry-service.pid");
  const std::string marl = host_.Path("usr/local/quarry/plugins/marl-taskchannel.pid");
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string message;
  };
  // The kelp cases cover both halves of processRuns: a missing process directory, and a live pid
  // whose command line names another program. The content "../1234" is refused as a pid before a
  // path is built from it, yet the message still prints it as read.
  const Case cases[] = {
      {"lock present, process gone", [&] { host_.Remove("proc/1234"); }, "kelp 进程（pid=1234）未运行"},
      {"pid reused by another program", [&] { host_.WriteFile("proc/1234/cmdline", "/usr/bin/sleep"); },
       "kelp 进程（pid=1234）未运行"},
      {"no lock file", [&] { host_.Remove("var/lib/kelp/kelp.lock"); },
       "kelp 未安装或未运行（" + lock + " 不存在）"},
      {"lock content is not a pid", [&] { host_.WriteFile("var/lib/kelp/kelp.lock", "../1234\n"); },
       "kelp 进程（pid=../1234）未运行"},
      {"no quarry pid file", [&] { host_.Remove("usr/local/quarry/quarry-service.pid"); },
       "quarry-service 未运行（" + quarry + " 不存在）"},
      {"quarry gone", [&] { host_.Remove("proc/2345"); }, "quarry-service 进程（pid=2345）未运行"},
      {"no marl pid file", [&] { host_.Remove("usr/local/quarry/plugins/marl-taskchannel.pid"); },
       "marl-taskchannel 未运行（" + marl + " 不存在）"},
      {"marl gone", [&] { host_.Remove("proc/3456"); }, "marl-taskchannel 进程（pid=3456）未运行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the host restores what the previous case removed, so each expected message has
    // exactly one cause.
    host_.SetUpHealthy();
    c.breakIt();
    EXPECT_EQ(checkKelpExist(opts), (CheckItem{"agent.kelp", 205, c.message, {}}));
  }
}

TEST_F(AgentCheckTest, LockPresentProcessGoneReadsNoCompanionFile) {
  // Two things are broken at once here, and the expected message shows which one is looked at
  // first.
  host_.Remove("proc/1234");
  // Companion pid files that cannot be read would give another message if they were read.
  host_.Remove("usr/local/quarry");
  EXPECT_EQ(checkKelpExist(host_.options()).Message, "kelp 进程（pid=1234）未运行");
}

TEST_F(AgentCheckTest, StartTimeDecidesTheWarmUp) {
  // With the result file gone, the existence item shows whether the agent counted as warming up:
  // code 0 inside the window and 202 outside it.
  host_.Remove("out/result");
  const std::string path = host_.ResultPath();
  struct Case {
    const char* name;
    std::function<void()> setStart;
    CheckItem wantExist;
  };
  // The window is 3 * 60 = 180 seconds before 12:00:00. A start at 11:58:00 is 120s ago and
  // inside; 11:57:00 is exactly 180s ago and outside. 03:58:30 +0000 is 11:58:30 local time, 90s
  // ago. An unknown start time gives no warm-up.
  const Case cases[] = {
      {"unknown start time",
       [&] { host_.ForgetCommand("systemctl show lumo_agent --property=ActiveEnterTimestamp"); },
       {"agent.result.exist", 202, "result 文件不存在: " + path, {}}},
      {"n/a", [&] { SetStartTime("n/a"); }, {"agent.result.exist", 202, "result 文件不存在: " + path, {}}},
      {"started 2 minutes ago",
       [&] { SetStartTime("Fri 2024-03-01 11:58:00 CST"); },
       {"agent.result.exist", 0, "result 文件尚不存在（agent 处于预热期，属正常）: " + path, {}}},
      {"started exactly 3 intervals ago",
       [&] { SetStartTime("Fri 2024-03-01 11:57:00 CST"); },
       {"agent.result.exist", 202, "result 文件不存在: " + path, {}}},
      {"numeric offset",
       [&] { SetStartTime("Fri 2024-03-01 03:58:30 +0000"); },
       {"agent.result.exist", 0, "result 文件尚不存在（agent 处于预热期，属正常）: " + path, {}}},
      {"zone printed as +08",
       [&] { SetStartTime("Fri 2024-03-01 11:58:00 +08"); },
       {"agent.result.exist", 0, "result 文件尚不存在（agent 处于预热期，属正常）: " + path, {}}},
      {"zone printed as WITA",
       [&] { SetStartTime("Fri 2024-03-01 11:58:00 WITA"); },
       {"agent.result.exist", 0, "result 文件尚不存在（agent 处于预热期，属正常）: " + path, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setStart();
    // The whole group has to run, since CheckAgent is where the start time is turned into the
    // warm-up flag.
    auto items = CheckAgent(host_.ConfPath(), host_.options());
    // A missing file ends the result checks after the existence item, so no data or delay item
    // appears and index 2 below is the existence item.
    EXPECT_EQ(Names(items), (std::vector<std::string>{"agent.service", "agent.kelp", "agent.result.exist",
                                                      "agent.resource_limit"}));
    EXPECT_EQ(items[2], c.wantExist);
  }
}

TEST(ParseActiveEnterTimestamp, Layouts) {
  // Nothing is read from this host; it is created for the time zone it sets, which the cases with
  // a zone name depend on.
  checker::testing::FakeHost host;  // TZ CST-8
  using namespace std::chrono;
  // The valid cases are different spellings of this one instant, which is 08:00:00 on a host at
  // UTC+8.
  const SysTime midnightUTC = SysTime(sys_days(year(2024) / 3 / 1));
  struct Case {
    std::string output;
    std::optional<SysTime> want;
  };
  // A numeric offset is subtracted from the printed time: 21:00:00 -03 on February 29 is midnight
  // UTC on March 1. The case with half a second expects the whole second, so fractions are
  // dropped. The weekday is required but its case is not significant, while a doubled space,
  // February 30 and hour 24 give no time.
  const Case cases[] = {
      {"ActiveEnterTimestamp=Fri 2024-03-01 08:00:00 CST\n", midnightUTC},
      {"ActiveEnterTimestamp=fri 2024-03-01 08:00:00.5 CST", midnightUTC},
      {"ActiveEnterTimestamp=Fri 2024-03-01 08:00:00 +0800", midnightUTC},
      {"ActiveEnterTimestamp=Fri 2024-03-01 00:00:00 UTC", midnightUTC},
      {"ActiveEnterTimestamp=Fri 2024-03-01 00:00:00 GMT", midnightUTC},
      // Zones without a letter abbreviation print their offset.
      {"ActiveEnterTimestamp=Fri 2024-03-01 08:00:00 +08", midnightUTC},
      {"ActiveEnterTimestamp=Thu 2024-02-29 21:00:00 -03", midnightUTC},
      {"ActiveEnterTimestamp=Fri 2024-03-01 05:30:00 +0530", midnightUTC},
      {"ActiveEnterTimestamp=Fri 2024-03-01 05:45:00 +05:45", midnightUTC},
      // Any other name: the time is the host's local time (here UTC+8), whatever it is called.
      {"ActiveEnterTimestamp=Fri 2024-03-01 08:00:00 WITA", midnightUTC},
      {"ActiveEnterTimestamp=Fri 2024-03-01 08:00:00 PST", midnightUTC},
      {"ActiveEnterTimestamp=Fri 2024-03-01 08:00:00 Asia/X", std::nullopt},
      {"ActiveEnterTimestamp=n/a", std::nullopt},
      {"ActiveEnterTimestamp=", std::nullopt},
      {"no separator", std::nullopt},
      {"ActiveEnterTimestamp=Fri 2024-02-30 08:00:00 CST", std::nullopt},
      {"ActiveEnterTimestamp=Fri 2024-03-01 24:00:00 CST", std::nullopt},
      {"ActiveEnterTimestamp=Fri  2024-03-01 08:00:00 CST", std::nullopt},
      {"ActiveEnterTimestamp=2024-03-01 08:00:00 CST", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parseActiveEnterTimestamp(c.output), c.want);
  }
}

TEST(ParseActiveEnterTimestamp, SummerTimeOfTheLocalZone) {
  checker::testing::FakeHost host;  // restores TZ
  // Set after the host is constructed, so that the host's own restoring of TZ undoes this change
  // as well. In POSIX notation CET-1 lies one hour ahead of UTC, and the rules switch to CEST on
  // the last Sunday of March and back on the last Sunday of October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  using namespace std::chrono;
  // Both inputs below read 10:00:00 on the clock. In July the offset is two hours, giving 08:00
  // UTC; in January it is one hour, giving 09:00 UTC. A parser with one fixed offset would fail
  // one of them.
  const SysTime summer = SysTime(sys_days(year(2024) / 7 / 7)) + 8h;
  const SysTime winter = SysTime(sys_days(year(2024) / 1 / 7)) + 9h;
  EXPECT_EQ(parseActiveEnterTimestamp("ActiveEnterTimestamp=Sun 2024-07-07 10:00:00 CEST"), summer);
  EXPECT_EQ(parseActiveEnterTimestamp("ActiveEnterTimestamp=Sun 2024-01-07 10:00:00 CET"), winter);
}

// The agent's record of its latest round beside the result file: only a round it failed to
// append is reported, ahead of the file's own items, which still run.
TEST_F(AgentCheckTest, LatestRoundNotWrittenIsReported) {
  const int64_t round = 1709265540;  // 2024-03-01 11:59:00 +08:00
  // Writes the side file with the formatter from the models code, so the test also shows that the
  // check can read what that formatter produces.
  auto state = [&](const char* name, const std::string& error = "") {
    return models::FormatResultFileState(
        {.State = name, .Time = round, .Size = 4096, .Dev = 2049, .Ino = 77, .Error = error});
  };
  const std::string error =
      "write file /opt/lumo_agent/result failed: write /opt/lumo_agent/result: no space left on device";
  // Of the five cases just "failed" is reported. An unreadable state counts as no evidence, as
  // does a missing file.
  struct Case {
    const char* name;
    std::optional<std::string> stateFile;
    bool reported;
  } cases[] = {
      {"no side file", std::nullopt, false},
      {"written", state("written"), false},
      {"being appended", state("appending"), false},
      {"failed", state("failed", error), true},
      {"not a state", std::string("failed at noon\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed because a case without a state writes nothing, so the side file of an earlier case
    // would otherwise be read again. The suffix is spelled out here, which ties the test to the
    // actual file name.
    std::filesystem::remove(host_.ResultPath() + ".state");
    if (c.stateFile) {
      host_.WriteFile("out/result.state", *c.stateFile);
    }
    std::vector<CheckItem> items = ResultItems();
    ASSERT_FALSE(items.empty());
    if (c.reported) {
      // The report has to be the first item. It prints the time of the round recorded in the side
      // file, not the modification time of the result file.
      EXPECT_EQ(items[0],
                (CheckItem{"agent.result.write",
                           models::ErrCodeResultWriteFailed,
                           "最新一轮结果未写入 result 文件（轮次时间 2024-03-01 11:59:00）: " + error,
                           {}}));
      // Once the report is removed, the remaining list must be the same in all five cases, which
      // shows that a failed write does not suppress the other checks.
      items.erase(items.begin());
    }
    EXPECT_EQ(Names(items),
              (std::vector<std::string>{"agent.result.exist", "agent.result.data", "agent.result.delay"}));
  }
}

TEST_F(AgentCheckTest, ResultFileFollowsParserOutputDir) {
  // The path is tested on its own and then through CheckAgent, where index 2 is the existence
  // item: code 0 there means that the file was found at the computed place.
  auto opts = host_.options();
  // The healthy configuration writes results to <root>/out, not to the default directory.
  EXPECT_EQ(resultFilePath(host_.ConfPath(), opts), host_.ResultPath());
  EXPECT_EQ(CheckAgent(host_.ConfPath(), opts)[2].ErrCode, 0);

  // No output_dir: the default directory.
  std::string conf = WriteConf("parser:\n  level: default\n");
  // A configuration without the key and a configuration file that does not exist must lead to the
  // same default directory.
  EXPECT_EQ(resultFilePath(conf, opts), host_.Path("opt/lumo_agent/result"));
  EXPECT_EQ(resultFilePath(host_.Path("missing.conf"), opts), host_.Path("opt/lumo_agent/result"));
  // Default-constructed options name the real installation directory, whereas the fake host's
  // options point below its own root.
  Options defaults;
  EXPECT_EQ(resultFilePath(conf, defaults), "/opt/lumo_agent/result");

  // A comment after the directory is no part of it, quoted or not.
  conf = WriteConf("parser:\n  output_dir: " + host_.Path("out") + "/   # default dir\n");
  // The trailing slash and the comment must both disappear, otherwise the path would differ from
  // ResultPath.
  EXPECT_EQ(resultFilePath(conf, opts), host_.ResultPath());
  EXPECT_EQ(CheckAgent(conf, opts)[2].ErrCode, 0);
  conf = WriteConf("parser:\n  output_dir: '" + host_.Path("out") + "' # quoted\n");
  EXPECT_EQ(resultFilePath(conf, opts), host_.ResultPath());

  // A relative directory starts where the agent runs: its unit's WorkingDirectory, else "/".
  conf = WriteConf("parser:\n  output_dir: ../../../out\n");
  // No working directory is set yet, so the path starts from "/", where each ".." has nothing left
  // to remove.
  EXPECT_EQ(resultFilePath(conf, opts), "/out/result");
  // systemd accepts a leading "-" in WorkingDirectory, meaning that a missing directory is
  // tolerated; it must not become part of the path. From <root>/opt/lumo_agent/bin the three ".."
  // steps climb over bin, lumo_agent and opt to the root of the fake host, and out/result below it
  // is the healthy file.
  host_.WriteFile("etc/systemd/system/lumo_agent.service.d/dir.conf",
                  "[Service]\nWorkingDirectory=-" + host_.Path("opt/lumo_agent/bin") + "\n");
  EXPECT_EQ(resultFilePath(conf, opts), host_.ResultPath());
  EXPECT_EQ(CheckAgent(conf, opts)[2].ErrCode, 0);
}

TEST_F(AgentCheckTest, ResultData) {
  const std::string drv = "DrvToL4Metrics: cnt=5 avg=12.50us max=20.00us exceed_thresh_cnt=0\n";
  // The number of items is part of the expectation: a stale file or one without blocks ends after
  // the data item with 2, while usable data is followed by the delay item and gives 3.
  struct Case {
    const char* name;
    std::string content;
    int64_t intervalSec;
    CheckItem wantData;
    size_t items;
  };
  // With the clock at 12:00:00, a block of 11:57:00 is 180s old and passes, and one of 11:56:59 is
  // 181s old and stale. 03:40:00+00:00 is 11:40:00 local time, so its age is 1200s against a limit
  // of 900s. For pod rounds the gap runs between rounds, not between neighbouring blocks: two
  // blocks with the same time belong to one round and have no gap.
  const Case cases[] = {
      {"exactly three intervals old passes",
       Block("2024-03-01T11:57:00+08:00", drv),
       60,
       {"agent.result.data", 0, "找到最新 [STATS] 记录块", {}},
       3},
      {"one second more is stale",
       Block("2024-03-01T11:56:59+08:00", drv),
       60,
       {"agent.result.data",
        203,
        "最新结果距当前时间已 181s（超过 3 个采集周期 60s），agent "
        "可能已停止产生新结果（last=2024-03-01T11:56:59+08:00）",
        {}},
       2},
      {"other offsets print as written",
       Block("2024-03-01T03:40:00+00:00", drv),
       300,
       {"agent.result.data",
        203,
        "最新结果距当前时间已 1200s（超过 3 个采集周期 300s），agent "
        "可能已停止产生新结果（last=2024-03-01T03:40:00Z）",
        {}},
       2},
      {"Z times (hosts on UTC) are checked for staleness",
       Block("2020-01-01T00:00:00Z", drv) + Block("2020-01-01T00:01:00Z", drv),
       60,
       {"agent.result.data",
        203,
        "最新结果距当前时间已 131428740s（超过 3 个采集周期 60s），agent "
        "可能已停止产生新结果（last=2020-01-01T00:01:00Z）",
        {}},
       2},
      {"fresh Z times give the gap",
       Block("2024-03-01T03:58:00Z", drv) + Block("2024-03-01T03:59:00Z", drv),
       60,
       {"agent.result.data", 0, "找到最新 [STATS] 记录块，两轮间隔 60s（采集周期 60s）", {}},
       3},
      {"gap between two rounds",
       Block("2024-03-01T11:54:00+08:00", drv) + Block("2024-03-01T11:59:00+08:00", drv),
       300,
       {"agent.result.data", 0, "找到最新 [STATS] 记录块，两轮间隔 300s（采集周期 300s）", {}},
       3},
      {"pod rounds: blocks of one time form a round",
       Block("2024-03-01T11:58:00+08:00", drv, "10.0.0.1") +
           Block("2024-03-01T11:58:00+08:00", drv, "10.0.0.2") +
           Block("2024-03-01T11:59:00+08:00", drv, "10.0.0.1") +
           Block("2024-03-01T11:59:00+08:00", drv, "10.0.0.2"),
       60,
       {"agent.result.data", 0, "找到最新 [STATS][10.0.0.2] 记录块，两轮间隔 60s（采集周期 60s）", {}},
       3},
      {"a single round of several blocks has no previous",
       Block("2024-03-01T11:59:00+08:00", drv, "10.0.0.1") +
           Block("2024-03-01T11:59:00+08:00", drv, "10.0.0.2"),
       60,
       {"agent.result.data", 0, "找到最新 [STATS][10.0.0.2] 记录块", {}},
       3},
      {"no block",
       "garbage\n[STATS] trailing\n",
       60,
       {"agent.result.data", 206, "result 文件中未找到有效记录块（无 [STATS] 标记）", {}},
       2},
      {"empty file",
       "",
       60,
       {"agent.result.data", 206, "result 文件中未找到有效记录块（无 [STATS] 标记）", {}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult(c.content);
    auto items = ResultItems(false, c.intervalSec);
    // Stops the test before items[1] is read, as a missing file would leave just one item.
    ASSERT_EQ(items.size(), c.items);
    EXPECT_EQ(items[1], c.wantData);
  }
}

TEST_F(AgentCheckTest, ResultDataWarmUpAndUnreadable) {
  // An empty file has no block. The same content fails with 206 in ResultData, so the code 0 here
  // comes from the warm-up flag alone.
  WriteResult("");
  auto items = ResultItems(true);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1],
            (CheckItem{"agent.result.data", 0, "result 文件中暂无数据（agent 处于预热期，属正常）", {}}));

  host_.Remove("out/result");
  // A directory in place of the file separates the two failures: stat succeeds, so the existence
  // item is present, and the read is what fails.
  std::filesystem::create_directories(host_.ResultPath());
  items = ResultItems(false);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], (CheckItem{"agent.result.data",
                                 206,
                                 "读取 result 文件失败: read " + host_.ResultPath() + ": is a directory",
                                 {}}));
}

TEST_F(AgentCheckTest, ResultDelay) {
  // One minute before the fixed clock and so within the limit of three intervals; a stale block
  // would end the check before the delay item.
  const std::string t = "2024-03-01T11:59:00+08:00";
  struct Case {
    const char* name;
    std::string content;
    bool justStarted;
    CheckItem want;
  };
  // The verdict needs a positive count and a positive average in one entry. An average of 3.00
  // with cnt=0 does not rescue the second case, while cnt=1 with 0.01 is enough in the third. When
  // two addresses share a round, the later block alone is judged: the first one's average of 9.00
  // is ignored, and the name takes its address from the block header.
  const Case cases[] = {
      {"no traffic",
       Block(t, "DrvToL4Metrics: cnt=0 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"),
       false,
       {"agent.result.delay",
        0,
        "最新记录块中所有 Metrics cnt=0（当前无流量）: DrvToL4Metrics(cnt=0,avg=0.00)",
        {}}},
      {"counts with zero averages",
       Block(t,
             "DrvToL4Metrics: cnt=4 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
             "TcpToAckMetrics: cnt=0 avg=3.00us max=0.00us exceed_thresh_cnt=0\n"),
       false,
       {"agent.result.delay",
        204,
        "最新记录块中 cnt>0 但 avg=0，延时数据异常: DrvToL4Metrics(cnt=4,avg=0.00), "
        "TcpToAckMetrics(cnt=0,avg=3.00)",
        {}}},
      {"one plausible entry is enough",
       Block(t,
             "DrvToL4Metrics: cnt=4 avg=0.00us max=0.00us exceed_thresh_cnt=0\n"
             "SendToDrvMetrics: cnt=1 avg=0.01us max=0.01us exceed_thresh_cnt=0\n"),
       false,
       {"agent.result.delay",
        0,
        "最新记录块延时正常: DrvToL4Metrics(cnt=4,avg=0.00), SendToDrvMetrics(cnt=1,avg=0.01)",
        {}}},
      {"per-address names carry the address",
       Block(t, "DrvToL4Metrics[source_ip=10.0.0.9]: cnt=2 avg=7.125us max=9.00us exceed_thresh_cnt=0\n",
             "10.0.0.9"),
       false,
       {"agent.result.delay",
        0,
        "最新记录块延时正常: DrvToL4Metrics[source_ip=10.0.0.9](cnt=2,avg=7.12)",
        {}}},
      {"only the last block counts",
       Block(t, "DrvToL4Metrics: cnt=9 avg=9.00us\n", "10.0.0.1") +
           Block(t, "DrvToL4Metrics: cnt=0 avg=0.00us\n", "10.0.0.2"),
       false,
       {"agent.result.delay",
        0,
        "最新记录块中所有 Metrics cnt=0（当前无流量）: DrvToL4Metrics[source_ip=10.0.0.2](cnt=0,avg=0.00)",
        {}}},
      {"no metrics lines",
       Block(t, ""),
       false,
       {"agent.result.delay", 206, "记录块中未找到任何 Metrics 行", {}}},
      {"no metrics lines while warming up",
       Block(t, ""),
       true,
       {"agent.result.delay", 0, "记录块中暂无 Metrics 数据（agent 处于预热期，属正常）", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteResult(c.content);
    auto items = ResultItems(c.justStarted);
    // The delay item is at index 2, and it exists just when the data item passed.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2], c.want);
  }
}

TEST_F(AgentCheckTest, ResourceLimits) {
  // The path below the cgroup mount tells the versions apart: v2 has one tree for all controllers,
  // v1 has a separate tree for cpu and for memory.
  const std::string v2 = "sys/fs/cgroup/system.slice/lumo_agent.service/";
  const std::string v1cpu = "sys/fs/cgroup/cpu/system.slice/lumo_agent.service/";
  const std::string v1mem = "sys/fs/cgroup/memory/system.slice/lumo_agent.service/";
  // resource_limit is the last section, so the indented lines handed in become its keys. An empty
  // argument leaves the section without values.
  auto conf = [&](const std::string& limits) {
    return WriteConf("parser:\n  level: default\nresource_limit:\n" + limits);
  };
  // Replaces the whole unit file, so a setting that the argument leaves out is really absent and
  // not inherited from the healthy host.
  auto unit = [&](const std::string& props) {
    host_.WriteFile("usr/lib/systemd/system/lumo_agent.service", "[Service]\nExecStart=/x\n" + props);
  };
  const std::string full = "  cpu_cores: 0-1\n  cpu_usage_limit: 50\n  memory_limit: 512M\n";
  // The two confirmations recur in many expected messages, because a case that breaks one
  // comparison leaves the other cgroup note in place.
  const std::string cpuOK = "cgroup CPU 限制已生效: 50%（quota=50000, period=100000）";
  const std::string memOK = "cgroup 内存限制已生效: 512M (536870912 bytes)";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    CheckItem want;
  };
  // The first two cases pin down the rounding: 50999 of 100000 is cut to 50 and matches, 49999 is
  // cut to 49 and does not. Missing cgroup files keep the code at 0, as values that cannot be read
  // become notes. In failures the mismatches precede the notes whatever order the comparisons ran
  // in.
  const Case cases[] = {
      {"ratio truncated to 50",
       [&] { host_.WriteFile(v2 + "cpu.max", "50999 100000\n"); },
       {"agent.resource_limit",
        0,
        "资源限制配置一致（cpu_cores=0-1, cpu_usage=50%, memory=512M；cgroup CPU 限制已生效: "
        "50%（quota=50999, "
        "period=100000）；" +
            memOK + "）",
        {}}},
      {"ratio 49",
       [&] { host_.WriteFile(v2 + "cpu.max", "49999 100000\n"); },
       {"agent.resource_limit",
        303,
        "资源限制配置不一致:\n  cgroup CPU 限制不一致: 实际 49%（quota=49999, period=100000），期望 50%\n  " +
            memOK,
        {}}},
      {"cgroup v2 without a CPU limit",
       [&] { host_.WriteFile(v2 + "cpu.max", "max 100000\n"); },
       {"agent.resource_limit",
        303,
        "资源限制配置不一致:\n  cgroup CPU 限制未生效（cpu.cfs_quota_us=-1，期望 50%）\n  " + memOK,
        {}}},
      {"cgroup v1",
       [&] {
         // The v2 files must go first, since the quota is otherwise taken from them and the v1
         // files written below would have no effect.
         host_.Remove("sys/fs/cgroup/system.slice");
         host_.WriteFile(v1cpu + "cpu.cfs_quota_us", "50000\n");
         host_.WriteFile(v1cpu + "cpu.cfs_period_us", "100000\n");
         // This is 2^63 - 4096, the largest value that is a multiple of a 4 KiB page and the one
         // cgroup v1 shows when no limit is set. The expected item therefore calls it unlimited
         // instead of printing a byte difference.
         host_.WriteFile(v1mem + "memory.limit_in_bytes", "9223372036854771712\n");
       },
       {"agent.resource_limit",
        303,
        "资源限制配置不一致:\n  cgroup 内存限制未生效（无限制，期望 512M）\n  " + cpuOK,
        {}}},
      {"cgroup files missing",
       [&] { host_.Remove("sys/fs/cgroup"); },
       {"agent.resource_limit",
        0,
        "资源限制配置一致（cpu_cores=0-1, cpu_usage=50%, memory=512M；cgroup CPU 限制未检查（读取 "
        "cpu.cfs_quota_us 失败: open " +
            host_.Path(v1cpu + "cpu.cfs_quota_us") +
            ": no such file or directory；读取 cpu.max 也失败: open " + host_.Path(v1cpu + "cpu.max") +
            ": no such file or directory）；cgroup 内存限制未检查（读取 " +
            host_.Path(v1mem + "memory.limit_in_bytes") + " 失败: open " +
            host_.Path(v1mem + "memory.limit_in_bytes") + ": no such file or directory））",
        {}}},
      {"512m: unit text matches, cgroup comparison becomes a note",
       [&] {
         // The configuration and the unit have to change together: they then agree as text, and
         // what remains is the lower-case suffix that the byte comparison cannot parse.
         conf("  cpu_cores: 0-1\n  cpu_usage_limit: 50\n  memory_limit: 512m\n");
         unit("CPUAffinity=0-1\nCPUQuota=50%\nMemoryMax=512m\n");
       },
       {"agent.resource_limit",
        0,
        "资源限制配置一致（cpu_cores=0-1, cpu_usage=50%, memory=512m；" + cpuOK +
            "；cgroup 内存限制未检查（配置值 \"512m\" 解析失败: 解析 \"512m\" 失败: parsing \"512m\": "
            "invalid syntax））",
        {}}},
      {"unit text differs",
       [&] { unit("CPUAffinity=0-1\nCPUQuota=50%\nMemoryMax=512m\n"); },
       {"agent.resource_limit",
        303,
        "资源限制配置不一致:\n  service 文件中 MemoryMax 不一致: service='512m', conf='512M'\n  " + cpuOK +
            "\n  " + memOK,
        {}}},
      {"MemoryLimit when MemoryMax is absent",
       [&] { unit("CPUAffinity=0-1\nCPUQuota=50%\nMemoryLimit=512M\n"); },
       {"agent.resource_limit",
        0,
        "资源限制配置一致（cpu_cores=0-1, cpu_usage=50%, memory=512M；" + cpuOK + "；" + memOK + "）",
        {}}},
      {"unit without limits",
       [&] { unit(""); },
       {"agent.resource_limit",
        303,
        "资源限制配置不一致:\n  CPUAffinity 未设置（期望 cpu_cores=0-1）\n  service 文件中 CPUQuota "
        "未设置（期望 50%）\n  "
        "service 文件中 MemoryLimit/MemoryMax 均未设置（期望 512M）\n  " +
            cpuOK + "\n  " + memOK,
        {}}},
      {"quota text differs",
       [&] { unit("CPUAffinity=0-1\nCPUQuota=50.0%\nMemoryMax=512M\n"); },
       {"agent.resource_limit",
        303,
        "资源限制配置不一致:\n  service 文件中 CPUQuota 不一致: service='50.0%', conf='50%'\n  " + cpuOK +
            "\n  " + memOK,
        {}}},
      {"nothing configured",
       [&] {
         // Both sides are emptied. The cgroup of the healthy host still has limits, but without
         // configured values they are not looked at, so the message has no notes.
         conf("");
         unit("");
       },
       {"agent.resource_limit", 0, "资源限制配置一致（cpu_cores=(未绑核), cpu_usage=%, memory=）", {}}},
      {"affinity without cpu_cores",
       [&] {
         // The opposite of a missing affinity: the service is pinned to a core although the
         // configuration asks for no pinning.
         conf("");
         unit("CPUAffinity=3\n");
       },
       {"agent.resource_limit",
        303,
        "资源限制配置不一致:\n  cpu_cores 为空（不绑核）但 service 中仍设置了 CPUAffinity=3",
        {}}},
      {"no unit file",
       [&] { host_.Remove("usr/lib/systemd"); },
       {"agent.resource_limit",
        303,
        "读取 service 文件失败: open " + host_.Path("usr/lib/systemd/system/lumo_agent.service") +
            ": no such file or directory",
        {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the host is rebuilt first, the full limits are written next, and the case
    // comes last so that it can replace either the configuration or the unit.
    host_.SetUpHealthy();
    conf(full);
    c.setUp();
    EXPECT_EQ(checkServiceResourceLimit(host_.ConfPath(), host_.options()), c.want);
  }
  // Without a configuration there is nothing to compare, so the item passes with a message that
  // says the check was skipped.
  const std::string missing = host_.Path("etc/none.conf");
  EXPECT_EQ(checkServiceResourceLimit(missing, host_.options()),
            (CheckItem{"agent.resource_limit", 0, "配置文件不存在，跳过资源限制检查: " + missing, {}}));
}

// Administrators change the limits with drop-ins (systemctl edit) or a full replacement of
// the unit in /etc; systemd applies them over the shipped file, and so does the check.
TEST_F(AgentCheckTest, ResourceLimitsFollowDropInsAndOverrides) {
  // The three directories from which drop-ins are collected, in falling order of precedence for
  // files that share a name.
  const std::string etcDir = "etc/systemd/system/lumo_agent.service.d/";
  const std::string runDir = "run/systemd/system/lumo_agent.service.d/";
  const std::string libDir = "usr/lib/systemd/system/lumo_agent.service.d/";
  // The shipped limits are wrong on purpose, 30% and 256M against 50% and 512M, so a case can pass
  // just when its override is really applied.
  const std::string shipped = "[Service]\nExecStart=/x\nCPUAffinity=0-1\nCPUQuota=30%\nMemoryMax=256M\n";
  // Leaves out CPUAffinity, so a passing drop-in case also shows that settings are merged one by
  // one and the shipped affinity survives.
  const std::string fixed = "[Service]\nCPUQuota=50%\nMemoryMax=512M\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written over the shipped unit
    int wantCode;
    std::string wantFirstMismatch;  // "" when the item passes
  };
  // File names are ordered across the directories: 20-cpu.conf from /run beats 10-fix.conf from
  // /etc, although /etc ranks higher for equal names. An empty CPUAffinity clears the shipped
  // value instead of leaving it alone. The full replacement has to repeat the affinity, because
  // the shipped file is then no longer used.
  const Case cases[] = {
      {"shipped unit alone", {}, 303, "service 文件中 CPUQuota 不一致: service='30%', conf='50%'"},
      {"drop-in from systemctl edit", {{etcDir + "override.conf", fixed}}, 0, ""},
      {"later file name wins",
       {{etcDir + "10-fix.conf", fixed}, {runDir + "20-cpu.conf", "[Service]\nCPUQuota=80%\n"}},
       303,
       "service 文件中 CPUQuota 不一致: service='80%', conf='50%'"},
      {"a name in /etc hides the same name in /usr/lib",
       {{libDir + "override.conf", "[Service]\nCPUQuota=80%\n"}, {etcDir + "override.conf", fixed}},
       0,
       ""},
      {"an empty setting resets",
       {{etcDir + "override.conf", fixed + "CPUAffinity=\n"}},
       303,
       "CPUAffinity 未设置（期望 cpu_cores=0-1）"},
      {"only *.conf files count",
       {{etcDir + "override.conf.bak", fixed}},
       303,
       "service 文件中 CPUQuota 不一致: service='30%', conf='50%'"},
      {"full replacement in /etc (systemctl edit --full)",
       {{"etc/systemd/system/lumo_agent.service", "[Service]\nCPUAffinity=0-1\n" + fixed}},
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is not rebuilt between cases, so the overrides of the previous one are removed by
    // hand. The cgroup keeps its healthy values throughout, which leaves the unit text as the one
    // source of mismatches.
    host_.Remove("etc/systemd");
    host_.Remove("run/systemd");
    host_.Remove(libDir);
    host_.WriteFile("usr/lib/systemd/system/lumo_agent.service", shipped);
    for (const auto& [rel, text] : c.files) {
      host_.WriteFile(rel, text);
    }
    CheckItem item = checkServiceResourceLimit(host_.ConfPath(), host_.options());
    EXPECT_EQ(item.ErrCode, c.wantCode) << item.Message;
    // Compares the start of the message, as further mismatches and the cgroup notes may follow the
    // first one.
    if (!c.wantFirstMismatch.empty()) {
      EXPECT_TRUE(item.Message.starts_with("资源限制配置不一致:\n  " + c.wantFirstMismatch)) << item.Message;
    }
  }

  // An unreadable drop-in is reported like an unreadable unit file.
  host_.Remove("etc/systemd");
  // A directory with a matching name is picked up as a drop-in and then fails to read. Skipping it
  // silently would let the check judge settings that are incomplete.
  std::filesystem::create_directories(host_.Path(etcDir + "broken.conf"));
  CheckItem item = checkServiceResourceLimit(host_.ConfPath(), host_.options());
  EXPECT_EQ(item, (CheckItem{"agent.resource_limit",
                             303,
                             "读取 service 文件失败: read " + host_.Path(etcDir + "broken.conf") +
                                 ": is a directory",
                             {}}));
}

// Calls the reader directly to see its error texts. Through checkServiceResourceLimit the same
// errors would appear inside a note and leave the item passing.
TEST_F(AgentCheckTest, CgroupCPUQuotaErrors) {
  const std::string v2 = "sys/fs/cgroup/system.slice/lumo_agent.service/";
  const std::string v1 = "sys/fs/cgroup/cpu/system.slice/lumo_agent.service/";
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string err;
  };
  // The period is the divisor of the percentage, so zero and negative values are rejected as
  // errors. A cpu.max line needs both fields, quota and period.
  const Case cases[] = {
      {"cpu.max with one field", [&] { host_.WriteFile(v2 + "cpu.max", "50000\n"); },
       "cpu.max 格式异常: \"50000\""},
      {"cpu.max quota not a number", [&] { host_.WriteFile(v2 + "cpu.max", "x 100000\n"); },
       "解析 cpu.max quota 失败: parsing \"x\": invalid syntax"},
      {"cpu.max period zero", [&] { host_.WriteFile(v2 + "cpu.max", "5 0\n"); }, "cpu.max period 值异常: 0"},
      {"v1 period missing",
       [&] {
         // Removing the v2 slice makes the reader turn to the v1 files. The period file is left
         // unwritten, so the quota is read successfully and the error comes from the second file.
         host_.Remove("sys/fs/cgroup/system.slice");
         host_.WriteFile(v1 + "cpu.cfs_quota_us", "5000\n");
       },
       "读取 cpu.cfs_period_us 失败: open " + host_.Path(v1 + "cpu.cfs_period_us") +
           ": no such file or directory"},
      {"v1 period negative",
       [&] {
         host_.Remove("sys/fs/cgroup/system.slice");
         host_.WriteFile(v1 + "cpu.cfs_quota_us", "5000\n");
         host_.WriteFile(v1 + "cpu.cfs_period_us", "-5\n");
       },
       "cpu.cfs_period_us 值异常: -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.SetUpHealthy();
    c.setUp();
    auto got = readCgroupCPUQuota(host_.options());
    // Also guards the next line, because error() may be called just on a result without a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(ParseMemLimitBytes, SuffixesAndErrors) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
    std::string err;
  };
  // Suffixes are powers of 1024, so 64K is 65536, and surrounding spaces are ignored. A lower-case
  // "m" is not a suffix: it stays in the text and fails as a number, while "M" alone leaves an
  // empty number. 9999999999T would be about 1.1 * 10^22 bytes, beyond the 64-bit limit of about
  // 9.2 * 10^18, and must be an error instead of wrapping around.
  const Case cases[] = {
      {"512M", 536870912, ""},
      {" 2G ", int64_t{2} << 30, ""},
      {"1T", int64_t{1} << 40, ""},
      {"64K", 65536, ""},
      {"1048576", 1048576, ""},
      {"-1", -1, ""},
      {"512m", std::nullopt, "解析 \"512m\" 失败: parsing \"512m\": invalid syntax"},
      {"M", std::nullopt, "解析 \"M\" 失败: parsing \"\": invalid syntax"},
      {"", std::nullopt, "空字符串"},
      {"9999999999T", std::nullopt, "解析 \"9999999999T\" 失败: value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseMemLimitBytes(c.text);
    // A case either expects a value or an error text; an absent value selects the second branch,
    // and err is unused in the first.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(ParseLastTwoResultBlocks, LatestAndPrevious) {
  // The second header is indented and followed by spaces, and it must still be recognised as the
  // start of a block.
  auto blocks = parseLastTwoResultBlocks(
      "[STATS]\n2024-03-01T11:58:00+08:00 \nA\n"
      "  [STATS][10.0.0.1]  \n2024-03-01T11:59:00+08:00 \nB\n");
  ASSERT_TRUE(blocks.latest.has_value());
  EXPECT_EQ(blocks.latest->sourceIP, "10.0.0.1");
  // Lines are kept exactly as written, including the header and its spaces. The text ends in a
  // newline, which accounts for the empty last element.
  EXPECT_EQ(blocks.latest->lines,
            (std::vector<std::string>{"  [STATS][10.0.0.1]  ", "2024-03-01T11:59:00+08:00 ", "B", ""}));
  ASSERT_TRUE(blocks.previous.has_value());
  EXPECT_EQ(blocks.previous->sourceIP, "");
  ASSERT_TRUE(blocks.previous->timestamp.has_value());
  EXPECT_EQ(blocks.previous->timestamp->String(), "2024-03-01T11:58:00+08:00");

  // A latest block without a time takes the block before it as the previous one.
  blocks = parseLastTwoResultBlocks("[STATS]\n2024-03-01T11:58:00+08:00\n[STATS]\nno time\n");
  // Blocks are normally grouped into rounds by equal times. The latest block has no time to
  // compare here, so the direct neighbour is taken.
  ASSERT_TRUE(blocks.previous.has_value());
  EXPECT_FALSE(blocks.latest->timestamp.has_value());
  // Out-of-range times do not count as times.
  blocks = parseLastTwoResultBlocks("[STATS]\n2024-02-30T11:58:00+08:00\n");
  EXPECT_FALSE(blocks.latest->timestamp.has_value());
  // A header must match exactly: a space inside the brackets or lower-case letters make it an
  // ordinary line, and the text then has no block at all.
  EXPECT_FALSE(parseLastTwoResultBlocks("[STATS ]\n[stats]\n").latest.has_value());
}

// Reading the file backwards a chunk at a time finds what parsing it whole finds, wherever the
// chunk boundaries fall; a pod round of many blocks between the two latest rounds is skipped
// without being kept.
TEST(ReadLastTwoResultBlocks, SameAsParsingTheWholeFile) {
  // Builds one round of 200 blocks that share a time. Each has its own address and a numbered last
  // line, so picking a wrong block would show in the comparison.
  std::string podRound;
  for (int i = 0; i < 200; i++) {
    podRound +=
        fmt::format("[STATS][10.0.{}.{}]\n2024-03-01T11:59:00+08:00 \nlog_cnt=1\nA{}\n", i / 250, i % 250, i);
  }
  // Covers texts without blocks, with and without a final newline, and a lone header at the end of
  // the file. In one case the large round is the latest, so the search for the previous round must
  // pass over all 200 blocks; in the next it is the previous round itself.
  const std::vector<std::string> contents = {
      "",
      "\n",
      "no block at all\nstill none",
      "[STATS]\n2024-03-01T11:58:00+08:00\nA\n[STATS]\n2024-03-01T11:59:00+08:00\nB\n",
      "[STATS]\n2024-03-01T11:58:00+08:00\nA\n[STATS]\n2024-03-01T11:59:00+08:00\nB",  // no final newline
      "[STATS]\n2024-03-01T11:58:00+08:00\nA\n" + podRound,
      "[STATS]\n2024-03-01T11:57:00+08:00\n" + podRound + "[STATS]\n2024-03-01T12:00:00+08:00\nlast\n\n",
      "[STATS]\n2024-03-01T11:58:00+08:00\n[STATS]\nno time\n",
      "[STATS]",
  };
  testing::FakeHost host;
  for (size_t i = 0; i < contents.size(); i++) {
    std::string path = host.WriteFile(fmt::format("result{}", i), contents[i]);
    // The parser that sees the whole text serves as the reference, so no expected values have to
    // be written out for the contents.
    lastTwoBlocks want = parseLastTwoResultBlocks(contents[i]);
    // A chunk of one byte puts a boundary at each position, including inside headers and times.
    // The small sizes shift the boundaries, and the largest exceeds each of these contents, so the
    // file fits into one read.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("content {} chunk {}", i, chunk));
      auto got = readLastTwoResultBlocks(path, chunk);
      ASSERT_TRUE(got.has_value()) << got.error();
      // Presence is asserted first so that the comparisons below do not access an empty optional
      // on either side.
      ASSERT_EQ(got->latest.has_value(), want.latest.has_value());
      if (want.latest) {
        EXPECT_EQ(got->latest->sourceIP, want.latest->sourceIP);
        EXPECT_EQ(got->latest->lines, want.latest->lines);
        EXPECT_EQ(got->latest->timestamp.has_value(), want.latest->timestamp.has_value());
      }
      ASSERT_EQ(got->previous.has_value(), want.previous.has_value());
      if (want.previous) {
        EXPECT_EQ(got->previous->sourceIP, want.previous->sourceIP);
        ASSERT_TRUE(got->previous->timestamp.has_value() == want.previous->timestamp.has_value());
        if (want.previous->timestamp) {
          EXPECT_EQ(got->previous->timestamp->String(), want.previous->timestamp->String());
        }
      }
    }
  }
  // A file that cannot be opened is an error, unlike an empty file, which is a successful read
  // without blocks.
  EXPECT_FALSE(readLastTwoResultBlocks(host.Path("missing")).has_value());
}

}  // namespace
}  // namespace lumo::checker
