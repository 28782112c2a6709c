/*
 * Checks the configuration group by writing files on a fake host and comparing the resulting
 * items, including the exact message texts and numeric codes. Some tests run the whole group
 * through CheckConfig, which also fixes the order and number of items; the others call one check
 * at a time from a table of cases. Codes are written as plain numbers, so renumbering an error
 * code shows up here. The fixture rewrites one configuration file, so a path stays the same from
 * case to case while its content changes.
 */
#include <gtest/gtest.h>

#include "internal/checker/checker.h"
#include "internal/checker/checker_test_support.h"
#include "internal/checker/checks.h"

namespace lumo::checker {
namespace {

using models::CheckItem;

// Keeps one fake host per test. Write puts the text at a fixed path and returns that path, so a
// second call in the same test replaces the earlier configuration.
class ConfigCheckTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) { return host_.WriteFile("etc/lumo_agent.conf", text); }
  checker::testing::FakeHost host_;
};

TEST_F(ConfigCheckTest, HealthyFileGivesSevenPassingItems) {
  std::string path = Write(checker::testing::FakeHost::HealthyConf("/opt/lumo_agent/"));
  // The whole vector is compared, so order and count matter as much as the texts. Seven items also
  // means that the web check adds none for this configuration.
  std::vector<CheckItem> want{
      {"config.file.exist", 0, "配置文件存在: " + path, {}},
      {"config.file.parse", 0, "配置文件格式正常（YAML 解析成功，包含所有必要 section）", {}},
      {"config.resource_limit",
       0,
       "资源限制配置完整（cpu_cores=0-1, cpu_usage_limit=50, memory_limit=512M）",
       {}},
      {"config.level", 0, "parser.level=default 配置合法", {}},
      {"config.threshold", 0, "level=default 下所有必要阈值已正确配置", {}},
      {"config.delay_export.threshold", 0, "delay_export 收发导出阈值已正确配置", {}},
      {"config.level.report", 0, "当前采集配置: level=default", {{"level", "default"}}},
  };
  EXPECT_EQ(CheckConfig(path), want);
}

TEST_F(ConfigCheckTest, MissingFileGivesOneItem) {
  // Nothing is written at this path. The single item shows that the group stops after the failed
  // existence check.
  std::string path = host_.Path("etc/none.conf");
  std::vector<CheckItem> want{{"config.file.exist", 301, "配置文件不存在: " + path, {}}};
  EXPECT_EQ(CheckConfig(path), want);

  // A lookup that fails for another reason than absence.
  host_.WriteFile("plain", "x");
  // "plain" is a regular file, so looking below it fails with "not a directory" instead of "no
  // such file". The code stays 301 and only the message changes.
  std::string below = host_.Path("plain/conf");
  std::vector<CheckItem> wantOther{
      {"config.file.exist", 301, "访问配置文件失败: stat " + below + ": not a directory", {}}};
  EXPECT_EQ(CheckConfig(below), wantOther);
}

TEST_F(ConfigCheckTest, EmptyFile) {
  std::string path = Write("");
  // An empty file exists and parses as a null document, so it fails on the missing sections rather
  // than on syntax. The level items still pass because an absent level falls back to default,
  // while the limits and thresholds have no fallback.
  std::vector<CheckItem> want{
      {"config.file.exist", 0, "配置文件存在: " + path, {}},
      {"config.file.parse",
       302,
       "配置文件缺少必要 section: global, collector, parser, pusher, resource_limit",
       {}},
      {"config.resource_limit", 304, "资源限制配置不完整: cpu_usage_limit 未配置; memory_limit 未配置", {}},
      {"config.level", 0, "parser.level=default 配置合法", {}},
      {"config.threshold",
       305,
       "level=default 下阈值配置异常: send_threshold_ms 未配置; recv_threshold_ms 未配置",
       {}},
      {"config.delay_export.threshold",
       305,
       "delay_export 导出阈值配置异常: send_exceed_threshold_ms 未配置; recv_exceed_threshold_ms 未配置",
       {}},
      {"config.level.report", 0, "当前采集配置: level=default", {{"level", "default"}}},
  };
  EXPECT_EQ(CheckConfig(path), want);
}

