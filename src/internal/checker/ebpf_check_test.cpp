#include <gtest/gtest.h>

#include <filesystem>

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
    return host_.WriteFile("etc/ebpf.conf", "collector:\n  interval_min: 1\n" + collector);
  }
  std::string Mountinfo(bool withCgroup2) {
    std::string text = "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n";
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
  EXPECT_EQ(names, (std::vector<std::string>{"module.ebpf_btf", "module.ebpf_cgroup", "module.ebpf_probes"}));
}

TEST_F(EbpfCheckTest, Btf) {
  std::string btf = host_.WriteFile("btf/vmlinux", "btf");
  EXPECT_EQ(checkEbpfBtf(btf), (CheckItem{"module.ebpf_btf", 0, "内核 BTF 可读: " + btf, {}}));
  CheckItem missing = checkEbpfBtf(host_.Path("btf/none"));
  EXPECT_EQ(missing.ErrCode, models::ErrCodeEbpfBtfUnreadable);
  EXPECT_NE(missing.Message.find("no such file or directory"), std::string::npos) << missing.Message;
}

// A configured directory must be cgroup v2; the default stands for the whole host and falls
// back to the host's cgroup2 mount or a private one.
TEST_F(EbpfCheckTest, Cgroup) {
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

}  // namespace
}  // namespace lumo::checker
