/*
 * Drives RunCheck against a fake host that starts healthy, with selected files or command answers
 * then broken, and compares the resulting item names, codes and messages. The name lists below are
 * compared as sequences, so they fix the run order as well as the set of items. The skip rule is
 * also tested by itself, without a host.
 */
#include "internal/checker/checker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "internal/checker/checker_test_support.h"

namespace lumo::checker {
namespace {

std::vector<std::string> names(const std::vector<models::CheckItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(i.Name);
  }
  return out;
}

// The order inside these three lists is part of the expectation. A new, renamed or moved check has
// to be reflected here, and in the totals and indexes used further down: 7 module, 6 agent and 7
// config names make the 20 items of a healthy full run.
const std::vector<std::string> kModuleNames{
    "module.loaded",         "module.enable_lumo",         "module.rule",
    "module.debugfs_status", "module.debugfs_status_keys", "module.monitor_mode",
    "module.atomic_wrt"};
const std::vector<std::string> kAgentNames{"agent.service",     "agent.kelp",         "agent.result.exist",
                                           "agent.result.data", "agent.result.delay", "agent.resource_limit"};
const std::vector<std::string> kConfigNames{"config.file.exist",     "config.file.parse",
                                            "config.resource_limit", "config.level",
                                            "config.threshold",      "config.delay_export.threshold",
                                            "config.level.report"};

// Parts are joined in argument order, so callers pass them in the order the groups run for "all".
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Each test gets its own healthy tree. opts_ holds raw pointers to the host's clock and to
// notice_, so it must not be used beyond the fixture's life.
class RunCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.SetUpHealthy();
    opts_ = host_.options();
    opts_.noticeOut = &notice_;
  }
  checker::testing::FakeHost host_;
  Options opts_;
  std::ostringstream notice_;
};

// Every item that reads the configuration goes through the one reader, which refuses what
// is not a regular file of sane size before reading: the run ends (a FIFO does not block, an
// endless device does not exhaust memory) and the parse item names the reason.
TEST_F(RunCheckTest, ConfigurationThatIsNotAPlainFileEndsTheRun) {
  const std::string fifo = host_.Path("etc/lumo_agent.fifo");
  // Nothing opens the FIFO for writing, so a reader that simply opened it in blocking mode would
  // hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = host_.WriteFile("etc/huge.conf", "global: {}\n");
  // One byte over the limit: 16 << 20 is 16777216, and the extra byte gives the 16777217 quoted in
  // the expected reason.
  std::filesystem::resize_file(huge, (int64_t{16} << 20) + 1);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {fifo, fifo + " is not a regular file (named pipe)"},
      {"/dev/zero", "/dev/zero is not a regular file (character device)"},
      {huge, huge + " is larger than 16 MiB (16777217 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = RunCheck("all", c.path, {}, opts_);
    // Without this flag a run that produced no parse item at all would pass, because the
    // comparison sits inside the name match.
    bool found = false;
    for (const auto& item : result.Items) {
      if (item.Name == "config.file.parse") {
        found = true;
        EXPECT_EQ(item, (models::CheckItem{"config.file.parse", 302, "读取配置文件失败: " + c.reason, {}}));
      }
    }
    EXPECT_TRUE(found);
  }
}

// "MODULE" and "foo" show the fallback: a scope that equals none of the three group names exactly
// runs all groups, yet the result still carries the string as it was given. The notice stream must
// stay empty because a path is passed each time.
TEST_F(RunCheckTest, ScopeSelectsGroups) {
  const auto all = concat({kModuleNames, kAgentNames, kConfigNames});
  struct Case {
    std::string scope;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"module", kModuleNames}, {"agent", kAgentNames}, {"config", kConfigNames}, {"all", all},
      {"MODULE", all},          {"foo", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    auto result = RunCheck(c.scope, host_.ConfPath(), {}, opts_);
    EXPECT_EQ(result.Scope, c.scope);
    EXPECT_EQ(names(result.Items), c.want);
    EXPECT_FALSE(result.HasError());
  }
  EXPECT_EQ(notice_.str(), "");
}

TEST_F(RunCheckTest, HealthyHostReportsItsData) {
  auto result = RunCheck("all", host_.ConfPath(), {}, opts_);
  EXPECT_EQ(result.Items.size(), 20u);
  EXPECT_EQ(names(result.Reports),
            (std::vector<std::string>{"module.monitor_mode", "module.atomic_wrt", "config.level.report"}));
  // The "0" and "2" match what the sysctl stubs print, without their trailing newline, and the
  // level is the one in the healthy configuration.
  std::map<std::string, std::string> wantReport{{"actual_monitor_mode", "0"},
                                                {"atomic_wrt", "2"},
                                                {"expected_monitor_mode", "0"},
                                                {"level", "default"}};
  EXPECT_EQ(result.GetReportData(), wantReport);
  // A scope without failures still has an entry, holding an empty list, so the expected map names
  // all three.
  std::map<std::string, std::vector<int64_t>> noCodes{{"module", {}}, {"agent", {}}, {"config", {}}};
  EXPECT_EQ(result.ScopeErrCodesMap(), noCodes);
}

