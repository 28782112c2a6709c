/*
 * Checks cgroup version detection, limit parsing and usage reading against small imitation trees
 * in a temporary directory, then once against the machine's real cgroup. The fixture writes the
 * mount's files under one directory and the membership file beside it, and a reader is then built
 * from those paths. Limits are fixed at that moment, so limit files must be in place before the
 * reader is made, while usage files may change afterwards. Table-driven tests share one directory
 * across their cases, so each case first rewrites or removes what the previous one left. Parser
 * tests work on plain text and need no tree.
 */
#include "internal/selfmonitor/cgroup.h"
#include "internal/testing/emulator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace lumo::selfmonitor {
namespace {

namespace fs = std::filesystem;

// A directory tree imitating a cgroup mount plus a membership file beside it.
class CgroupTree : public ::testing::Test {
 public:
  // The process id in the name keeps test processes running at the same time apart. Clearing the
  // directory first drops whatever an aborted run with the same id left behind.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("lumo_cgroup_test_" + std::to_string(getpid()));
    fs::remove_all(base_);
    root_ = base_ / "cgroup";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Paths are relative to the cgroup root, and the imitation proc files go below it too. The
  // temporary stream is closed at the end of the statement, so the content is on file before a
  // reader opens it. Empty content still creates the file.
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << content;
  }
  // The file lies in base_, outside root_, so wiping root_ leaves the old membership in place
  // until it is rewritten or removed.
  void Membership(const std::string& content) { std::ofstream(SelfPath(), std::ios::trunc) << content; }
  std::string SelfPath() const { return (base_ / "self_cgroup").string(); }
  std::string Root() const { return root_.string(); }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

  // Passes no proc root, so an unreadable cgroup comes back as an error instead of a reader that
  // measures the process alone.
  Result<std::unique_ptr<CgroupReader>> Make() { return newCgroupReaderFromRoot(Root(), SelfPath()); }

  // A complete version 2 group at /system.slice/lumo_agent.service.
  void V2Tree() {
    // Together with the memory directory written next, this makes each test on this tree depend on
    // cgroup.controllers taking precedence; otherwise the tree would be taken for version 1.
    Write("cgroup.controllers", "cpu memory\n");
    Write("memory/README", "a v2 root may hold a directory called memory\n");
    Membership("0::/system.slice/lumo_agent.service\n");
    Write("system.slice/lumo_agent.service/memory.max", "max\n");
    Write("system.slice/lumo_agent.service/cpu.max", "max 100000\n");
    // Anon comes from the anon line here and Total from memory.current. The differing values 1234
    // and 5000 show a mix-up of the two sources.
    Write("system.slice/lumo_agent.service/memory.stat", "file 4096\nanon 1234\nanon_thp 0\n");
    Write("system.slice/lumo_agent.service/memory.current", "5000\n");
    Write("system.slice/lumo_agent.service/cpu.stat", "usage_usec 777\nuser_usec 500\n");
  }
  // A version 1 group: memory at /a, cpu and cpuacct mounted together at /b.
  void V1Tree() {
    // The pids line belongs to neither hierarchy the parser looks for and has to be passed over.
    Membership("5:pids:/\n4:memory:/a\n3:cpu,cpuacct:/b\n");
    // This is 2^63 - 4096, the largest value rounded down to a 4096-byte page. It lies above the
    // 2^62 threshold and so reads as no limit.
    Write("memory/a/memory.limit_in_bytes", "9223372036854771712\n");
    Write("memory/a/memory.stat", "cache 1\nrss 4096\ntotal_rss 8192\n");
    Write("memory/a/memory.usage_in_bytes", "10000\n");
    // The directory carries the controller list exactly as the membership line spells it. The
    // value is in nanoseconds: 123456789 becomes 123456 microseconds.
    Write("cpu,cpuacct/b/cpuacct.usage", "123456789\n");
    Write("cpu,cpuacct/b/cpu.cfs_quota_us", "-1\n");
    Write("cpu,cpuacct/b/cpu.cfs_period_us", "100000\n");
  }

  // Holds both root_ and the membership file, so removing it cleans up everything a test wrote.
  fs::path base_;
  fs::path root_;
};

