/*
 * Runs the check command in-process against a fixture host and compares exit status, report and
 * error text in full. The expected report is assembled from a table of healthy lines, filtered by
 * scope and skip text, and failure tests edit that report in the places where one broken item
 * shows. A final test starts the built program as a child process and covers what is predictable
 * outside the fixture.
 */
#include "cmd/lumo_check/check_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/checker/checker_test_support.h"
#include "internal/testing/emulator.h"
#include "internal/utils/run_command.h"
#include "internal/utils/version.h"

namespace lumo::checkcmd {
namespace {

// Spelled out in full and not built from the command's own constants, so a change to any option
// text shows up here. The options come in alphabetical order, although RunCheckCommand registers
// scope before conf.
const char* const kUsage =
    "lumo_check - LUMO 系统自检工具\n"
    "\n"
    "用法:\n"
    "  lumo_check [选项]\n"
    "\n"
    "选项:\n"
    "  -conf string\n"
    "    \t配置文件路径 (default \"/etc/lumo_agent.conf\")\n"
    "  -scope string\n"
    "    \t检查范围: all|module|agent|config (default \"all\")\n"
    "  -skip string\n"
    "    \t跳过指定检查项（逗号分隔，支持前缀匹配，如 result 可跳过所有 agent.result.* 项）\n"
    "  -version\n"
    "    \tprint the version and exit\n"
    "\n"
    "检查范围说明:\n"
    "  all    - 检查所有项（默认）\n"
    "  module - 检查内核模块状态（lsmod、sysctl 参数、端口配置、debugfs status 文件、debugfs status 65 个 "
    "key）\n"
    "  agent  - 检查 agent 服务状态（service、result 文件、资源限制）\n"
    "  config - 检查配置文件（存在性、格式、资源限制配置）\n"
    "\n"
    "退出码:\n"
    "  0  - 所有检查通过\n"
    "  1  - 存在检查失败项（详见输出）\n"
    "  2  - 参数错误\n";

struct RunOutput {
  int status;
  std::string out;
  std::string err;
};

// Every test starts from a host on which all items pass; a test that wants a failure changes that
// host before it calls Exec.
class CheckCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.SetUpHealthy(); }

  // The two streams are captured apart, so a test can tell that the report stays off err and that
  // usage text stays off out.
  RunOutput Exec(std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = RunCheckCommand(args, out, err, host_.options());
    return {status, out.str(), err.str()};
  }