TEST_F(RunCheckTest, ErrorsKeepRunOrderAndLandInScopes) {
  // Three faults are set up together: lsmod lists no module, the unit has no limits, and the
  // configuration shrinks to its parser section. One run then has failures in all three groups,
  // which is what makes the order of codes worth checking.
  host_.Command("lsmod", "");
  host_.WriteFile("usr/lib/systemd/system/lumo_agent.service", "[Service]\n");
  host_.WriteFile("etc/lumo_agent.conf", "parser:\n  level: ALL\n");
  auto result = RunCheck("all", host_.ConfPath(), {}, opts_);
  std::vector<int> codes;
  for (const auto& e : result.Errors) {
    codes.push_back(e.ErrCode);
  }
  // module.rule fails too (the configuration no longer lists the module's rules), and without
  // parser.output_dir the result file is looked for in the default directory, where there is none.
  EXPECT_EQ(codes, (std::vector<int>{101, 104, 202, 302, 304, 306, 305, 305}));
  // The same eight codes split by scope. Order within a scope is kept, and so are duplicates: 305
  // appears twice.
  std::map<std::string, std::vector<int64_t>> want{
      {"module", {101, 104}}, {"agent", {202}}, {"config", {302, 304, 306, 305, 305}}};
  EXPECT_EQ(result.ScopeErrCodesMap(), want);
  // No limits configured and none in the unit: agent.resource_limit passes.
  ASSERT_EQ(result.Items.size(), 18u);
  // Index 10 follows the 7 module items, agent.service, agent.kelp and agent.result.exist. With no
  // result file its data and delay items are absent, which also explains 18 items instead of 20.
  EXPECT_EQ(result.Items[10].Name, "agent.resource_limit");
  EXPECT_EQ(result.Items[10].ErrCode, 0);
}

// The configuration asks for 50 percent CPU, but this unit has no CPUQuota line; affinity and
// memory still agree. The single error comes from an item named "agent.", yet code 303 is filed
// under config, so the scope map does not follow the item's name.
TEST_F(RunCheckTest, ResourceLimitMismatchCountsAsConfig) {
  host_.WriteFile("usr/lib/systemd/system/lumo_agent.service",
                  "[Service]\nCPUAffinity=0-1\nMemoryMax=512M\n");
  auto result = RunCheck("agent", host_.ConfPath(), {}, opts_);
  ASSERT_EQ(result.Errors.size(), 1u);
  EXPECT_EQ(result.Errors[0].Name, "agent.resource_limit");
  std::map<std::string, std::vector<int64_t>> want{{"module", {}}, {"agent", {}}, {"config", {303}}};
  EXPECT_EQ(result.ScopeErrCodesMap(), want);
}

TEST_F(RunCheckTest, SkipPatterns) {
  struct Case {
    std::vector<std::string> skip;
    std::vector<std::string> dropped;
  };
  // "config.level" also takes "config.level.report" through the prefix form, and "status" takes
  // nothing because in "debugfs_status" an underscore precedes it, not a dot. An empty pattern
  // beside others leaves their effect unchanged.
  const Case cases[] = {
      {{"result"}, {"agent.result.exist", "agent.result.data", "agent.result.delay"}},
      {{"agent"}, kAgentNames},
      {{"kelp"}, {"agent.kelp"}},
      {{""}, {}},
      {{"", "agent.service", "nothing"}, {"agent.service"}},
      {{"config.level"}, {"config.level", "config.level.report"}},
      {{"module.rule"}, {"module.rule"}},
      {{"status"}, {}},
  };
  const auto all = concat({kModuleNames, kAgentNames, kConfigNames});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.skip));
    auto result = RunCheck("all", host_.ConfPath(), c.skip, opts_);
    // Built by removing the dropped names from the full list, so the comparison also shows that
    // the surviving items keep their order.
    std::vector<std::string> want;
    for (const auto& n : all) {
      if (std::find(c.dropped.begin(), c.dropped.end(), n) == c.dropped.end()) {
        want.push_back(n);
      }
    }
    EXPECT_EQ(names(result.Items), want);
  }
}

TEST(SkipMatches, Rules) {
  struct Case {
    std::string name, pattern;
    bool want;
  };
  const Case cases[] = {
      {"agent.kelp", "agent.kelp", true},
      {"agent.kelp", "agent", true},
      {"agent.kelp", "kelp", true},
      {"agent.kelp", "", false},
      {"agent.kelp", "agen", false},
      {"agent.kelp", "elp", false},
      // "." followed by the pattern anywhere: the pattern need not end at a dot.
      {"agent.result.exist", "res", true},
      {"module.debugfs_status", "debugfs", true},
      {"module.debugfs_status_keys", "status", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.pattern);
    EXPECT_EQ(skipMatches(c.name, c.pattern), c.want);
  }
}

TEST_F(RunCheckTest, EmptyConfPathUsesDefaultWithNotice) {
  auto result = RunCheck("config", "", {}, opts_);
  EXPECT_EQ(notice_.str(), "[提示] 未指定配置文件，使用默认路径: " + host_.ConfPath() + "\n");
  ASSERT_FALSE(result.Items.empty());
  // The message names the default file, which proves that the path reached the checks and was not
  // just printed in the notice.
  EXPECT_EQ(result.Items[0].Message, "配置文件存在: " + host_.ConfPath());
}

}  // namespace
}  // namespace lumo::checker