TEST_F(CgroupTree, DetectVersion) {
  EXPECT_EQ(detectCgroupVersion(Root()).error().message(), "cannot detect cgroup version under " + Root());
  Write("memory/tasks", "");
  EXPECT_EQ(detectCgroupVersion(Root()), CgroupV1);
  Write("cgroup.controllers", "");
  EXPECT_EQ(detectCgroupVersion(Root()), CgroupV2) << "cgroup.controllers wins over memory";
}

TEST_F(CgroupTree, V2ReaderFindsItsGroupUnderRoot) {
  V2Tree();
  auto r = Make();
  ASSERT_TRUE(r.has_value()) << r.error();
  auto& reader = **r;
  EXPECT_EQ(reader.Version(), CgroupV2);
  // The text "max" in either limit file turns into the value 0 with HasLimit false, so a 0 has to
  // be read together with the flag.
  EXPECT_EQ(reader.MemoryLimit(), (MemLimit{0, false}));
  EXPECT_EQ(reader.CpuLimits(), (CpuLimits{0, false}));
  auto mem = reader.ReadMemory();
  ASSERT_TRUE(mem.has_value()) << mem.error();
  EXPECT_EQ(mem->Anon, 1234u);
  EXPECT_EQ(mem->Total, 5000u);
  EXPECT_EQ(reader.ReadCpuUsageMicro(), 777u);
  // Usage is read on demand.
  Write("system.slice/lumo_agent.service/cpu.stat", "usage_usec 900\n");
  EXPECT_EQ(reader.ReadCpuUsageMicro(), 900u);
}

// Each case pairs one memory.max with one cpu.max and expects either both limits or the exact
// error. The percentage is quota / period * 100, so "50000 100000" gives 50 and "200000 100000"
// gives 200. The field count is checked before the numbers: "1 2 3" is reported as a bad format,
// not as a bad quota.
TEST_F(CgroupTree, V2Limits) {
  const std::string dir = "system.slice/lumo_agent.service/";
  struct Case {
    const char* name;
    std::string memoryMax;  // empty: file missing
    std::string cpuMax;
    MemLimit mem;
    CpuLimits cpu;
    std::string err;  // construction error, empty when it succeeds
  } cases[] = {
      {"no limits", "max\n", "max 100000\n", {0, false}, {0, false}, ""},
      {"memory limit", "1073741824\n", "max 100000", {1073741824, true}, {0, false}, ""},
      {"half a processor", "max", "50000 100000\n", {0, false}, {50, true}, ""},
      {"two processors", "max", "200000 100000", {0, false}, {200, true}, ""},
      {"bad memory.max",
       "lots\n",
       "max 100000",
       {},
       {},
       R"(parse memory.max: parsing "lots": invalid syntax)"},
      {"negative memory.max",
       "-1\n",
       "max 100000",
       {},
       {},
       R"(parse memory.max: parsing "-1": invalid syntax)"},
      {"cpu.max with one field", "max", "50000\n", {}, {}, R"(invalid cpu.max format: "50000\n")"},
      {"cpu.max with three fields", "max", "1 2 3", {}, {}, R"(invalid cpu.max format: "1 2 3")"},
      {"quota 0", "max", "0 100000", {}, {}, R"(invalid cpu.max quota: "0")"},
      {"quota not a number", "max", "lots 100000", {}, {}, R"(invalid cpu.max quota: "lots")"},
      {"period 0", "max", "50000 0", {}, {}, R"(invalid cpu.max period: "0")"},
      {"period negative", "max", "50000 -5", {}, {}, R"(invalid cpu.max period: "-5")"},
      {"memory.max missing",
       "",
       "max 100000",
       {},
       {},
       "read {p}memory.max: open {p}memory.max: no such file or directory"},
      {"cpu.max missing", "max", "", {}, {}, "read {p}cpu.max: open {p}cpu.max: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the whole group, then both limit files are removed, so an empty text in the table
    // really means a missing file and not the "max" just written.
    V2Tree();
    fs::remove(Path(dir + "memory.max"));
    fs::remove(Path(dir + "cpu.max"));
    if (!c.memoryMax.empty()) {
      Write(dir + "memory.max", c.memoryMax);
    }
    if (!c.cpuMax.empty()) {
      Write(dir + "cpu.max", c.cpuMax);
    }
    auto r = Make();
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ((*r)->MemoryLimit(), c.mem);
      EXPECT_EQ((*r)->CpuLimits(), c.cpu);
    } else {
      // Stops the test before error() is called on a result that holds a reader.
      ASSERT_FALSE(r.has_value());
      std::string want = c.err;
      // Replaces each placeholder with the directory, whose trailing slash completes the file
      // path. The loop ends because the inserted path contains no placeholder itself.
      for (size_t at; (at = want.find("{p}")) != std::string::npos;) {
        want.replace(at, 3, Path(dir));
      }
      EXPECT_EQ(r.error().message(), want);
    }
  }
}

