/*
 * Checks the procfs reader and its text rendering, mostly against a made-up procfs tree whose
 * paths are passed to ReadProcessStats. The fake tree gives known numbers and lets single files be
 * missing or malformed, and one test compares the rendered text in full. The last two tests read
 * the real /proc/self: one watches the descriptor count change, the other follows the process-wide
 * count of dropped log lines.
 */
#include "internal/exporter/process_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "internal/testing/emulator.h"
#include "internal/utils/log/logger.h"

namespace lumo::exporter {
namespace {

// A procfs stand-in: <dir>/self/{stat,limits,fd/} and <dir>/stat.
class FakeProc {
 public:
  // Starts with an empty fd directory and a valid boot time, but no self/stat or self/limits: a
  // test that writes neither sees them as unreadable. The btime line stands between two others, so
  // the reader has to search for it.
  FakeProc() : tmp_("lumo_process_metrics_test") {
    std::filesystem::create_directories(Self() + "/fd");
    Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
  }
  std::string Self() const { return (tmp_.Dir() / "self").string(); }
  std::string Stat() const { return (tmp_.Dir() / "stat").string(); }
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // anything reads it. A second call for the same path replaces the content; the directory must
  // exist already.
  void Write(const std::string& rel, const std::string& text) const {
    std::ofstream(tmp_.Dir() / rel) << text;
  }
  // Only the number of entries matters to the reader, so empty plain files stand in for
  // descriptors.
  void AddFds(int n) const {
    for (int i = 0; i < n; i++) {
      std::ofstream(tmp_.Dir() / "self" / "fd" / std::to_string(i));
    }
  }