  // The report lines of the healthy fixture host, in run order.
  std::vector<std::pair<std::string, std::string>> HealthyLines() {
    const std::string conf = host_.ConfPath();
    // The name is kept beside its line so that PassingReport can filter without parsing. Order
    // matters, since whole reports are compared: 7 module items, 6 agent items and 7 config items.
    // Names are padded to 40 characters, so module.loaded with its 13 is followed by 27 spaces and
    // the separating one.
    return {
        {"module.loaded", "  [OK]   module.loaded                            lumo 模块已加载"},
        {"module.enable_lumo", "  [OK]   module.enable_lumo                       enable_lumo=2（正常）"},
        {"module.rule", "  [OK]   module.rule                              规则一致: 2 条规则匹配"},
        {"module.debugfs_status", "  [OK]   module.debugfs_status                    debugfs status 可读: " +
                                      host_.Path("sys/kernel/debug/lumo/status")},
        {"module.debugfs_status_keys",
         "  [OK]   module.debugfs_status_keys               debugfs status all 65 keys present"},
        {"module.monitor_mode",
         "  [OK]   module.monitor_mode                      monitor_mode=0 (level=default)"},
        {"module.atomic_wrt", "  [OK]   module.atomic_wrt                        atomic_wrt=2"},
        {"agent.service", "  [OK]   agent.service                            lumo_agent service 正在运行"},
        {"agent.kelp", "  [OK]   agent.kelp                               kelp 正常运行（pid=1234）"},
        {"agent.result.exist",
         "  [OK]   agent.result.exist                       result 文件存在，最后修改时间: 2024-03-01 "
         "11:59:00"},
        {"agent.result.data",
         "  [OK]   agent.result.data                        找到最新 [STATS] 记录块，两轮间隔 60s（采集周期 "
         "60s）"},
        {"agent.result.delay",
         "  [OK]   agent.result.delay                       最新记录块延时正常: "
         "DrvToL4Metrics(cnt=5,avg=12.50), "
         "TcpToAckMetrics(cnt=3,avg=100.25)"},
        {"agent.resource_limit",
         "  [OK]   agent.resource_limit                     资源限制配置一致（cpu_cores=0-1, cpu_usage=50%, "
         "memory=512M；cgroup CPU 限制已生效: 50%（quota=50000, period=100000）；cgroup 内存限制已生效: 512M "
         "(536870912 bytes)）"},
        {"config.file.exist", "  [OK]   config.file.exist                        配置文件存在: " + conf},
        {"config.file.parse",
         "  [OK]   config.file.parse                        配置文件格式正常（YAML 解析成功，包含所有必要 "
         "section）"},
        {"config.resource_limit",
         "  [OK]   config.resource_limit                    资源限制配置完整（cpu_cores=0-1, "
         "cpu_usage_limit=50, "
         "memory_limit=512M）"},
        {"config.level", "  [OK]   config.level                             parser.level=default 配置合法"},
        {"config.threshold",
         "  [OK]   config.threshold                         level=default 下所有必要阈值已正确配置"},
        {"config.delay_export.threshold",
         "  [OK]   config.delay_export.threshold            delay_export 收发导出阈值已正确配置"},
        {"config.level.report",
         "  [OK]   config.level.report                      当前采集配置: level=default"},
    };
  }

  // The whole report of a passing run over the items whose names start with prefix.
  std::string PassingReport(const std::string& scope, const std::string& prefix,
                            const std::string& skip = "") {
    std::string body;
    int n = 0;
    for (const auto& [name, line] : HealthyLines()) {
      // The skip text is looked for anywhere in the name, which is not how the -skip option is
      // passed, so callers choose a text that hits the same items. The check for an empty skip is
      // needed because find("") returns 0 and not npos, which would drop every item.
      if (name.starts_with(prefix) && (skip.empty() || name.find(skip) == std::string::npos)) {
        body += line + "\n";
        n++;
      }
    }
    return "=== LUMO 自检报告 [scope=" + scope + "] ===\n\n" + body + "\n=== 汇总: 共 " + std::to_string(n) +
           " 项，通过 " + std::to_string(n) + " 项，失败 0 项 ===\n";
  }

  checker::testing::FakeHost host_;
};