// None of these trees contains limit files, so the expected messages also show that the membership
// is read and judged before any limit file is opened.
TEST_F(CgroupTree, MembershipErrors) {
  struct Case {
    const char* name;
    bool v2;
    std::optional<std::string> content;  // nullopt: file missing
    std::string err;                     // after "parse <path>: " or "read <path>: "
  } cases[] = {
      {"empty file", true, "", "parse {self}: empty /proc/self/cgroup"},
      {"line breaks only", false, "\n\n", "parse {self}: empty /proc/self/cgroup"},
      {"no v2 line", true, "1:memory:/a\n0:cpu:/b\n",
       R"(parse {self}: v2 cgroup line not found in: "1:memory:/a\n0:cpu:/b\n")"},
      {"v1 without cpu", false, "4:memory:/a\n",
       R"(parse {self}: v1 controllers missing (memory="/a" cpu=""))"},
      {"v1 without memory", false, "3:cpu,cpuacct:/b\n",
       R"(parse {self}: v1 controllers missing (memory="" cpu="/b"))"},
      {"v1 cpu path empty", false, "4:memory:/a\n3:cpu:\n",
       R"(parse {self}: v1 controllers missing (memory="/a" cpu=""))"},
      {"v1 only the unified line", false, "0::/x\n",
       R"(parse {self}: v1 controllers missing (memory="" cpu=""))"},
      {"file missing", true, std::nullopt, "read {self}: open {self}: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cgroup.controllers file left by a version 2 case would make the next version 1 case be
    // detected as version 2.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The membership file is outside root_ and survives the wipe above. Without this removal the
    // case with a missing file would read the text of the case before it.
    fs::remove(SelfPath());
    Write(c.v2 ? "cgroup.controllers" : "memory/tasks", "");
    if (c.content) {
      Membership(*c.content);
    }
    auto r = Make();
    ASSERT_FALSE(r.has_value());
    std::string want = c.err;
    for (size_t at; (at = want.find("{self}")) != std::string::npos;) {
      want.replace(at, 6, SelfPath());
    }
    EXPECT_EQ(r.error().message(), want);
  }
}

// Memory and cpu follow opposite rules for duplicates: the last memory line is kept, but the first
// cpu or cpuacct line with a non-empty path. With "2:cpuacct:/x" before "1:cpu:/y" the cpu path is
// therefore /x. Only the first two colons separate fields, so "4:memory:/a:b" gives /a:b.
TEST(ParseSelfCgroupPath, V1Lines) {
  struct Case {
    const char* name;
    std::string content;
    SelfCgroupPaths want;
  } cases[] = {
      {"memory and combined cpu", "4:memory:/a\n3:cpu,cpuacct:/b", {"/a", "/b"}},
      {"first cpu hierarchy wins", "2:cpuacct:/x\n1:cpu:/y\n4:memory:/m\n", {"/m", "/x"}},
      {"later memory line replaces", "4:memory:/m1\n9:memory:/m2\n1:cpu:/c\n", {"/m2", "/c"}},
      {"empty cpu path does not count", "1:cpu:\n2:cpuacct:/c\n4:memory:/m\n", {"/m", "/c"}},
      {"colons in the path", "4:memory:/a:b\n1:cpu:/c\n", {"/a:b", "/c"}},
      {"unified line ignored", "0::/u\n4:memory:/m\n1:cpu:/c\n", {"/m", "/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSelfCgroupPath(c.content, CgroupV1);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // The named hierarchy comes first and must be skipped; the path of the "0::" line then serves
  // for memory and cpu alike.
  auto v2 = parseSelfCgroupPath("1:name=systemd:/s\n0::/a/b\n", CgroupV2);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(*v2, (SelfCgroupPaths{"/a/b", "/a/b"}));
}

// Limits of 2^62 and above count as none, while 2^62 - 1 is still a real limit. A quota or period
// that is missing or invalid leaves only the CPU limit absent. An unusable memory limit, tried
// after the table, makes construction fail.
TEST_F(CgroupTree, V1ReaderAndLimits) {
  struct Case {
    const char* name;
    std::string limit;
    std::optional<std::string> quota;  // nullopt: quota file missing
    std::string period;
    MemLimit mem;
    CpuLimits cpu;
  } cases[] = {
      {"page-aligned largest value", "9223372036854771712\n", "-1\n", "100000\n", {0, false}, {0, false}},
      {"exactly 2^62", "4611686018427387904", "-1", "100000", {0, false}, {0, false}},
      {"just below 2^62", "4611686018427387903", "-1", "100000", {4611686018427387903, true}, {0, false}},
      {"512 MiB, two processors", "536870912\n", "200000\n", "100000\n", {536870912, true}, {200, true}},
      {"quota not a number", "536870912", "lots", "100000", {536870912, true}, {0, false}},
      {"period 0", "536870912", "50000", "0", {536870912, true}, {0, false}},
      {"quota file missing", "536870912", std::nullopt, "100000", {536870912, true}, {0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    V1Tree();
    Write("memory/a/memory.limit_in_bytes", c.limit);
    // V1Tree has just written a quota of -1, which has to go for the case without a quota file;
    // the other cases write their own value again.
    fs::remove(Path("cpu,cpuacct/b/cpu.cfs_quota_us"));
    if (c.quota) {
      Write("cpu,cpuacct/b/cpu.cfs_quota_us", *c.quota);
    }
    Write("cpu,cpuacct/b/cpu.cfs_period_us", c.period);
    auto r = Make();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)->Version(), CgroupV1);
    EXPECT_EQ((*r)->MemoryLimit(), c.mem);
    EXPECT_EQ((*r)->CpuLimits(), c.cpu);
    // Usage is read in each case to show that a CPU limit that could not be read does not disturb
    // the measuring.
    auto mem = (*r)->ReadMemory();
    ASSERT_TRUE(mem.has_value()) << mem.error();
    EXPECT_EQ(mem->Anon, 4096u) << "rss, not total_rss";
    EXPECT_EQ(mem->Total, 10000u);
    // 123456789 nanoseconds divided by 1000, with the remainder dropped.
    EXPECT_EQ((*r)->ReadCpuUsageMicro(), 123456u);
  }

  fs::remove_all(root_);
  V1Tree();
  // Text that is no number gives a parse error naming only the file, whereas the missing file
  // further down gives a read error with the full path.
  Write("memory/a/memory.limit_in_bytes", "unlimited");
  auto bad = Make();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(parse memory.limit_in_bytes: parsing "unlimited": invalid syntax)");
  fs::remove(Path("memory/a/memory.limit_in_bytes"));
  bad = Make();
  ASSERT_FALSE(bad.has_value());
  std::string p = Path("memory/a/memory.limit_in_bytes");
  EXPECT_EQ(bad.error().message(), "read " + p + ": open " + p + ": no such file or directory");
}

TEST_F(CgroupTree, V1SeparateCpuHierarchies) {
  // cpu and cpuacct mounted apart, as on many hosts: accounting from cpuacct/, quota from cpu/.
  Membership("2:cpuacct:/g\n1:cpu:/g\n4:memory:/g\n");
  // The membership lines all name /g, which matters for cpu: SelfCgroupPaths keeps a single cpu
  // path for both the cpu and the cpuacct directory.
  Write("memory/g/memory.limit_in_bytes", "1048576\n");
  Write("memory/g/memory.stat", "rss 10\n");
  Write("memory/g/memory.usage_in_bytes", "20\n");
  // 5000 nanoseconds are the 5 microseconds expected below. The file exists only under cpuacct/,
  // and the quota files only under cpu/, so looking in the wrong directory finds nothing.
  Write("cpuacct/g/cpuacct.usage", "5000\n");
  Write("cpu/g/cpu.cfs_quota_us", "50000\n");
  Write("cpu/g/cpu.cfs_period_us", "100000\n");
  auto r = Make();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)->CpuLimits(), (CpuLimits{50, true}));
  EXPECT_EQ((*r)->ReadCpuUsageMicro(), 5u);
}

// A field has to match by its whole name and have exactly one value: anon_thp does not stand in
// for anon, and "anon 1 2" counts as not found. Memory errors are prefixed with the path of the
// file at fault, while parse errors of cpu.stat name just the field or file.
TEST_F(CgroupTree, SampleReadErrors) {
  const std::string svc = "system.slice/lumo_agent.service/";
  struct Case {
    const char* name;
    std::function<void(CgroupTree&)> edit;
    std::string memErr;  // empty: ReadMemory succeeds
    std::string cpuErr;  // empty: ReadCpuUsageMicro succeeds
  } cases[] = {
      {"memory.stat without anon",
       [&](CgroupTree& t) { t.Write(svc + "memory.stat", "file 1\nanon_thp 0\n"); },
       "{p}memory.stat: anon not found in memory.stat", ""},
      {"anon with three fields", [&](CgroupTree& t) { t.Write(svc + "memory.stat", "anon 1 2\n"); },
       "{p}memory.stat: anon not found in memory.stat", ""},
      {"anon not a number", [&](CgroupTree& t) { t.Write(svc + "memory.stat", "anon -4\n"); },
       R"({p}memory.stat: parse memory.stat anon: parsing "-4": invalid syntax)", ""},
      {"memory.current bad", [&](CgroupTree& t) { t.Write(svc + "memory.current", "x\n"); },
       R"({p}memory.current: parsing "x": invalid syntax)", ""},
      {"memory.stat missing", [&](CgroupTree& t) { fs::remove(t.Path(svc + "memory.stat")); },
       "read {p}memory.stat: open {p}memory.stat: no such file or directory", ""},
      {"cpu.stat without usage_usec", [&](CgroupTree& t) { t.Write(svc + "cpu.stat", "user_usec 1\n"); }, "",
       "usage_usec not found in cpu.stat"},
      {"usage_usec bad", [&](CgroupTree& t) { t.Write(svc + "cpu.stat", "usage_usec 1.5\n"); }, "",
       R"(parse usage_usec: parsing "1.5": invalid syntax)"},
      {"cpu.stat missing", [&](CgroupTree& t) { fs::remove(t.Path(svc + "cpu.stat")); }, "",
       "read {p}cpu.stat: open {p}cpu.stat: no such file or directory"},
  };
  auto expand = [&](std::string s) {
    for (size_t at; (at = s.find("{p}")) != std::string::npos;) {
      s.replace(at, 3, Path(svc));
    }
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V2Tree();
    // The reader is made while the tree is still complete. The edit that follows touches only
    // files read on demand, so the failure shows up in the sample and not in the construction.
    auto r = Make();
    ASSERT_TRUE(r.has_value()) << r.error();
    c.edit(*this);
    // Both samples are taken in each case, so a broken memory file is also shown to leave the CPU
    // reading working, and the reverse.
    auto mem = (*r)->ReadMemory();
    auto cpu = (*r)->ReadCpuUsageMicro();
    if (c.memErr.empty()) {
      EXPECT_TRUE(mem.has_value()) << mem.error();
    } else {
      ASSERT_FALSE(mem.has_value());
      EXPECT_EQ(mem.error().message(), expand(c.memErr));
    }
    if (c.cpuErr.empty()) {
      EXPECT_TRUE(cpu.has_value()) << cpu.error();
    } else {
      ASSERT_FALSE(cpu.has_value());
      EXPECT_EQ(cpu.error().message(), expand(c.cpuErr));
    }
  }
}

// The cgroup's usage while the agent owns it; the process's own (from proc) as soon as the
// cgroup holds another process. The agent's children do not count, nor do members that ended.
TEST_F(CgroupTree, SharedCgroupMeasuresTheProcess) {
  V2Tree();
  const std::string group = "system.slice/lumo_agent.service/";
  const std::string stat100 = "100 (lumo (agent) x) S 1 100 100 0 -1 0 0 0 0 0 250 50 0 0 20 0 9 0\n";
  // Process 100 stands for the agent. Its command name contains spaces and nested parentheses, so
  // fields must be counted from the last closing one. That gives parent 1, then 250 and 50 ticks
  // of user and system time.
  Write("proc/100/stat", stat100);
  Write("proc/100/status", "Name:\tlumo\nVmRSS:\t   3000 kB\nRssAnon:\t   2000 kB\nRssFile:\t 1000 kB\n");
  // Its parent is 1 and not 100, so this shell counts as another process.
  Write("proc/200/stat", "200 (bash) S 1 200 200 0 -1 0 0 0 0 0 5 5 0 0\n");
  // Its parent is 100, which makes it the agent's child and keeps it out of the count. Process
  // 400, listed in one case below, gets no proc entry and so passes for one that has ended.
  Write("proc/300/stat", "300 (lumoctl) S 100 300 300 0 -1 0 0 0 0 0 5 5 0 0\n");
  struct Case {
    std::string name;
    std::string procs;
    int wantOthers;
  };
  std::vector<Case> cases = {
      {"alone", "100\n", 0},
      {"with its child", "100\n300\n", 0},
      {"with a member that ended", "100\n400\n", 0},
      {"with a shell", "200\n100\n300\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(group + "cgroup.procs", c.procs);
    // The member list is examined while the reader is made, so each case needs a new reader after
    // cgroup.procs is rewritten.
    auto r = newCgroupReaderFromRoot(Root(), SelfPath(), Path("proc"), 100);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)->OtherProcesses(), c.wantOthers);
    auto mem = (*r)->ReadMemory();
    auto cpu = (*r)->ReadCpuUsageMicro();
    ASSERT_TRUE(mem.has_value()) << mem.error();
    ASSERT_TRUE(cpu.has_value()) << cpu.error();
    // The cgroup and proc files hold different figures on purpose, so the values tell which source
    // was used: 1234 bytes of Anon from the cgroup, 2000 * 1024 = 2048000 from the process.
    if (c.wantOthers == 0) {
      EXPECT_EQ(mem->Anon, 1234u);
      EXPECT_EQ(mem->Total, 5000u);
      EXPECT_EQ(*cpu, 777u);
    } else {
      EXPECT_EQ(mem->Anon, 2000u * 1024);
      EXPECT_EQ(mem->Total, 3000u * 1024);
      // 250 + 50 = 300 ticks, converted at the machine's own tick rate; at 100 ticks a second that
      // is 3000000 microseconds.
      EXPECT_EQ(*cpu, 300u * 1000000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
    }
  }
  // Without a member list the cgroup counts as the agent's own.
  fs::remove(Path(group + "cgroup.procs"));
  auto r = newCgroupReaderFromRoot(Root(), SelfPath(), Path("proc"), 100);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)->OtherProcesses(), 0);
}

