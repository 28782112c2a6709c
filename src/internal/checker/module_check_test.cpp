/*
 * Runs the module group's checks against a host whose commands and files are scripted through
 * host_, and compares complete items, including the exact message text and report data. SetUp
 * gives each test a healthy host; the test then changes one command's output, one file or the
 * configuration and calls the check again. The changes add up within a test, so the order of steps
 * matters where a file is removed and later recreated. The rule helpers are tested directly,
 * without a host.
 */
#include <gtest/gtest.h>

#include "internal/checker/checker.h"
#include "internal/checker/checker_test_support.h"
#include "internal/checker/checks.h"

namespace lumo::checker {
namespace {

using models::CheckItem;
using Report = std::map<std::string, std::string>;

class ModuleCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.SetUpHealthy(); }
  // Each call overwrites the same file, so only the latest configuration is in effect.
  std::string WriteConf(const std::string& text) { return host_.WriteFile("etc/lumo_agent.conf", text); }
  // Items must be indented below rules. With an empty argument the rules key holds null, which
  // expandConfigRulesFromText treats as no rules.
  std::string Rules(const std::string& rulesYaml) { return WriteConf("kernel:\n  rules:\n" + rulesYaml); }

  checker::testing::FakeHost host_;
};

TEST_F(ModuleCheckTest, HealthyHostPassesEveryItem) {
  std::string status = host_.Path("sys/kernel/debug/lumo/status");
  // Comparing the whole vector fixes the number and order of items as well as their report data.
  // The 65 is the size of AllKnownKeys, so adding a key there changes this text and the ones in
  // StatusFileAndKeys.
  std::vector<CheckItem> want{
      {"module.loaded", 0, "lumo 模块已加载", {}},
      {"module.enable_lumo", 0, "enable_lumo=2（正常）", {}},
      {"module.rule", 0, "规则一致: 2 条规则匹配", {}},
      {"module.debugfs_status", 0, "debugfs status 可读: " + status, {}},
      {"module.debugfs_status_keys", 0, "debugfs status all 65 keys present", {}},
      {"module.monitor_mode",
       0,
       "monitor_mode=0 (level=default)",
       {{"actual_monitor_mode", "0"}, {"expected_monitor_mode", "0"}}},
      {"module.atomic_wrt", 0, "atomic_wrt=2", {{"atomic_wrt", "2"}}},
  };
  EXPECT_EQ(CheckModule(host_.ConfPath(), host_.options()), want);
}

TEST_F(ModuleCheckTest, ModuleLoaded) {
  host_.Command("lsmod", "Module  Size  Used by\nnf_tables 1 0\n");
  EXPECT_EQ(checkModuleLoaded(),
            (CheckItem{"module.loaded", 101, "lumo 模块未加载（lsmod | grep lumo 无输出）", {}}));
  // The output names the module but the command exits with 1: the exit status decides, and the
  // output is not searched.
  host_.Command("lsmod", "lumo 1 0\n", 1);
  EXPECT_EQ(checkModuleLoaded(), (CheckItem{"module.loaded", 101, "执行 lsmod 失败: exit status 1", {}}));
  // A program that cannot be started gives the same code as one that fails, and only the reason in
  // the message changes.
  host_.RemoveProgram("lsmod");
  EXPECT_EQ(
      checkModuleLoaded(),
      (CheckItem{
          "module.loaded", 101, "执行 lsmod 失败: exec: \"lsmod\": executable file not found in $PATH", {}}));
}