TEST_F(CheckCommandTest, EveryScopePassingReport) {
  struct Case {
    std::vector<std::string> args;
    std::string scope;
    std::string prefix;
  };
  // Covers no options at all, a value given separately or after an equals sign, one or two dashes,
  // and mixed case. The expected header carries the lower-case scope, since that is what the
  // checker is given.
  const Case cases[] = {
      {{}, "all", ""},
      {{"-scope", "module"}, "module", "module."},
      {{"-scope=agent"}, "agent", "agent."},
      {{"--scope", "config"}, "config", "config."},
      {{"-scope", "MODULE"}, "module", "module."},
      {{"-scope", "All"}, "all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    // Added to every case, so even the one without options reads the fixture's configuration and
    // not the default path.
    args.push_back("-conf=" + host_.ConfPath());
    RunOutput r = Exec(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, PassingReport(c.scope, c.prefix));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CheckCommandTest, OneFailingItemIsPrintedTwiceAndExitsOne) {
  // The faked sysctl now answers 1 where the healthy host has 2, which fails this one item with
  // code 102.
  host_.Command("sysctl -n net.lumo.enable_lumo", "1\n");
  RunOutput r = Exec({"-scope", "module", "-conf", host_.ConfPath()});
  EXPECT_EQ(r.status, 1);
  // Starts from the passing report and edits it in three places: the item's line turns from OK to
  // FAIL, the summary goes from 7 and 0 to 6 and 1 with the total still 7, and the details block
  // is added. If a searched text were absent, replace would throw on the npos position.
  std::string want = PassingReport("module", "module.");
  const std::string okLine = "  [OK]   module.enable_lumo                       enable_lumo=2（正常）\n";
  want.replace(want.find(okLine), okLine.size(),
               "  [FAIL] module.enable_lumo                       [errcode=102] enable_lumo=1，期望值为 "
               "2（正常运行中）\n");
  want.replace(want.find("通过 7 项，失败 0 项"), std::string("通过 7 项，失败 0 项").size(),
               "通过 6 项，失败 1 项");
  want += "\n失败项详情:\n  - [errcode=102] module.enable_lumo: enable_lumo=1，期望值为 2（正常运行中）\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(CheckCommandTest, MultiLineMessagesPrintAsTheyAre) {
  // In cgroup v2 a quota of max means no CPU limit; the expected message shows it as -1 against
  // the configured 50%.
  host_.WriteFile("sys/fs/cgroup/system.slice/lumo_agent.service/cpu.max", "max 100000\n");
  // The three skip words remove five of the six agent items, since result covers three of them.
  // Only agent.resource_limit is left, hence a total of 1.
  RunOutput r = Exec({"-scope", "agent", "-conf", host_.ConfPath(), "-skip", "result,kelp,service"});
  EXPECT_EQ(r.status, 1);
  // The memory line reports success inside a failing message. The text is expected twice, in the
  // item list and in the details, with its line breaks and indents unchanged.
  const std::string msg =
      "资源限制配置不一致:\n  cgroup CPU 限制未生效（cpu.cfs_quota_us=-1，期望 50%）\n  cgroup "
      "内存限制已生效: 512M "
      "(536870912 bytes)";
  EXPECT_EQ(r.out,
            "=== LUMO 自检报告 [scope=agent] ===\n\n"
            "  [FAIL] agent.resource_limit                     [errcode=303] " +
                msg +
                "\n"
                "\n=== 汇总: 共 1 项，通过 0 项，失败 1 项 ===\n"
                "\n失败项详情:\n  - [errcode=303] agent.resource_limit: " +
                msg + "\n");
}

TEST_F(CheckCommandTest, SkipList) {
  RunOutput r = Exec({"-conf", host_.ConfPath(), "-skip", "result"});
  EXPECT_EQ(r.status, 0);
  // Three agent.result items drop out, so 17 of the 20 remain. They are missing from the total as
  // well and are not counted as passed.
  EXPECT_EQ(r.out, PassingReport("all", "", ".result."));

  // This value splits into an empty piece, a blank and another empty piece. All are dropped, so
  // nothing is skipped and the full report is expected.
  r = Exec({"-conf", host_.ConfPath(), "-skip", ", ,"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, PassingReport("all", ""));

  EXPECT_EQ(parseSkipList(" result , ,kelp,"), (std::vector<std::string>{"result", "kelp"}));
  EXPECT_TRUE(parseSkipList("").empty());
}

// An empty value is not the same as leaving the option out: it replaces the flag's default path,
// so the checker falls back to its own default and prints the notice.
TEST_F(CheckCommandTest, EmptyConfPrintsNoticeFirst) {
  // The fixture's default path is the healthy configuration.
  RunOutput r = Exec({"-scope", "config", "-conf", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[提示] 未指定配置文件，使用默认路径: " + host_.ConfPath() + "\n" +
                       PassingReport("config", "config."));
}

TEST_F(CheckCommandTest, UsageAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
  };
  // Rows without a fourth value expect nothing on out. Help goes to err but still exits 0, while
  // the version goes to out. An unknown option or a missing value prints its message followed by
  // the usage text; a bad scope prints its message alone.
  const Case cases[] = {
      {{"-version"}, 0, "", std::string("lumo_check ") + Version + "\n"},
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"-scope", "foo"}, 2, "错误: 无效的 scope 'foo'，支持: all|module|agent|config\n"},
      {{"-scope=Foo"}, 2, "错误: 无效的 scope 'Foo'，支持: all|module|agent|config\n"},
      {{"-bogus"}, 2, std::string("flag provided but not defined: -bogus\n") + kUsage},
      {{"-scope"}, 2, std::string("flag needs an argument: -scope\n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunOutput r = Exec(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(PrintResult, LongNamesAreNotCut) {
  models::CheckResult result;
  result.Scope = "all";
  // This name has 49 characters. The width of 40 is only a minimum, so it is printed whole with
  // one space after it, while x is padded with 39 spaces.
  const std::string longName = "agent.a_name_that_is_longer_than_forty_characters";
  result.Items = {{longName, 0, "ok", {}}, {"x", 204, "bad", {}}};
  // printResult does not derive this list from the item codes, so it has to be filled by hand. The
  // summary then counts 2 - 1 = 1 item as passed.
  result.Errors = {result.Items[1]};
  std::ostringstream out;
  printResult(result, out);
  EXPECT_EQ(out.str(),
            "=== LUMO 自检报告 [scope=all] ===\n\n"
            "  [OK]   " +
                longName +
                " ok\n"
                "  [FAIL] x                                        [errcode=204] bad\n"
                "\n=== 汇总: 共 2 项，通过 1 项，失败 1 项 ===\n"
                "\n失败项详情:\n  - [errcode=204] x: bad\n");
}

// The installed program, run as an operator would. Only the config scope is deterministic
// outside a fixture host: the other groups look at this machine's module and services.
TEST(LumoCheckBinary, RunsLikeAnOperatorWould) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "starts our program as a child process, which the emulator cannot";
  }
  checker::testing::FakeHost host;
  // A child process cannot be handed the fixture's checker options, so the configuration is
  // written to a file and passed by path with -conf.
  std::string conf =
      host.WriteFile("etc/lumo_agent.conf", checker::testing::FakeHost::HealthyConf("/opt/lumo_agent/"));

  // Usage and option errors are written to stderr, so it has to be merged for the text to appear
  // in out. The runs that print a report leave it out.
  auto help = RunCommand({LUMO_CHECK_BINARY, "-h"}, RunOptions{.mergeStderr = true});
  ASSERT_TRUE(help.has_value()) << help.error();
  EXPECT_EQ(help->exitStatus, 0);
  EXPECT_EQ(help->out, kUsage);

  auto bad = RunCommand({LUMO_CHECK_BINARY, "-scope", "foo"}, RunOptions{.mergeStderr = true});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->exitStatus, 2);
  EXPECT_EQ(bad->out, "错误: 无效的 scope 'foo'，支持: all|module|agent|config\n");

  auto ok = RunCommand({LUMO_CHECK_BINARY, "-scope", "CONFIG", "-conf", conf});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->exitStatus, 0);
  // Checks only the header, the first item and, below, the summary with all 7 config items passed.
  // The upper-case scope on the command line shows as config.
  EXPECT_TRUE(ok->out.starts_with("=== LUMO 自检报告 [scope=config] ===\n\n  [OK]   config.file.exist "))
      << ok->out;
  EXPECT_TRUE(ok->out.ends_with("\n=== 汇总: 共 7 项，通过 7 项，失败 0 项 ===\n")) << ok->out;

  // The file exists but has no content, so the existence item passes and the parse item names all
  // five sections as missing.
  std::string empty = host.WriteFile("etc/empty.conf", "");
  auto failing = RunCommand({LUMO_CHECK_BINARY, "-scope=config", "-conf=" + empty});
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->exitStatus, 1);
  // The searched text joins the details heading directly to the parse failure, so that must be the
  // first failed item. Whatever fails after it is left open.
  EXPECT_NE(failing->out.find(
                "\n失败项详情:\n  - [errcode=302] config.file.parse: 配置文件缺少必要 section: global, "
                "collector, parser, pusher, resource_limit\n"),
            std::string::npos)
      << failing->out;
}

}  // namespace
}  // namespace lumo::checkcmd