// Where the cgroup cannot be found or shows no limits (inside a container), the process is
// measured alone, without limits; without a proc root the same failures fail the reader.
TEST_F(CgroupTree, UnreadableLimitsMeasureTheProcess) {
  const std::string group = "system.slice/lumo_agent.service/";
  struct Case {
    std::string name;
    std::function<void(CgroupTree&)> edit;
    CgroupVersion wantVersion;
    std::string wantWhy;
  };
  std::vector<Case> cases = {
      {"v2 without memory.max", [&](CgroupTree& t) { fs::remove(t.Path(group + "memory.max")); }, CgroupV2,
       "read {p}memory.max: open {p}memory.max: no such file or directory"},
      {"v2 without cpu.max", [&](CgroupTree& t) { fs::remove(t.Path(group + "cpu.max")); }, CgroupV2,
       "read {p}cpu.max: open {p}cpu.max: no such file or directory"},
      {"no cgroup mounted",
       [&](CgroupTree& t) {
         fs::remove(t.Path("cgroup.controllers"));
         fs::remove_all(t.Path("memory"));
       },
       CgroupUnknown, "cannot detect cgroup version under {root}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wipe also removes the proc files, which are written again below before the case's edit
    // is applied.
    fs::remove_all(root_);
    fs::create_directories(root_);
    V2Tree();
    Write("proc/100/stat", "100 (lumo) S 1 100 100 0 -1 0 0 0 0 0 250 50 0 0 20 0 9 0\n");
    Write("proc/100/status", "Name:\tlumo\nVmRSS:\t   3000 kB\nRssAnon:\t   2000 kB\n");
    c.edit(*this);
    std::string why = c.wantWhy;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{p}", Path(group)}, {"{root}", Root()}}) {
      for (size_t at; (at = why.find(key)) != std::string::npos;) {
        why.replace(at, key.size(), value);
      }
    }
    // The same damaged tree is tried twice: without a proc root construction fails, with one it
    // succeeds and the failure's text moves to LimitsUnreadable.
    EXPECT_FALSE(Make().has_value());
    auto r = newCgroupReaderFromRoot(Root(), SelfPath(), Path("proc"), 100);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The version stays known when only a limit file is missing; it is CgroupUnknown only where
    // detection itself failed.
    EXPECT_EQ((*r)->Version(), c.wantVersion);
    EXPECT_EQ((*r)->LimitsUnreadable(), why);
    EXPECT_EQ((*r)->MemoryLimit(), (MemLimit{0, false}));
    EXPECT_EQ((*r)->CpuLimits(), (CpuLimits{0, false}));
    auto mem = (*r)->ReadMemory();
    ASSERT_TRUE(mem.has_value()) << mem.error();
    EXPECT_EQ(mem->Anon, 2000u * 1024);
    EXPECT_EQ(mem->Total, 3000u * 1024);
    EXPECT_EQ((*r)->ReadCpuUsageMicro(), 300u * 1000000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
  }
}

TEST(CgroupParsers, ProcFiles) {
  // The kB figures are multiplied by 1024, so 4 becomes 4096 and 10 becomes 10240. The two lines
  // may be separated by differing blanks.
  auto mem = parseProcStatusMemory("VmRSS:\t  10 kB\nRssAnon:\t 4 kB\n");
  ASSERT_TRUE(mem.has_value()) << mem.error();
  EXPECT_EQ(mem->Anon, 4096u);
  EXPECT_EQ(mem->Total, 10240u);
  // Both lines are required: without RssAnon the whole sample fails instead of reporting 0 for it.
  EXPECT_FALSE(parseProcStatusMemory("VmRSS:\t  10 kB\n").has_value());
  EXPECT_FALSE(parseProcStatusMemory("VmRSS:\t  x kB\nRssAnon:\t 4 kB\n").has_value());

  // A command name with spaces and parentheses does not shift the fields.
  const std::string stat = "7 (a) b) (c) R 3 7 7 0 -1 4194560 10 0 0 0 120 30 0 0 20 0 1 0 5\n";
  // Cutting at the first closing parenthesis would leave "b)" as the state and "(c)" as the
  // parent. Cutting at the last one leaves "R 3", hence parent 3.
  EXPECT_EQ(parseProcStatParent(stat).value(), 3);
  // 120 + 30 = 150 ticks at 100 a second are 1.5 seconds.
  EXPECT_EQ(parseProcStatCpuMicro(stat, 100).value(), 1500000u);
  // The line ends before the two time fields, and that has to be an error rather than a time of 0.
  EXPECT_FALSE(parseProcStatCpuMicro("7 (a) R 3 7", 100).has_value());
  EXPECT_FALSE(parseProcStatParent("7 a R 3").has_value());
}

// The conversion rounds down, so 999 nanoseconds give 0 and 1999 give 1. The last case is the
// largest 64-bit value: adding anything before the division, to round up for instance, would wrap
// around.
TEST(CgroupParsers, CpuacctUsageInMicroseconds) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {{"999\n", 0}, {"1000\n", 1}, {"1999", 1}, {"18446744073709551615", 18446744073709551}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCpuacctUsage(c.text), c.want);
  }
  EXPECT_EQ(parseCpuacctUsage("-1").error().message(),
            R"(parse cpuacct.usage: parsing "-1": invalid syntax)");
}

