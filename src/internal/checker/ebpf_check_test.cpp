/*
 * Exercises how the checker picks the eBPF items and words their results, using files under a host
 * tree instead of the real kernel paths where it can. Where a check reads files, the test first
 * writes them through host_ (a configuration, a mountinfo, a BTF file, a proc tree), then hands
 * their paths to the check and compares what comes back. googletest builds a new fixture for each
 * test, so tests share no state through host_. Inside one test the files stay, and a later write
 * to the same name replaces the earlier one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/checker/checker.h"
#include "internal/checker/checker_test_support.h"
#include "internal/checker/checks.h"

namespace lumo::checker {
namespace {

using models::CheckItem;

class EbpfCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.SetUpHealthy(); }
  std::string WriteConf(const std::string& collector) {
    // The text is appended inside the collector mapping, so it must be indented by two spaces.
    // Each call writes the same file, so an earlier configuration is gone once WriteConf is called
    // again.
    return host_.WriteFile("etc/ebpf.conf", "collector:\n  interval_min: 1\n" + collector);
  }
  std::string Mountinfo(bool withCgroup2) {
    std::string text = "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n";
    // The sysfs line is present either way, so the case without cgroup2 is a mount table that
    // lacks one entry, not an empty file.
    if (withCgroup2) {
      text += "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    }
    return host_.WriteFile("proc/mountinfo", text);
  }

  checker::testing::FakeHost host_;
};

TEST_F(EbpfCheckTest, SourceSelectsTheModuleGroup) {
  EXPECT_EQ(configuredSource(WriteConf("")), "module");
  EXPECT_EQ(configuredSource(WriteConf("  source: module\n")), "module");
  const std::string watch = host_.Path("watch");
  std::filesystem::create_directories(watch);
  const std::string autoConf = WriteConf("  source: auto\n  watch_dir: " + watch + "\n");
  EXPECT_EQ(configuredSource(autoConf), "ebpf") << "auto without record files";
  // The file is empty, so its presence under that name is what turns auto from ebpf to module.
  // autoConf is unchanged between the two calls, which shows that the directory is looked at on
  // each call.
  host_.WriteFile("watch/lumo-trace-log0", "");
  EXPECT_EQ(configuredSource(autoConf), "module") << "auto with a record file";
  std::string conf = WriteConf("  source: ebpf\n");
  EXPECT_EQ(configuredSource(conf), "ebpf");
  Options opts = host_.options();
  opts.btfPath = host_.WriteFile("btf/vmlinux", "btf");
  std::vector<std::string> names;
  for (const auto& item : CheckModule(conf, opts)) {
    names.push_back(item.Name);
  }
  // Only names and order are compared, so this holds whatever result each item gives on the
  // machine running the test.
  EXPECT_EQ(names, (std::vector<std::string>{"module.ebpf_btf", "module.ebpf_cgroup", "module.ebpf_probes",
                                             "module.ebpf_counters"}));
}

// Every counter read is named in the report, in the probes' order, whatever its name.
TEST_F(EbpfCheckTest, CountersItem) {
  // The names are deliberately not in alphabetical order: sorting them, or passing them through a
  // sorted map, would break this expectation.
  EXPECT_EQ(
      EbpfCountersItem(models::SourceCounters{{"dropped", 0}, {"ebpf_no_send_start", 12}, {"counter_10", 3}}),
      (CheckItem{"module.ebpf_counters",
                 models::ErrCodeOK,
                 "eBPF 探针计数（agent 启动以来）: dropped=0 ebpf_no_send_start=12 counter_10=3",
                 {}}));
  EXPECT_EQ(EbpfCountersItem(std::unexpected(Error("no lumo_counters map held by the agent's programs"))),
            (CheckItem{"module.ebpf_counters",
                       models::ErrCodeEbpfProbesNotAttached,
                       "无法读取 eBPF 探针计数: no lumo_counters map held by the agent's programs",
                       {}}));
}

TEST_F(EbpfCheckTest, Btf) {
  std::string btf = host_.WriteFile("btf/vmlinux", "btf");
  // The file holds just the text "btf", so the item passes on readability and not on valid BTF
  // content.
  EXPECT_EQ(checkEbpfBtf(btf), (CheckItem{"module.ebpf_btf", 0, "内核 BTF 可读: " + btf, {}}));
  CheckItem missing = checkEbpfBtf(host_.Path("btf/none"));
  EXPECT_EQ(missing.ErrCode, models::ErrCodeEbpfBtfUnreadable);
  EXPECT_NE(missing.Message.find("no such file or directory"), std::string::npos) << missing.Message;
}

// A configured directory must be cgroup v2; the default stands for the whole host and falls
// back to the host's cgroup2 mount or a private one.
TEST_F(EbpfCheckTest, Cgroup) {
  // An ordinary directory that exists by the time the check runs, because WriteConf places its
  // file in it. The failure is therefore about the file system type, not a missing path.
  const std::string plainDir = host_.Path("etc");
  struct Case {
    const char* name;
    std::string collector;
    bool hostCgroup2;
    int wantCode;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"configured, not v2, host has cgroup2", "  ebpf:\n    cgroup_path: " + plainDir + "\n", true,
       models::ErrCodeEbpfCgroupInvalid,
       "cgroup_path=" + plainDir + " 不是 cgroup v2 目录（cgroup2 挂载于 /sys/fs/cgroup/unified）"},
      {"configured, not v2, no cgroup2", "  ebpf:\n    cgroup_path: " + plainDir + "\n", false,
       models::ErrCodeEbpfCgroupInvalid,
       "cgroup_path=" + plainDir + " 不是 cgroup v2 目录（主机未挂载 cgroup2）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckItem item = checkEbpfCgroup(WriteConf(c.collector), Mountinfo(c.hostCgroup2));
    EXPECT_EQ(item.ErrCode, c.wantCode);
    EXPECT_EQ(item.Message, c.wantMessage);
  }
  // The default is never an error; what it falls back to depends on this machine's
  // /sys/fs/cgroup, so only the code is fixed.
  for (bool hostCgroup2 : {true, false}) {
    EXPECT_EQ(checkEbpfCgroup(WriteConf(""), Mountinfo(hostCgroup2)).ErrCode, models::ErrCodeOK);
  }
}

// Beside other agents (another configuration, another checkout) only the programs held by the
// agents of the checked configuration count: its -conf flag or the default, resolved in the
// process's own working directory or root.
TEST_F(EbpfCheckTest, ProgramsOfTheAgentOfThisConfiguration) {
  namespace fs = std::filesystem;
  const std::string conf = host_.WriteFile("opt/lumo_agent/config/conf.yaml", "collector:\n  source: ebpf\n");
  const std::string other = host_.WriteFile("etc/other.yaml", "collector:\n  source: ebpf\n");
  fs::create_directories(host_.Path("opt/lumo_agent/bin"));
  struct Process {
    std::string pid;
    std::string cmdline;  // NUL-separated
    std::vector<uint32_t> progIds;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs: built from a plain literal, the string would end at the
  // first one and lose the arguments. Process 300 names the checked configuration too, relative to
  // its working directory, so its program name is all that rules it out.
  const Process processes[] = {
      {"100", "./lumo\0"s, {41, 42}},  // the default, from its working directory
      {"101",
       "/usr/bin/lumo\0-conf\0/opt/lumo_agent/config/conf.yaml\0"s,
       {43}},                                                      // absolute, through its root
      {"200", "/usr/bin/lumo\0--conf=/etc/other.yaml\0"s, {99}},   // another agent
      {"300", "lumo_check\0-conf\0../config/conf.yaml\0"s, {77}},  // not an agent
  };
  for (const auto& p : processes) {
    host_.WriteFile("proc/" + p.pid + "/cmdline", p.cmdline);
    // Writing cmdline first creates the process directory that these links need as a parent. The
    // root link leads to the top of the host tree, so /opt/lumo_agent/config/conf.yaml resolves to
    // the same file as conf.
    fs::create_directory_symlink(host_.Path("opt/lumo_agent/bin"), host_.Path("proc/" + p.pid + "/cwd"));
    fs::create_directory_symlink(host_.Path(""), host_.Path("proc/" + p.pid + "/root"));
    int fd = 3;
    // Descriptor 3 has no prog_id line and must be passed over. For process 100 the programs
    // follow as descriptor 4 with id 41 and descriptor 5 with id 42.
    host_.WriteFile("proc/" + p.pid + "/fdinfo/" + std::to_string(fd++), "pos:\t0\nflags:\t02\n");
    for (uint32_t id : p.progIds) {
      host_.WriteFile(
          "proc/" + p.pid + "/fdinfo/" + std::to_string(fd++),
          "pos:\t0\nflags:\t02000002\nlink_type:\ttracing\nlink_id:\t7\nprog_tag:\tab\nprog_id:\t" +
              std::to_string(id) + "\n");
    }
  }
  EXPECT_EQ(agentProgramIds(conf, host_.Path("proc")), (std::set<uint32_t>{41, 42, 43}));
  EXPECT_EQ(agentProgramIds(other, host_.Path("proc")), (std::set<uint32_t>{99}));
  // No process uses this configuration, and that is reported as nullopt rather than as an empty
  // set.
  EXPECT_EQ(agentProgramIds(host_.WriteFile("etc/unused.yaml", ""), host_.Path("proc")), std::nullopt);
}

}  // namespace
}  // namespace lumo::checker