TEST_F(ConfigCheckTest, ParseItem) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    std::string messagePrefix;
  };
  const Case cases[] = {
      {"sections with empty values count", "global:\ncollector:\nparser:\npusher:\nresource_limit:\n", 0,
       "配置文件格式正常"},
      {"flow style parses",
       "{global: {}, collector: {}, parser: {level: all}, pusher: {}, resource_limit: {}}\n", 0,
       "配置文件格式正常"},
      {"optional sections are not required", "global: {}\ncollector: {}\nparser: {}\n", 302,
       "配置文件缺少必要 section: pusher, resource_limit"},
      {"broken YAML", "global: [unclosed\n", 302, "配置文件 YAML 格式错误: "},
      {"unclosed quote swallows the sections after it",
       "global:\n  env: \"prod\ncollector:\nparser:\npusher:\nresource_limit:\n", 302,
       "配置文件 YAML 格式错误: yaml: line 2: unclosed quote"},
      {"top level is a list", "- global\n- parser\n", 302, "配置文件 YAML 格式错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckItem item = checkConfParseable(Write(c.text));
    EXPECT_EQ(item.ErrCode, c.code);
    // Only the start of the message is compared, since the rest of a syntax error is the parser's
    // own wording.
    EXPECT_TRUE(item.Message.starts_with(c.messagePrefix)) << item.Message;
  }
}

TEST_F(ConfigCheckTest, FlowStyleValuesReadAsEmpty) {
  std::string path = Write(
      "global: {}\ncollector: {}\npusher: {}\n"
      "parser: {level: all, send_threshold_ms: 200, recv_threshold_ms: 10}\n"
      "resource_limit: {cpu_usage_limit: 50, memory_limit: 512M}\n");
  // The same file passes the real parser and then reads as empty line by line. The limits and both
  // thresholds are therefore reported as missing although they are written there, and level: all
  // is reported as default.
  EXPECT_EQ(checkConfParseable(path).ErrCode, 0);
  EXPECT_EQ(checkResourceLimitConfig(path).ErrCode, 304);
  EXPECT_EQ(checkThresholdConfig(path).ErrCode, 305);
  EXPECT_EQ(reportLevel(path).Message, "当前采集配置: level=default");
}