// A whole percentage is printed without a decimal point, and a fraction such as 12.5 keeps its
// digits.
TEST(CgroupParsers, LimitTexts) {
  EXPECT_EQ(FormatMemLimit({0, false}), "{Bytes:0 HasLimit:false}");
  EXPECT_EQ(FormatMemLimit({536870912, true}), "{Bytes:536870912 HasLimit:true}");
  EXPECT_EQ(FormatCpuLimits({200, true}), "{QuotaPct:200 HasLimit:true}");
  EXPECT_EQ(FormatCpuLimits({12.5, true}), "{QuotaPct:12.5 HasLimit:true}");
}

// The real cgroup of this process, where the machine has one we can read.
TEST(RealCgroup, ReportsLimitAndPlausibleUsage) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "the emulator makes up /proc/self/stat, where this process's figures come from";
  }
  auto r = NewCgroupReader();
  if (!r) {
    GTEST_SKIP() << "no readable cgroup here: " << r.error();
  }
  auto& reader = **r;
  // With /proc as its proc root the reader can be made even where the limits cannot be read, so
  // that situation has to be skipped separately; there would be no limit to compare.
  if (!reader.LimitsUnreadable().empty()) {
    GTEST_SKIP() << "this cgroup shows no limits: " << reader.LimitsUnreadable();
  }
  std::ifstream self("/proc/self/cgroup");
  std::stringstream content;
  content << self.rdbuf();
  auto paths = parseSelfCgroupPath(content.str(), reader.Version());
  ASSERT_TRUE(paths.has_value());

  // The limit as the kernel reports it, read here independently of the reader.
  std::string limitFile =
      reader.Version() == CgroupV2
          ? std::string(DefaultCgroupRoot) + "/" + paths->memory + "/memory.max"
          : std::string(DefaultCgroupRoot) + "/memory/" + paths->memory + "/memory.limit_in_bytes";
  // The membership path begins with a slash of its own; the doubled slash this gives does no harm
  // in a path.
  std::ifstream limitIn(limitFile);
  std::string limitText;
  // Extraction stops at white space, which drops the line break, and leaves the text empty if the
  // file could not be opened.
  limitIn >> limitText;
  ASSERT_FALSE(limitText.empty()) << limitFile;
  MemLimit want{};
  if (limitText != "max") {
    uint64_t v = std::stoull(limitText);
    // Version 2 spells no limit as "max", so a number there is taken as it is. Version 1 has only
    // a number, and one at or above 2^62 keeps the default of no limit.
    if (reader.Version() == CgroupV2 || v < memoryUnlimitedV1Threshold) {
      want = {v, true};
    }
  }
  EXPECT_EQ(reader.MemoryLimit(), want) << limitFile << " holds " << limitText;

  auto mem = reader.ReadMemory();
  ASSERT_TRUE(mem.has_value()) << mem.error();
  // This test process alone holds more than a few pages of anonymous memory; the cgroup can
  // hold no more than the machine has.
  uint64_t physical =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_GT(mem->Anon, 64u * 1024);
  EXPECT_LT(mem->Anon, physical);
  EXPECT_GT(mem->Total, 0u);

  auto before = reader.ReadCpuUsageMicro();
  ASSERT_TRUE(before.has_value()) << before.error();
  // Volatile keeps the compiler from removing the loop, whose result is not used. The loop has to
  // outlast a clock tick, since the process's own CPU time, read when the cgroup is shared,
  // advances in whole ticks.
  volatile uint64_t spin = 0;
  for (int i = 0; i < 50000000; i++) {
    spin = spin + static_cast<uint64_t>(i);
  }
  auto after = reader.ReadCpuUsageMicro();
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_GT(*after, *before) << "the cgroup's CPU time grows while this process computes";
}

}  // namespace
}  // namespace lumo::selfmonitor