 private:
  config::LoggedTempDir tmp_;
};

// utime 250, stime 150 ticks; start 12345 ticks after boot; vsize 8 MiB; rss 300 pages.
std::string statLine(const std::string& comm) {
  // Counted from the state letter S as 0, 250 is at index 11, 150 at 12, 12345 at 19, 8388608 at
  // 20 and 300 at 21, the places ReadProcessStats takes them from.
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 12345 8388608 300 "
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcessStats, ReadsProcfsFields) {
  FakeProc proc;
  proc.AddFds(5);
  // The line for processes comes first with a different number, so taking the wrong line would
  // show as 63704, and taking the hard limit as 524288.
  proc.Write("self/limits",
             "Limit                     Soft Limit           Hard Limit           Units     \n"
             "Max processes             63704                63704                processes \n"
             "Max open files            1024                 524288               files     \n");
  // Tick rate and page size differ between machines, so the expected values are worked out from
  // the same sysconf calls.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // A command name may hold spaces and parentheses; the fields are counted after the last ')'.
  for (const std::string comm : {"lumo", "a) (b c", "x)"}) {
    // With "a) (b c", counting from the first ')' would put "(b" and "c)" ahead of the state and
    // shift each field by two.
    SCOPED_TRACE(comm);
    proc.Write("self/stat", statLine(comm));
    auto got = ReadProcessStats(proc.Self(), proc.Stat());
    ASSERT_TRUE(got.has_value());
    EXPECT_DOUBLE_EQ(got->cpuSeconds, 400 / ticks);
    EXPECT_EQ(got->residentBytes, 300 * page);
    EXPECT_EQ(got->virtualBytes, 8388608u);
    EXPECT_DOUBLE_EQ(got->startTimeSeconds, 1700000000 + 12345 / ticks);
    // Exactly the five files: the descriptor that lists this directory belongs to the real procfs
    // and is not in it.
    EXPECT_EQ(got->openFds, 5u);
    EXPECT_EQ(got->maxFds, 1024u);
  }
}

TEST(ProcessStats, UnreadableFilesLeaveFiguresOut) {
  // The first four cases break the stat file, so no figures come at all: "S 1 2 3" has 4 fields
  // where 22 are needed, and " 2x0 " takes the place of utime. The last two keep a good stat line
  // and lose only the descriptor limit.
  struct Case {
    std::string name;
    std::string stat;    // self/stat; empty: absent
    std::string limits;  // self/limits; empty: absent
    bool any;
    bool maxFds;
  } cases[] = {
      {"no stat file", "", "Max open files 10 10 files\n", false, false},
      {"short stat line", "1 (x) S 1 2 3\n", "", false, false},
      {"no closing parenthesis", "1 (x S 1 2 3\n", "", false, false},
      {"field not a number", statLine("x").replace(statLine("x").find(" 250 "), 5, " 2x0 "), "", false,
       false},
      {"unlimited descriptors", statLine("x"), "Max open files unlimited unlimited files\n", true, false},
      {"no limits file", statLine("x"), "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, or a file written by an earlier one would still be there where
    // this one wants it absent.
    FakeProc proc;
    if (!c.stat.empty()) {
      proc.Write("self/stat", c.stat);
    }
    if (!c.limits.empty()) {
      proc.Write("self/limits", c.limits);
    }
    auto got = ReadProcessStats(proc.Self(), proc.Stat());
    ASSERT_EQ(got.has_value(), c.any);
    if (got) {
      EXPECT_EQ(got->maxFds.has_value(), c.maxFds);
    }
    // Absent figures go through the renderer too and must give an empty text, not families with
    // zeros.
    const std::string text = RenderProcessMetrics(got);
    EXPECT_EQ(text.empty(), !c.any) << text;
    EXPECT_EQ(text.find("process_max_fds") != std::string::npos, c.maxFds) << text;
  }
  FakeProc noBoot;
  noBoot.Write("self/stat", statLine("x"));
  // Replaces the constructor's file with one that has no btime line. self/stat is valid here, so
  // the missing boot time alone must make the result absent.
  noBoot.Write("stat", "cpu 1 2 3\n");
  EXPECT_FALSE(ReadProcessStats(noBoot.Self(), noBoot.Stat()).has_value());
}

TEST(ProcessStats, RendersEveryFamilyOnce) {
  // The fractions 1.5 and .25 are exact in binary, so they print as written; the integers pass
  // through double and must still come out without a decimal point.
  ProcessStats s{.cpuSeconds = 1.5,
                 .residentBytes = 4096,
                 .virtualBytes = 8192,
                 .startTimeSeconds = 1700000000.25,
                 .openFds = 7,
                 .maxFds = 1024,
                 .logLinesDropped = 3};
  // The whole text is compared, so the order of the families and their help texts are fixed here
  // as well.
  EXPECT_EQ(RenderProcessMetrics(s),
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 1.5\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 4096\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n"
            "process_virtual_memory_bytes 8192\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1700000000.25\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 7\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 1024\n"
            "# HELP lumo_log_lines_dropped_total Log lines the agent dropped because they came faster than "
            "its log writer wrote them.\n"
            "# TYPE lumo_log_lines_dropped_total counter\n"
            "lumo_log_lines_dropped_total 3\n");
}

// The real procfs: the figures describe this test process.
TEST(ProcessStats, DescribesThisProcess) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "the emulator makes up /proc/self/stat, where this process's figures come from";
  }
  auto before = ReadProcessStats();
  ASSERT_TRUE(before.has_value());
  // Held open across the second reading, so that it is the one descriptor added between the two.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto after = ReadProcessStats();
  // Closed before the assertions below, which leave the test on failure and would leak it.
  close(fd);
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(before->openFds && after->openFds);
  // Both readings also count the descriptor used for listing, which cancels out in the difference.
  EXPECT_EQ(*after->openFds, *before->openFds + 1);
  EXPECT_GT(after->residentBytes, 0u);
  EXPECT_GE(after->virtualBytes, after->residentBytes);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second of slack allows for the boot time being given in whole seconds.
  EXPECT_LE(after->startTimeSeconds, now + 1);
  EXPECT_GT(after->startTimeSeconds, now - 24 * 3600) << "a test binary started within a day";
}

// The counter adds up what the process's loggers dropped, a logger closed since included.
TEST(ProcessStats, CountsTheLinesLoggersDropped) {
  // The count covers the whole process, so drops from earlier tests are taken as the starting
  // point.
  const uint64_t before = ReadProcessStats()->logLinesDropped;
  auto logger = log::NewLogger({.RingBufferSize = 4, .FlushInterval = std::chrono::hours(1)});
  ASSERT_TRUE(logger.has_value()) << logger.error();
  for (int i = 0; i < 20; i++) {
    (*logger)->Infof("line {}", i);
  }
  // Taken while the logger still exists, since the reset below destroys it.
  const uint64_t dropped = (*logger)->Stats().second;
  EXPECT_EQ(dropped, 16u);
  ASSERT_TRUE((*logger)->Close().has_value());
  logger->reset();
  // The logger is gone by now, so its 16 lines must have been kept in the process-wide count.
  EXPECT_EQ(ReadProcessStats()->logLinesDropped, before + dropped);
}

}  // namespace
}  // namespace lumo::exporter