TEST_F(ConfigCheckTest, ResourceLimitItem) {
  struct Case {
    std::string section;
    CheckItem want;
  };
  // The first case leaves out cpu_cores and passes, and shows both quote styles removed. The other
  // two each drop one required limit, so the message must name that one alone.
  const Case cases[] = {
      {"resource_limit:\n  cpu_usage_limit: '80'\n  memory_limit: \"1G\"\n",
       {"config.resource_limit",
        0,
        "资源限制配置完整（cpu_cores=(未绑核), cpu_usage_limit=80, memory_limit=1G）",
        {}}},
      {"resource_limit:\n  cpu_cores: 2\n  memory_limit: 1G\n",
       {"config.resource_limit", 304, "资源限制配置不完整: cpu_usage_limit 未配置", {}}},
      {"resource_limit:\n  cpu_usage_limit: 80\n",
       {"config.resource_limit", 304, "资源限制配置不完整: memory_limit 未配置", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    EXPECT_EQ(checkResourceLimitConfig(Write(c.section)), c.want);
  }
}

TEST_F(ConfigCheckTest, LevelItems) {
  struct Case {
    std::string level;  // as written after "level:"
    CheckItem wantLevel;
    std::string reported;
  };
  // The empty case gives "level: " with nothing after it and expects the default. "ALL" fails
  // because levels are compared with their letter case, unlike the enabled flag of delay_export.
  const Case cases[] = {
      {"all", {"config.level", 0, "parser.level=all 配置合法", {}}, "all"},
      {"\"all\"", {"config.level", 0, "parser.level=all 配置合法", {}}, "all"},
      {"", {"config.level", 0, "parser.level=default 配置合法", {}}, "default"},
      {"ALL", {"config.level", 306, "parser.level=ALL 不合法, 合法值: default, all", {}}, "ALL"},
      // A trailing comment is not part of the value, as for the agent's loader.
      {"all # full", {"config.level", 0, "parser.level=all 配置合法", {}}, "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string path = Write("parser:\n  level: " + c.level + "\n");
    EXPECT_EQ(checkLevel(path), c.wantLevel);
    // The report must pass and carry the configured text even for the invalid "ALL", both in the
    // message and in the data.
    CheckItem report = reportLevel(path);
    EXPECT_EQ(report.ErrCode, 0);
    EXPECT_EQ(report.Message, "当前采集配置: level=" + c.reported);
    EXPECT_EQ(report.ReportData, (std::map<std::string, std::string>{{"level", c.reported}}));
  }
}

TEST_F(ConfigCheckTest, ThresholdValues) {
  struct Case {
    std::string value;
    std::string issue;  // "" when the value passes
  };
  // 3.4e38 lies just below the largest 32-bit float and passes, while 1e40 lies beyond it and is
  // invalid. "0" and "-1" do read as numbers and so get the other message. An empty pair of quotes
  // counts as not configured, not as invalid.
  const Case cases[] = {
      {"200", ""},
      {"0.5", ""},
      {"  7  ", ""},
      {"3.4e38", ""},
      {"0", "send_threshold_ms 必须大于0, 当前值: 0"},
      {"-1", "send_threshold_ms 必须大于0, 当前值: -1"},
      {"abc", "send_threshold_ms 值无效: abc"},
      {"1e40", "send_threshold_ms 值无效: 1e40"},
      {"10ms", "send_threshold_ms 值无效: 10ms"},
      {"nan", "send_threshold_ms 值无效: nan"},
      {"inf", "send_threshold_ms 值无效: inf"},
      {".inf", "send_threshold_ms 值无效: .inf"},
      {"", "send_threshold_ms 未配置"},
      {"\"\"", "send_threshold_ms 未配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The receive threshold is fixed at a good value, so an issue can only come from the send
    // threshold under test.
    std::string path =
        Write("parser:\n  level: all\n  send_threshold_ms: " + c.value + "\n  recv_threshold_ms: 10\n");
    CheckItem item = checkThresholdConfig(path);
    if (c.issue.empty()) {
      EXPECT_EQ(item, (CheckItem{"config.threshold", 0, "level=all 下所有必要阈值已正确配置", {}}));
    } else {
      EXPECT_EQ(item, (CheckItem{"config.threshold", 305, "level=all 下阈值配置异常: " + c.issue, {}}));
    }
  }
  // One issue per key, in key order.
  std::string path = Write("parser:\n  send_threshold_ms: x\n  recv_threshold_ms: -2\n");
  EXPECT_EQ(
      checkThresholdConfig(path).Message,
      "level=default 下阈值配置异常: send_threshold_ms 值无效: x; recv_threshold_ms 必须大于0, 当前值: -2");
}

TEST_F(ConfigCheckTest, DelayExportThresholds) {
  struct Case {
    std::string section;
    CheckItem want;
  };
  // Valid thresholds shared by the cases that must reach the threshold check and pass it.
  const std::string thresholds = "  send_exceed_threshold_ms: 200\n  recv_exceed_threshold_ms: 10\n";
  // The disabled cases carry no thresholds, so they pass only if the check is really skipped. "
  // false " is unquoted first and trimmed afterwards, so its inner spaces do not matter. "no" and
  // a missing flag do not disable anything, and without the section both thresholds are reported.
  const Case cases[] = {
      {"delay_export:\n  enabled: FALSE\n",
       {"config.delay_export.threshold", 0, "delay_export 已禁用，跳过导出阈值检查", {}}},
      {"delay_export:\n  enabled: 0\n",
       {"config.delay_export.threshold", 0, "delay_export 已禁用，跳过导出阈值检查", {}}},
      {"delay_export:\n  enabled: \" false \"\n",
       {"config.delay_export.threshold", 0, "delay_export 已禁用，跳过导出阈值检查", {}}},
      {"delay_export:\n  enabled: no\n" + thresholds,
       {"config.delay_export.threshold", 0, "delay_export 收发导出阈值已正确配置", {}}},
      {"delay_export:\n" + thresholds,
       {"config.delay_export.threshold", 0, "delay_export 收发导出阈值已正确配置", {}}},
      {"parser:\n  level: all\n",
       {"config.delay_export.threshold",
        305,
        "delay_export 导出阈值配置异常: send_exceed_threshold_ms 未配置; recv_exceed_threshold_ms 未配置",
        {}}},
      {"delay_export:\n  enabled: true\n  send_exceed_threshold_ms: 0\n  recv_exceed_threshold_ms: 1e40\n",
       {"config.delay_export.threshold",
        305,
        "delay_export 导出阈值配置异常: send_exceed_threshold_ms 必须大于0, 当前值: 0; "
        "recv_exceed_threshold_ms 值无效: 1e40",
        {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    EXPECT_EQ(checkDelayExportThresholdConfig(Write(c.section)), c.want);
  }
}

TEST_F(ConfigCheckTest, UnreadableFileAfterExistence) {
  // A directory exists but cannot be read as a file.
  std::string dir = host_.Path("etc/conf.d");
  // stat succeeds on a directory, so the existence check passes and the failure first appears when
  // the content is read.
  std::filesystem::create_directories(dir);
  auto items = CheckConfig(dir);
  // The size is asserted before any indexing, since a shorter vector would be read out of bounds
  // below.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(
      items[1],
      (CheckItem{
          "config.file.parse", 302, "读取配置文件失败: " + dir + " is not a regular file (directory)", {}}));
  // The failed reads turn into empty values: the limits are incomplete (index 2) and both
  // threshold checks fail (indexes 4 and 5). The level items at 3 and 6 are left out here, as they
  // fall back to the default.
  EXPECT_EQ(items[2].ErrCode, 304);
  EXPECT_EQ(items[4].ErrCode, 305);
  EXPECT_EQ(items[5].ErrCode, 305);
}

}  // namespace
}  // namespace lumo::checker