TEST_F(ModuleCheckTest, EnableLUMO) {
  struct Case {
    std::string out;
    int rc;
    CheckItem want;
  };
  // The second and fourth rows separate two cases: an empty output with exit 0 is a found but
  // wrong value, while a correct "2" with exit 255 is discarded as a failed lookup.
  const Case cases[] = {
      {"2\n", 0, {"module.enable_lumo", 0, "enable_lumo=2（正常）", {}}},
      {"", 0, {"module.enable_lumo", 102, "enable_lumo=，期望值为 2（正常运行中）", {}}},
      {"1\n", 0, {"module.enable_lumo", 102, "enable_lumo=1，期望值为 2（正常运行中）", {}}},
      {"2\n",
       255,
       {"module.enable_lumo", 102, "获取 enable_lumo 失败（sysctl net.lumo.enable_lumo 无输出）", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + "/" + std::to_string(c.rc));
    host_.Command("sysctl -n net.lumo.enable_lumo", c.out, c.rc);
    EXPECT_EQ(checkEnableLUMO(), c.want);
  }
}

TEST_F(ModuleCheckTest, RuleComparison) {
  // parseLumoctlRules starts collecting at a line beginning with idx, so each listing needs this
  // header before its rows.
  const std::string header = "idx dir family src dst sport dport\n";
  struct Case {
    const char* name;
    std::string rules;  // kernel.rules items
    std::string listing;
    int code;
    std::string message;
  };
  // In the first row the source ports split into 80 and 443 and the empty destination gives one
  // empty port, so one configured item expands to two rules. The listing's any values become
  // empty, and both rules match. In the duplicate row two configured rules meet one listed rule,
  // and the message reports 1 because it counts the listed ones.
  const Case cases[] = {
      {"ports 80,443 x empty against listed any",
       "    - dir: out\n      src_ports: 80, 443\n      dst_ports: \"\"\n",
       header + "0 out ipv4 any any 80 any\n1 out ipv4 any any 443 any\n", 0, "规则一致: 2 条规则匹配"},
      {"host addresses get their full prefix", "    - {dir: in, src_ip: 10.0.0.1, dst_ip: 'fe80::1'}\n",
       header + "0 in ipv4 10.0.0.1/32 fe80::1/128 any any\n", 0, "规则一致: 1 条规则匹配"},
      {"empty direction is both", "    - {src_ip: 10.0.0.0/8}\n",
       header + "0 both ipv4 10.0.0.0/8 any any any\n", 0, "规则一致: 1 条规则匹配"},
      {"listed direction compares exactly", "    - {src_ip: 10.0.0.0/8}\n",
       header + "0 BOTH ipv4 10.0.0.0/8 any any any\n", 104,
       "规则不一致: 期望 1 条, 实际 1 条, 缺失 1 条(前1: [{dir=both src=10.0.0.0/8 dst= sport= dport=}]), "
       "多余 1 条(前1: [{dir=BOTH src=10.0.0.0/8 dst= sport= dport=}])"},
      {"duplicate configured rules against one listed",
       "    - {dir: out, dst_ports: 22}\n    - {dir: out, dst_ports: 22}\n",
       header + "0 out ipv4 any any any 22\n", 0, "规则一致: 1 条规则匹配"},
      {"five missing rules show three", "    - {dir: out, src_ports: '1,2,3,4,5'}\n", header, 104,
       "规则不一致: 期望 5 条, 实际 0 条, 缺失 5 条(前3: [{dir=out src= dst= sport=1 dport=} "
       "{dir=out src= dst= sport=2 dport=} {dir=out src= dst= sport=3 dport=}])"},
      {"only extra rules", "", header + "0 out ipv4 any any 80 any\n", 104,
       "规则不一致: 期望 0 条, 实际 1 条, 多余 1 条(前1: [{dir=out src= dst= sport=80 dport=}])"},
      {"rule with every value empty is skipped", "    - {family: ipv4}\n", header, 0,
       "规则一致: 配置无规则，lumoctl 无规则"},
      {"rows before the header and short rows are ignored", "",
       "0 out ipv4 any any 80 any\n" + header + "1 out ipv4 any any\n\n", 0,
       "规则一致: 配置无规则，lumoctl 无规则"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conf = Rules(c.rules);
    host_.Command("lumoctl list", c.listing);
    auto items = checkRulesViaLumoctl(conf);
    // ASSERT stops the test here when the count is wrong, which keeps the index below within
    // bounds.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (CheckItem{"module.rule", c.code, c.message, {}}));
  }
}

TEST_F(ModuleCheckTest, RuleListingFails) {
  // The text printed by the failing command is not parsed as a listing, and the configured rules
  // are not reported as missing.
  host_.Command("lumoctl list", "usage\n", 2);
  auto items = checkRulesViaLumoctl(host_.ConfPath());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (CheckItem{"module.rule", 104, "lumoctl list 执行失败: exit status 2", {}}));
}

TEST(RuleHelpers, NormalizeAndSplit) {
  EXPECT_EQ(normalizeCIDR(" 10.0.0.1 "), "10.0.0.1/32");
  EXPECT_EQ(normalizeCIDR("fe80::1"), "fe80::1/128");
  EXPECT_EQ(normalizeCIDR("10.0.0.0/8"), "10.0.0.0/8");
  // Blank text must stay empty, not turn into "/32", or an unset address would no longer equal a
  // listed any.
  EXPECT_EQ(normalizeCIDR("  "), "");
  EXPECT_EQ(splitOrEmpty(" 80, ,443 ,"), (std::vector<std::string>{"80", "443"}));
  // Separators alone count as no ports, which is the single empty element and not an empty vector.
  EXPECT_EQ(splitOrEmpty(" , "), (std::vector<std::string>{""}));
  EXPECT_EQ(splitOrEmpty(""), (std::vector<std::string>{""}));
  EXPECT_EQ(normalizeDir(" "), "both");
  EXPECT_EQ(getExpectedMonitorMode("all"), "1");
  // The level is compared with its case, so the upper-case spelling gets the default mode.
  EXPECT_EQ(getExpectedMonitorMode("ALL"), "0");
  // A configuration that is not YAML yields no rules.
  EXPECT_TRUE(expandConfigRulesFromText("kernel: [").empty());
  EXPECT_TRUE(expandConfigRules("/nonexistent/lumo.conf").empty());
}

TEST_F(ModuleCheckTest, StatusFileAndKeys) {
  const std::string status = host_.Path("sys/kernel/debug/lumo/status");
  auto opts = host_.options();

  // With the file gone the first check fails and the second passes as skipped, so the same cause
  // is not counted twice.
  host_.Remove("sys/kernel/debug/lumo/status");
  EXPECT_EQ(checkDebugfsStatusFile(opts),
            (CheckItem{"module.debugfs_status",
                       106,
                       "debugfs status 不存在或不可读: stat " + status + ": no such file or directory",
                       {}}));
  EXPECT_EQ(checkDebugfsStatusKeys(opts),
            (CheckItem{"module.debugfs_status_keys",
                       0,
                       "skipped: file not readable (covered by module.debugfs_status)",
                       {}}));

  // A directory in place of the file gets past opening and fails on reading, which reaches the
  // second skip branch in checkDebugfsStatusKeys.
  std::filesystem::create_directories(status);
  EXPECT_EQ(checkDebugfsStatusFile(opts),
            (CheckItem{"module.debugfs_status", 106, "debugfs status 路径是目录而非文件: " + status, {}}));
  EXPECT_EQ(checkDebugfsStatusKeys(opts).Message,
            "skipped: module.debugfs_status read failed (read " + status + ": is a directory)");
  // The directory has to go before the cases below can write a regular file at the same path.
  host_.Remove("sys/kernel/debug/lumo/status");

  struct Case {
    std::vector<std::string> without;
    std::string extra;
    CheckItem want;
  };
  // The first two rows sit on either side of the preview limit: six missing keys show five names
  // and an ellipsis, five show all and none. The names come out in the order of AllKnownKeys,
  // whatever the order in without.
  const Case cases[] = {
      {{"dropped", "retrans", "timeouts", "in_errs", "win_probe", "ss_retrans"},
       "",
       {"module.debugfs_status_keys",
        107,
        "debugfs status missing 6/65 keys: [dropped, retrans, timeouts, in_errs, win_probe, ...]",
        {}}},
      {{"toobig", "sd_drop", "qd_drops", "ptype_all", "retrans"},
       "",
       {"module.debugfs_status_keys",
        107,
        "debugfs status missing 5/65 keys: [toobig, sd_drop, qd_drops, ptype_all, retrans]",
        {}}},
      // A value that does not parse counts as missing.
      {{"toobig"},
       "toobig: -1\n",
       {"module.debugfs_status_keys", 107, "debugfs status missing 1/65 keys: [toobig]", {}}},
      {{}, "unknown_key: 5\n", {"module.debugfs_status_keys", 0, "debugfs status all 65 keys present", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.Message);
    // Each case rewrites the whole file. For the negative value, toobig is first left out and then
    // appended as -1, so the line that does not parse is the only one with that key.
    host_.WriteFile("sys/kernel/debug/lumo/status",
                    checker::testing::FakeHost::StatusText(c.without) + c.extra);
    EXPECT_EQ(checkDebugfsStatusKeys(opts), c.want);
  }
}

TEST_F(ModuleCheckTest, MonitorModeAndAtomicWrt) {
  auto opts = host_.options();
  // Level all with the module in mode 0: passes, the difference travels in the report data.
  std::string conf = WriteConf("parser:\n  level: all\n");
  EXPECT_EQ(checkMonitorMode(conf, opts),
            (CheckItem{"module.monitor_mode", 0, "monitor_mode 不一致: actual=0, expected=1 (level=all)",
                       Report{{"actual_monitor_mode", "0"}, {"expected_monitor_mode", "1"}}}));

  // Without the sysctl key the parameter files answer.
  host_.ForgetCommand("sysctl -n net.lumo.monitor_mode");
  host_.ForgetCommand("sysctl -n net.lumo.atomic_wrt");
  // The space and newline around the 1 show that the file's text is trimmed before it is compared
  // with the expected mode.
  host_.WriteFile("sys/module/lumo/parameters/monitor_mode", " 1\n");
  host_.WriteFile("sys/module/lumo/parameters/atomic_wrt", "0\n");
  EXPECT_EQ(checkMonitorMode(conf, opts),
            (CheckItem{"module.monitor_mode", 0, "monitor_mode=1 (level=all)",
                       Report{{"actual_monitor_mode", "1"}, {"expected_monitor_mode", "1"}}}));
  EXPECT_EQ(checkAtomicWrt(opts),
            (CheckItem{"module.atomic_wrt", 0, "atomic_wrt=0", Report{{"atomic_wrt", "0"}}}));

  // Now neither sysctl nor a parameter file can answer, so both checks give their not-available
  // codes with empty report data.
  host_.Remove("sys/module/lumo");
  EXPECT_EQ(checkMonitorMode(conf, opts),
            (CheckItem{"module.monitor_mode", 108, "monitor_mode 参数不可用（内核模块可能不支持）", {}}));
  EXPECT_EQ(checkAtomicWrt(opts),
            (CheckItem{"module.atomic_wrt", 109, "atomic_wrt 参数不可用（内核模块可能不支持）", {}}));
}

TEST_F(ModuleCheckTest, ModuleAbsentFailsItemsIndependently) {
  host_.Command("lsmod", "Module Size Used by\n");
  host_.ForgetCommand("sysctl -n net.lumo.enable_lumo");
  host_.ForgetCommand("sysctl -n net.lumo.monitor_mode");
  host_.ForgetCommand("sysctl -n net.lumo.atomic_wrt");
  host_.RemoveProgram("lumoctl");
  // Removing sys takes away the debugfs status file and the parameter files together, so the
  // fallback in moduleParam finds nothing either.
  host_.Remove("sys");
  std::vector<int> codes;
  for (const auto& item : CheckModule(host_.ConfPath(), host_.options())) {
    codes.push_back(item.ErrCode);
  }
  // All seven items are still returned. The 0 belongs to the status keys item, which is skipped
  // because the missing file is already reported as 106 just before it.
  EXPECT_EQ(codes, (std::vector<int>{101, 102, 104, 106, 0, 108, 109}));
}

}  // namespace
}  // namespace lumo::checker
