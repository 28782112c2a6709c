/*
 * Runs real loggers against files in a temporary directory and compares what reaches them, and the
 * (written, dropped) counters, with expected lines and numbers. A typical test builds a Config
 * with FileConfig, creates the logger with Make, logs, and reads the file back through Bodies,
 * which strips the time prefix. Asynchronous loggers get a one-hour flush interval, so such a test
 * must call Flush, Close or Tick before it looks for lines; synchronous ones can be read at once.
 * RotationTest adds lines sized so that one FillOneFile call causes one rotation.
 */
#include "internal/utils/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/fake_clock.h"
#include "internal/testing/temp_dir.h"

namespace lumo::log {

// Runs one tick of the writer thread on the test's thread, so batch sizes can be checked
// without waiting for the flush timer.
struct LoggerTestPeer {
  // writeBatch is private and reachable only because Logger names this struct as a friend. The
  // friend is lumo::log::LoggerTestPeer, so the struct has to stay outside the unnamed namespace
  // below; inside it, it would be a different type without access.
  static void Tick(Logger& logger) { logger.writeBatch(); }
};

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Long enough that the writer thread never ticks during a test; lines reach the file only
// through Flush(), Close() or LoggerTestPeer::Tick().
constexpr auto kNoTick = std::chrono::hours(1);

// Shared fixture. GoogleTest builds a new fixture object for every test, so file names such as
// "agent.log" can be used again in other tests, while loops inside one test need a distinct name
// per round.
class LoggerTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A file logger: asynchronous without timer ticks, or synchronous.
  Config FileConfig(const std::string& name, bool async) const {
    // Fields not set here stay 0 and get their meaning from NewLogger: a ring of 1000 entries and
    // batches of 100 lines. MaxFileSizeMB 0 means no rotation, so tests that write several
    // megabytes still find all lines in one file.
    Config c;
    c.Level = LevelDebug;
    c.EnableFile = true;
    c.FilePath = Path(name);
    c.AsyncWrite = async;
    c.FlushInterval = kNoTick;
    return c;
  }

  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. After a failure it returns null, so callers must check the pointer with
  // ASSERT_TRUE before they use it.
  LoggerPtr Make(const Config& c) {
    auto logger = NewLogger(c);
    EXPECT_TRUE(logger.has_value()) << logger.error();
    return logger.has_value() ? *logger : nullptr;
  }

  // A file that cannot be opened gives an empty list, the same as an empty file; a test that has
  // to tell the two apart needs a check of its own. Empty lines are kept.
  static std::vector<std::string> RawLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // The lines of a file without their time prefix; a line without the prefix is kept whole.
  static std::vector<std::string> Bodies(const std::string& path) {
    // Static, so the expression is compiled once and not for each file read. The anchor ties it to
    // the start of the line, so a date inside the text stays.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    for (const std::string& line : RawLines(path)) {
      out.push_back(std::regex_replace(line, prefix, "", std::regex_constants::format_first_only));
    }
    return out;
  }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so the content is there for the next call. An existing file is truncated.
  static void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Must stay declared before dir_: members are initialized in the order of declaration, and dir_
  // is taken from tmp_.
  TempDir tmp_{"lumo_log_test"};
  const fs::path dir_ = tmp_.path();
};

TEST(LevelStringTest, Names) {
  // 4 and -1 lie just outside the enum on both sides, so the lookup is tested at its limits.
  const std::map<int, std::string> cases = {
      {LevelDebug, "DEBUG"}, {LevelInfo, "INFO"}, {LevelError, "ERROR"},
      {LevelOff, "OFF"},     {4, "UNKNOWN"},      {-1, "UNKNOWN"},
  };
  for (const auto& [level, want] : cases) {
    EXPECT_EQ(LevelString(level), want) << level;
  }
}

TEST_F(LoggerTest, LevelSelectsLines) {
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  // Warnf has no level of its own, so "w" appears as an INFO line and is filtered together with
  // "i".
  const std::vector<std::string> all = {"DEBUG: d", "INFO: i", "INFO: w", "ERROR: e"};
  const std::vector<Case> cases = {
      {LevelDebug, all},
      {LevelInfo, {"INFO: i", "INFO: w", "ERROR: e"}},
      {LevelError, {"ERROR: e"}},
      {LevelOff, {}},
      {7, {"INFO: i", "INFO: w", "ERROR: e"}},  // out of range: INFO
      {-1, {"INFO: i", "INFO: w", "ERROR: e"}},
  };
  for (bool async : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "level " << c.level << (async ? " async" : " sync"));
      // Level and mode are both part of the name; otherwise a later round would find the lines of
      // an earlier one in its file.
      std::string name = fmt::format("level{}_{}.log", c.level, async);
      Config conf = FileConfig(name, async);
      conf.Level = c.level;
      LoggerPtr logger = Make(conf);
      ASSERT_TRUE(logger);
      logger->Debugf("d");
      logger->Infof("i");
      logger->Warnf("w");
      logger->Errorf("e");
      ASSERT_TRUE(logger->Close().has_value());
      EXPECT_THAT(Bodies(Path(name)), ElementsAreArray(c.want));
      // A line below the level never reaches the ring or the file, so it counts neither as written
      // nor as dropped.
      EXPECT_EQ(logger->Stats().first, c.want.size());
      // At LevelOff the file is still created, only empty. Bodies would also return nothing for a
      // missing file, whereas file_size throws for one, so this is the check that the file exists.
      if (c.want.empty()) {
        EXPECT_EQ(fs::file_size(Path(name)), 0u);
      }
    }
  }
}

TEST_F(LoggerTest, LineForms) {
  struct Case {
    std::string name;
    std::function<void(Logger&)> log;
    std::vector<std::string> want;
  };
  // The prefix is added once per log call, not once per line of the file: "a\nb" gives "INFO: a"
  // and a bare "b", and "two\n" leaves an empty second line. The text of 1000 characters exceeds
  // the 256-byte inline buffer and so covers the body that grows onto the heap. 0.1f must print as
  // 0.1, not with the extra digits of its conversion to double.
  const std::vector<Case> cases = {
      {"Infof", [](Logger& l) { l.Infof("collector round {} done", 3); }, {"INFO: collector round 3 done"}},
      {"Debugf", [](Logger& l) { l.Debugf("x={} y={}", "a", 2.5); }, {"DEBUG: x=a y=2.5"}},
      {"Warnf logs at INFO", [](Logger& l) { l.Warnf("careful {}", 1); }, {"INFO: careful 1"}},
      {"Errorf", [](Logger& l) { l.Errorf("failed: {}", Error("boom")); }, {"ERROR: failed: boom"}},
      {"Info joins with spaces", [](Logger& l) { l.Info("a", 1, 2.5, true); }, {"INFO: a 1 2.5 true"}},
      {"Debug", [](Logger& l) { l.Debug("only"); }, {"DEBUG: only"}},
      {"Error", [](Logger& l) { l.Error("e", 0.1f); }, {"ERROR: e 0.1"}},
      {"trailing line break gives an empty line", [](Logger& l) { l.Infof("two\n"); }, {"INFO: two", ""}},
      {"inner line break", [](Logger& l) { l.Infof("a\nb"); }, {"INFO: a", "b"}},
      {"long line",
       [](Logger& l) { l.Infof("{}", std::string(1000, 'z')); },
       {"INFO: " + std::string(1000, 'z')}},
  };
  for (bool async : {true, false}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name + (async ? " async" : " sync"));
      std::string name = fmt::format("form{}_{}.log", i, async);
      LoggerPtr logger = Make(FileConfig(name, async));
      ASSERT_TRUE(logger);
      c.log(*logger);
      ASSERT_TRUE(logger->Close().has_value());
      EXPECT_THAT(Bodies(Path(name)), ElementsAreArray(c.want));
    }
  }
}

TEST_F(LoggerTest, PrefixIsLocalTimeOfWriting) {
  LoggerPtr logger = Make(FileConfig("agent.log", true));
  ASSERT_TRUE(logger);
  logger->Infof("collector round {} done", 3);
  auto before = std::chrono::system_clock::now();
  logger->Flush();
  auto after = std::chrono::system_clock::now();
  std::vector<std::string> lines = RawLines(Path("agent.log"));
  ASSERT_EQ(lines.size(), 1u);
  // The prefix only resolves whole seconds, and the second may change during Flush. The clock is
  // therefore read on both sides of the call and either stamp is accepted.
  std::set<std::string> allowed = {FormatLogTime(before) + " INFO: collector round 3 done",
                                   FormatLogTime(after) + " INFO: collector round 3 done"};
  EXPECT_TRUE(allowed.count(lines[0])) << lines[0];
}

// Each case gives the whole message and the system error number. The empty path is refused before
// any system call fails, hence 0; the other two carry the number of the failed open.
TEST_F(LoggerTest, CreationErrors) {
  fs::create_directory(Path("dir"));
  struct Case {
    std::string name;
    Config config;
    std::string want;
    int wantErrno;
  };
  Config empty;
  empty.EnableFile = true;
  Config missingDir = FileConfig("missing/agent.log", true);
  Config directory = FileConfig("dir", false);
  const std::vector<Case> cases = {
      {"empty path", empty, "file path is empty", 0},
      {"missing directory", missingDir,
       "open log file failed: open " + Path("missing/agent.log") + ": no such file or directory", ENOENT},
      {"path is a directory", directory, "open log file failed: open " + Path("dir") + ": is a directory",
       EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = NewLogger(c.config);
    ASSERT_FALSE(logger.has_value());
    EXPECT_EQ(logger.error().message(), c.want);
    EXPECT_EQ(logger.error().sysErrno(), c.wantErrno);
  }
}

// A link planted at the log file's name (in a directory others can write) is never followed:
// the start fails with a clear error, a reload to such a path leaves file output off, and the
// link's target stays as it was.
TEST_F(LoggerTest, SymbolicLinkAtTheLogPathIsRefused) {
  // The target gets known content first, so that a logger which followed the link and appended or
  // truncated would be noticed by the comparison at the end.
  WriteFile(Path("target"), "precious\n");
  fs::create_symlink(Path("target"), Path("agent.log"));
  auto logger = NewLogger(FileConfig("agent.log", false));
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error().message(), "open log file failed: open " + Path("agent.log") +
                                          ": is a symbolic link, refusing to follow it");

  LoggerPtr other = Make(FileConfig("other.log", false));
  ASSERT_TRUE(other);
  // UpdateConfig returns nothing, so the refusal can only be seen by its effect: the next line
  // must not arrive in the target, and the link must still be a link, not a file put in its place.
  other->UpdateConfig(FileConfig("agent.log", false));
  other->Errorf("after the reload");
  EXPECT_EQ(ReadFile(Path("target")), "precious\n");
  EXPECT_TRUE(fs::is_symlink(Path("agent.log")));
}

// A fault that fails on every record (the ring file on a full disk) logs one ERROR line per
// distinct text per 10 s, and a line with the count stands for the ones held back. Other
// levels are never held back.
TEST_F(LoggerTest, RepeatedErrorLinesAreRateLimited) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    std::string name = async ? "async.log" : "sync.log";
    LoggerPtr logger = Make(FileConfig(name, async));
    ASSERT_TRUE(logger);
    FakeClock clock;
    logger->SetClock(clock);
    // Time 0: the first line is written and starts the 10 s interval, the other 999 are only
    // counted.
    for (int i = 0; i < 1000; i++) {
      logger->Errorf("ring log write record failed: {}", "no space left on device");
    }
    // Repeats are tracked per text, so this line is written at once although another ERROR text is
    // being held back.
    logger->Errorf("read round err: {}", "boom");
    for (int i = 0; i < 3; i++) {
      logger->Infof("same info");
    }
    // At 9 s the interval is still running, so the next line becomes the 1000th counted repeat.
    // One second later the interval is over.
    clock.Advance(std::chrono::seconds(9));
    logger->Errorf("ring log write record failed: {}", "no space left on device");
    clock.Advance(std::chrono::seconds(1));
    // At 10 s the first of these lines brings out "repeated 1000 times in the last 10s" and opens
    // a new interval. It is not written itself but counted in that interval, which therefore ends
    // with 500 and not 499.
    for (int i = 0; i < 500; i++) {
      logger->Errorf("ring log write record failed: {}", "no space left on device");
    }
    clock.Advance(std::chrono::seconds(4));
    logger->Flush();  // the second interval is still running
    // The clock now stands at 24 s. The second interval began at 10 s, so its count is reported
    // with the time that really passed, 14 s, and not with the nominal 10 s.
    clock.Advance(std::chrono::seconds(10));
    // Forgotten after a quiet interval, so written as it is; it also brings out the count of
    // the second interval.
    logger->Errorf("read round err: {}", "boom");
    // At 27 s nothing is held back any more: the last "boom" was written at 24 s and not repeated,
    // so Close adds no line.
    clock.Advance(std::chrono::seconds(3));
    ASSERT_TRUE(logger->Close().has_value());
    EXPECT_THAT(
        Bodies(Path(name)),
        ElementsAre("ERROR: ring log write record failed: no space left on device",
                    "ERROR: read round err: boom", "INFO: same info", "INFO: same info", "INFO: same info",
                    "ERROR: ring log write record failed: no space left on device (repeated 1000 "
                    "times in the last 10s)",
                    "ERROR: ring log write record failed: no space left on device (repeated 500 "
                    "times in the last 14s)",
                    "ERROR: read round err: boom"));
  }
}

TEST_F(LoggerTest, AsyncLinesWaitForTheWriter) {
  LoggerPtr logger = Make(FileConfig("agent.log", true));
  ASSERT_TRUE(logger);
  for (int i = 0; i < 10; ++i) {
    logger->Infof("line {}", i);
  }
  // Both the file and the counters must be untouched: a line waiting in the ring is not yet
  // written, and it is not dropped either.
  EXPECT_THAT(RawLines(Path("agent.log")), IsEmpty());
  EXPECT_EQ(logger->Stats(), std::make_pair(uint64_t{0}, uint64_t{0}));

  logger->Flush();
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    want.push_back(fmt::format("INFO: line {}", i));
  }
  EXPECT_THAT(Bodies(Path("agent.log")), ElementsAreArray(want));
  EXPECT_EQ(logger->Stats(), std::make_pair(uint64_t{10}, uint64_t{0}));
}

TEST_F(LoggerTest, SyncLinesAreWrittenAtOnce) {
  LoggerPtr logger = Make(FileConfig("agent.log", false));
  ASSERT_TRUE(logger);
  logger->Infof("now");
  // Read without Flush or Close while the logger still has the file open, so the line must have
  // left every buffer inside the process by the time Infof returns.
  EXPECT_THAT(Bodies(Path("agent.log")), ElementsAre("INFO: now"));
  EXPECT_EQ(logger->Stats(), std::make_pair(uint64_t{1}, uint64_t{0}));
}

// Lines placed before the end of a logger are written, whether it is closed explicitly or
// released by its last holder (a logger replaced on reload).
TEST_F(LoggerTest, EndWritesEveryPendingLine) {
  for (bool viaClose : {true, false}) {
    SCOPED_TRACE(viaClose ? "Close" : "last holder released");
    std::string name = viaClose ? "close.log" : "release.log";
    Config conf = FileConfig(name, true);
    // The ring holds exactly the 1000 lines logged below, so none is dropped. The batch size is
    // the default of 100, so ending the logger has to drain far more than the single batch of a
    // tick.
    conf.RingBufferSize = 1000;
    LoggerPtr logger = Make(conf);
    ASSERT_TRUE(logger);
    std::vector<std::string> want;
    for (int i = 0; i < 1000; ++i) {
      logger->Infof("pending {}", i);
      want.push_back(fmt::format("INFO: pending {}", i));
    }
    if (viaClose) {
      ASSERT_TRUE(logger->Close().has_value());
      EXPECT_EQ(logger->Stats(), std::make_pair(uint64_t{1000}, uint64_t{0}));
      EXPECT_TRUE(logger->Close().has_value());  // a second Close does nothing
    } else {
      // This is the only holder, so the reset runs the destructor on this thread, and the file is
      // complete when it returns. The counters are gone with the logger, so only the file can be
      // checked here.
      logger.reset();
    }
    EXPECT_THAT(Bodies(Path(name)), ElementsAreArray(want));
  }
}

TEST_F(LoggerTest, OverflowDropsOldestAndNeverWritesTwice) {
  Config conf = FileConfig("agent.log", true);
  conf.RingBufferSize = 1000;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 2000; ++i) {
    logger->Infof("burst {}", i);
  }
  // Nothing has been written yet, so the loss is counted when lines are overwritten and not when
  // the ring is drained. The lower bound is enough here; the sum at the end of the test fixes the
  // number at exactly 1000.
  auto [writtenBefore, dropped] = logger->Stats();
  EXPECT_EQ(writtenBefore, 0u);
  EXPECT_GE(dropped, 1000u);
  ASSERT_TRUE(logger->Close().has_value());

  std::vector<std::string> want;
  for (int i = 1000; i < 2000; ++i) {
    want.push_back(fmt::format("INFO: burst {}", i));
  }
  // The notice comes after the surviving lines and quotes the settings in use: the default batch
  // of 100, the one-hour interval kNoTick and the ring size.
  want.push_back(
      "INFO: warning: 1000 log lines dropped: more lines came than the writer passes (100 per 1h0m0s, a ring "
      "of 1000)");
  EXPECT_THAT(Bodies(Path("agent.log")), ElementsAreArray(want));
  auto [written, droppedAfter] = logger->Stats();
  // The file has 1001 lines but only 1000 count as written: the logger's own notice is in neither
  // counter. Without that rule written + dropped would not add up to the 2000 lines logged.
  EXPECT_EQ(written, 1000u);
  EXPECT_EQ(written + droppedAfter, 2000u);
}

// A flood of INFO lines overruns the ring around an ERROR line: the ERROR line is written in its
// place among the survivors, and once the ring has room the log says how many lines were lost,
// once.
TEST_F(LoggerTest, ErrorLineSurvivesAnOverflowThatIsThenTold) {
  Config conf = FileConfig("agent.log", true);
  // With 10 slots, the 25 lines before the ERROR line already overrun the ring, and the 5 after it
  // overwrite further entries, so the ERROR line is exposed to overwriting from later producers
  // too.
  conf.RingBufferSize = 10;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 25; ++i) {
    logger->Infof("line {}", i);
  }
  logger->Errorf("write file /x failed");
  for (int i = 25; i < 30; ++i) {
    logger->Infof("line {}", i);
  }
  logger->Flush();
  // One more line and a second Flush show that the notice is not repeated: only "after" may follow
  // it.
  logger->Infof("after");
  logger->Flush();

  // 30 INFO lines for 10 slots: 10 are left to write, and the ERROR line besides. After an
  // overflow lines may come out of order, so only the set of the first 11 is fixed.
  std::vector<std::string> bodies = Bodies(Path("agent.log"));
  ASSERT_EQ(bodies.size(), 13u) << ::testing::PrintToString(bodies);
  // A set, because the order is open; its size of 11 also proves that no line was written twice.
  std::set<std::string> survivors(bodies.begin(), bodies.begin() + 11);
  EXPECT_EQ(survivors.size(), 11u);
  EXPECT_EQ(survivors.count("ERROR: write file /x failed"), 1u);
  // Static, so the lambda below can use it without a capture.
  static const std::regex info(R"(INFO: line \d+)");
  EXPECT_EQ(std::count_if(survivors.begin(), survivors.end(),
                          [](const std::string& b) { return std::regex_match(b, info); }),
            10);
  EXPECT_EQ(bodies[11],
            "INFO: warning: 20 log lines dropped: more lines came than the writer passes (100 per 1h0m0s, a "
            "ring of 10)");
  EXPECT_EQ(bodies[12], "INFO: after");
  // 12 written lines are 10 surviving INFO lines, the ERROR line and "after"; the notice is the
  // 13th line of the file and is not counted. 30 INFO lines less 10 survivors give the 20 dropped.
  EXPECT_EQ(logger->Stats(), std::make_pair(uint64_t{12}, uint64_t{20}));
}

// Many threads overrun a small ring while another thread drains it: every line is either
// written once or counted as dropped, and written lines are intact.
TEST_F(LoggerTest, ConcurrentOverflowAccountsForEveryLine) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  Config conf = FileConfig("agent.log", true);
  // 20000 lines compete for 64 slots, so producers overwrite entries while the flusher is reading
  // them, which is the case under test.
  conf.RingBufferSize = 64;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);

  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) {
      logger->Flush();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        logger->Infof("t{} n{}", t, i);
      }
    });
  }
  for (auto& p : producers) {
    p.join();
  }
  // Set only after all producers have joined, so draining goes on as long as lines arrive. The
  // flusher is joined before Close, which then writes the rest and the last notice from this
  // thread alone.
  done = true;
  flusher.join();
  ASSERT_TRUE(logger->Close().has_value());

  auto [written, dropped] = logger->Stats();
  EXPECT_EQ(written + dropped, uint64_t{kThreads * kPerThread});
  std::vector<std::string> bodies = Bodies(Path("agent.log"));
  std::set<std::string> seen;
  static const std::regex form(R"(INFO: t[0-3] n\d+)");
  static const std::regex notice(R"(INFO: warning: (\d+) log lines dropped: .*)");
  uint64_t lines = 0;
  uint64_t noticed = 0;
  for (const std::string& body : bodies) {
    std::smatch m;
    // Notices are taken out first because they do not have the form of a test line. There may be
    // several, each for the lines lost since the one before, so their numbers are added up.
    if (std::regex_match(body, m, notice)) {
      noticed += std::stoull(m[1]);
      continue;
    }
    lines++;
    EXPECT_TRUE(std::regex_match(body, form)) << body;
    // Thread and number make every logged line unique, so a text seen twice can only be one entry
    // written twice.
    EXPECT_TRUE(seen.insert(body).second) << "written twice: " << body;
  }
  EXPECT_EQ(lines, written);
  EXPECT_EQ(noticed, dropped) << "every dropped line is told once the ring has room";
}

// With room in the ring nothing is lost and each thread's lines keep their order.
TEST_F(LoggerTest, ConcurrentLinesWithRoomAreAllWrittenInOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  Config conf = FileConfig("agent.log", true);
  // The ring can hold all 8000 lines at once, so nothing is dropped even if the flusher never gets
  // to run between the producers.
  conf.RingBufferSize = kThreads * kPerThread;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);

  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) {
      logger->Flush();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        logger->Infof("{} {}", t, i);
      }
    });
  }
  for (auto& p : producers) {
    p.join();
  }
  done = true;
  flusher.join();
  ASSERT_TRUE(logger->Close().has_value());

  EXPECT_EQ(logger->Stats(), std::make_pair(uint64_t{kThreads * kPerThread}, uint64_t{0}));
  // next[t] is the number expected from thread t. Lines of different threads may mix freely: "0
  // 0", "1 0", "0 1" passes and leaves next at {2, 1, 0, 0}. A lost, repeated or swapped line of
  // one thread breaks its count.
  std::vector<int> next(kThreads, 0);
  for (const std::string& body : Bodies(Path("agent.log"))) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(sscanf(body.c_str(), "INFO: %d %d", &t, &i), 2) << body;
    ASSERT_TRUE(t >= 0 && t < kThreads) << body;
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  // Needed besides the check in the loop, which would not notice lines missing at the end of a
  // thread's sequence.
  EXPECT_THAT(next, ::testing::Each(kPerThread));
}

TEST_F(LoggerTest, SyncLinesOfThreadsDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  constexpr size_t kLength = 20000;  // larger than a pipe's atomic write and most stdio buffers
  LoggerPtr logger = Make(FileConfig("agent.log", false));
  ASSERT_TRUE(logger);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes one letter of its own, so a piece of another thread's line shows up as
      // a foreign character.
      std::string text(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        logger->Infof("{}", text);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::vector<std::string> bodies = Bodies(Path("agent.log"));
  ASSERT_EQ(bodies.size(), size_t{kThreads * kPerThread});
  for (const std::string& body : bodies) {
    // 6 is the length of "INFO: ". The length catches lines that were cut or joined, the
    // comparison below catches lines of the right length with mixed content.
    ASSERT_EQ(body.size(), 6 + kLength);
    std::string text = body.substr(6);
    EXPECT_EQ(text, std::string(kLength, text[0]));
  }
}

TEST_F(LoggerTest, WriterTickWritesOneBatch) {
  Config conf = FileConfig("agent.log", true);
  conf.FlushBatchSize = 10;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);
  // 300 lines fit into the default ring of 1000, so the counts below depend on the batch size
  // alone.
  for (int i = 0; i < 300; ++i) {
    logger->Infof("line {}", i);
  }
  struct Step {
    std::string name;
    int64_t newBatchSize;  // -1: no update before the tick
    uint64_t wantWritten;
  };
  // The steps share one logger, so each total builds on the one before: 10, then 110 and 210 with
  // batches of 100, then the last 90 make 300. An update to 0 selects the default of 100; it
  // neither keeps the 10 nor stops the writer.
  const std::vector<Step> steps = {
      {"batch of 10", -1, 10},   {"update to 0 keeps 100", 0, 110}, {"again 100", -1, 210},
      {"only 90 left", -1, 300}, {"nothing left", -1, 300},         {"update to 25", 25, 300},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.newBatchSize >= 0) {
      Config update = conf;
      update.FlushBatchSize = s.newBatchSize;
      logger->UpdateConfig(update);
    }
    LoggerTestPeer::Tick(*logger);
    EXPECT_EQ(logger->Stats().first, s.wantWritten);
    EXPECT_EQ(Bodies(Path("agent.log")).size(), s.wantWritten);
  }
  // The update to 25 came when nothing was pending and so could not show. With 30 new lines one
  // tick writes 25 of them, 300 + 25 = 325, and leaves 5 in the ring.
  for (int i = 0; i < 30; ++i) {
    logger->Infof("more {}", i);
  }
  LoggerTestPeer::Tick(*logger);
  EXPECT_EQ(logger->Stats().first, 325u);
}

TEST_F(LoggerTest, UpdateConfigLevelAppliesToTheNextLine) {
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "async" : "sync");
    std::string name = async ? "async.log" : "sync.log";
    Config conf = FileConfig(name, async);
    conf.Level = LevelError;
    LoggerPtr logger = Make(conf);
    ASSERT_TRUE(logger);
    logger->Infof("before");
    conf.Level = LevelDebug;
    logger->UpdateConfig(conf);
    // The level is tested when a line is logged, not when it is written. In asynchronous mode too,
    // this line must appear although the level is INFO and then OFF before Close.
    logger->Debugf("after");
    conf.Level = 42;  // out of range: INFO
    logger->UpdateConfig(conf);
    logger->Debugf("hidden");
    logger->Infof("shown");
    // LevelOff is above LevelError and also stops ERROR lines.
    logger->SetLevel(LevelOff);
    logger->Errorf("off");
    ASSERT_TRUE(logger->Close().has_value());
    EXPECT_THAT(Bodies(Path(name)), ElementsAre("DEBUG: after", "INFO: shown"));
  }
}

// Synchronous, so each line goes to the output that is set at the moment of the call, and the
// numbers in the texts show which update it followed.
TEST_F(LoggerTest, UpdateConfigSwitchesFileOutput) {
  Config conf = FileConfig("a.log", false);
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);
  logger->Infof("1 to a");

  conf.FilePath = Path("b.log");
  logger->UpdateConfig(conf);
  logger->Infof("2 to b");

  conf.EnableFile = false;
  logger->UpdateConfig(conf);
  logger->Infof("3 nowhere");

  conf.EnableFile = true;
  logger->UpdateConfig(conf);
  logger->Infof("4 to b");

  conf.FilePath = Path("missing/c.log");  // cannot be opened: file output off, no error
  logger->UpdateConfig(conf);
  logger->Infof("5 nowhere");

  conf.FilePath = Path("a.log");
  logger->UpdateConfig(conf);
  logger->Infof("6 to a");
  ASSERT_TRUE(logger->Close().has_value());

  EXPECT_THAT(Bodies(Path("a.log")), ElementsAre("INFO: 1 to a", "INFO: 6 to a"));
  EXPECT_THAT(Bodies(Path("b.log")), ElementsAre("INFO: 2 to b", "INFO: 4 to b"));
  EXPECT_EQ(logger->Stats().first, 6u);  // lines with no output are still counted as written
}

TEST_F(LoggerTest, StdoutOutput) {
  Config conf;
  conf.EnableStdout = true;
  // Synchronous, so the lines are out before the capture ends; no Flush is needed.
  conf.AsyncWrite = false;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);

  ::testing::internal::CaptureStdout();
  logger->Infof("shown {}", 1);
  conf.EnableStdout = false;
  logger->UpdateConfig(conf);
  logger->Infof("hidden");
  conf.EnableStdout = true;
  logger->UpdateConfig(conf);
  logger->Infof("shown {}", 2);
  std::string out = ::testing::internal::GetCapturedStdout();

  // regex_match has to cover the whole output, so "hidden" or any other extra text makes it fail.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO: shown 1\n)"
                                               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO: shown 2\n)")))
      << out;
}

TEST_F(LoggerTest, NeedRecreate) {
  Config conf = FileConfig("agent.log", true);
  conf.RingBufferSize = 1000;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);
  struct Case {
    int64_t ring;
    bool async;
    bool want;
  };
  // A ring size of 0 or below asks for no particular size and never forces a new logger by itself.
  // A smaller size counts as a change just like a larger one, and a change of the write mode is
  // enough even with size 0.
  const std::vector<Case> cases = {
      {1000, true, false}, {0, true, false},    {-5, true, false}, {2000, true, true},
      {999, true, true},   {1000, false, true}, {0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ring " << c.ring << " async " << c.async);
    Config next = conf;
    next.RingBufferSize = c.ring;
    next.AsyncWrite = c.async;
    EXPECT_EQ(logger->NeedRecreate(next), c.want);
  }

  Config defaults;  // ring size 0 at creation means 1000
  defaults.AsyncWrite = false;
  LoggerPtr sync = Make(defaults);
  ASSERT_TRUE(sync);
  Config same = defaults;
  // The comparison is with the size in use, 1000, and not with the 0 in the config that created
  // the logger.
  same.RingBufferSize = 1000;
  EXPECT_FALSE(sync->NeedRecreate(same));
  same.RingBufferSize = 1001;
  EXPECT_TRUE(sync->NeedRecreate(same));
}

// Tests of rotation by size. A line takes 20 bytes of prefix, 11 of "INFO: gen0 ", 100000 of
// padding and the line break, 100032 in all. Ten lines make 1000320 bytes, below the 1048576 of 1
// MiB; the eleventh makes 1100352 and triggers the rotation. A change of the padding or of the
// size limit needs a new kLinesPerFile.
class RotationTest : public LoggerTest {
 protected:
  // Lines of about 100 kB: the eleventh line of a generation takes the file past 1 MiB and
  // rotates it.
  static constexpr int kLinesPerFile = 11;

  // Synchronous, so the rotation is done when FillOneFile returns and the backups can be checked
  // at once.
  Config RotatingConfig(const std::string& name) const {
    Config conf = FileConfig(name, false);
    conf.MaxFileSizeMB = 1;
    conf.MaxFileBackups = 3;
    return conf;
  }

  static void FillOneFile(Logger& logger, const std::string& tag) {
    std::string pad(100000, 'x');
    for (int i = 0; i < kLinesPerFile; ++i) {
      logger.Infof("{} {}", tag, pad);
    }
  }

  // The tag of every line of a file when they all agree; "old" for a file planted by the test,
  // "" when the file is missing or empty, "mixed" otherwise.
  static std::string TagOf(const std::string& path) {
    // Checked first because ReadFile gives the same empty string for a missing file as for an
    // empty one.
    if (!fs::exists(path)) {
      return "";
    }
    std::string text = ReadFile(path);
    if (text == "old\n") {
      return "old";
    }
    std::set<std::string> tags;
    int lines = 0;
    for (const std::string& body : Bodies(path)) {
      // The search starts at 6 to skip the space inside "INFO: ". In "INFO: gen0 xxx" it finds the
      // space at 10, which gives the tag "INFO: gen0".
      tags.insert(body.substr(0, body.find(' ', 6)));
      ++lines;
    }
    // A generation must also be complete: a file with one tag but fewer or more than 11 lines is
    // reported as "mixed", so a rotation that came early or late fails too.
    if (tags.size() != 1 || lines != kLinesPerFile) {
      return tags.empty() ? "" : "mixed";
    }
    return *tags.begin();
  }
};

TEST_F(RotationTest, BackupsAreUsedInACycle) {
  LoggerPtr logger = Make(RotatingConfig("agent.log"));
  ASSERT_TRUE(logger);
  struct Want {
    std::string backup1, backup2, backup3;
  };
  // After rotation k, which generation each backup holds.
  const std::vector<Want> table = {
      {"INFO: gen0", "", ""},
      {"INFO: gen0", "INFO: gen1", ""},
      {"INFO: gen0", "INFO: gen1", "INFO: gen2"},
      {"INFO: gen3", "INFO: gen1", "INFO: gen2"},
  };
  for (size_t k = 0; k < table.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "rotation " << k + 1);
    FillOneFile(*logger, fmt::format("gen{}", k));
    EXPECT_EQ(TagOf(Path("agent.1.log")), table[k].backup1);
    EXPECT_EQ(TagOf(Path("agent.2.log")), table[k].backup2);
    EXPECT_EQ(TagOf(Path("agent.3.log")), table[k].backup3);
    // The rotation follows the line that passes the limit and does not wait for the next one, so
    // the new file already exists and is empty.
    EXPECT_EQ(fs::file_size(Path("agent.log")), 0u);
  }
  logger->Infof("after");
  EXPECT_THAT(Bodies(Path("agent.log")), ElementsAre("INFO: after"));
  EXPECT_FALSE(fs::exists(Path("agent.4.log")));
}

TEST_F(RotationTest, CycleContinuesAfterRestart) {
  struct Case {
    std::set<int> present;
    int wantNext;
  };
  // The cycle goes on after the highest backup within the limit of 3: {2} gives 3 although 1 is
  // free, and {1, 3} gives 1 because it wraps after 3, not 2, the gap. Number 4 is above the limit
  // and is ignored, so {4} starts at 1 like an empty directory.
  const std::vector<Case> cases = {
      {{1, 3}, 1}, {{}, 1}, {{1}, 2}, {{2}, 3}, {{1, 2}, 3}, {{3}, 1}, {{4}, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i << " next " << c.wantNext);
    std::string stem = fmt::format("restart{}", i);
    for (int n : c.present) {
      WriteFile(Path(fmt::format("{}.{}.log", stem, n)), "old\n");
    }
    WriteFile(Path(stem + ".log"), "");
    LoggerPtr logger = Make(RotatingConfig(stem + ".log"));
    ASSERT_TRUE(logger);
    FillOneFile(*logger, "new");
    for (int n = 1; n <= 3; ++n) {
      // Only the expected number may hold the new lines; other planted backups must keep their
      // content, and numbers that were free must stay free.
      std::string want = n == c.wantNext ? "INFO: new" : (c.present.count(n) ? "old" : "");
      EXPECT_EQ(TagOf(Path(fmt::format("{}.{}.log", stem, n))), want) << "backup " << n;
    }
  }
}

// A huge max_file_backups: the start finds the existing backups by listing the directory
// (not by probing a billion names) and the cycle continues after the highest one. Names that
// only look like backups do not count.
TEST_F(RotationTest, HugeBackupCountFindsBackupsByListing) {
  // Only 2 and 41 count. 042 has a leading zero, x7 and +50 are not plain digits, other.60.log and
  // agent.70.txt differ in stem or extension, and 5000000000 is above the limit of 1000000000. The
  // highest is thus 41 and the next backup 42.
  for (const char* name : {"agent.2.log", "agent.41.log", "agent.042.log", "agent.x7.log", "agent.+50.log",
                           "other.60.log", "agent.70.txt", "agent.5000000000.log"}) {
    WriteFile(Path(name), "old\n");
  }
  Config conf = RotatingConfig("agent.log");
  conf.MaxFileBackups = 1000000000;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);
  FillOneFile(*logger, "new");
  EXPECT_EQ(TagOf(Path("agent.42.log")), "INFO: new");
  EXPECT_EQ(TagOf(Path("agent.41.log")), "old");
  // 042 has the value 42 as a number, but it is a different file and must not be replaced by the
  // new backup.
  EXPECT_EQ(TagOf(Path("agent.042.log")), "old");
}

TEST_F(RotationTest, BackupNames) {
  // The directory has to exist beforehand, since the logger does not create missing ones (see
  // CreationErrors).
  fs::create_directory(Path("logs.d"));
  struct Case {
    std::string file, backup;
  };
  // The number goes before the last extension only, so "agent.tar.gz" keeps "tar" in its stem;
  // without an extension it goes at the end.
  const std::vector<Case> cases = {
      {"agent.log", "agent.1.log"},
      {"agent", "agent.1"},
      {"logs.d/agent", "logs.d/agent.1"},  // a dot in a directory name is no extension
      {"agent.tar.gz", "agent.tar.1.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LoggerPtr logger = Make(RotatingConfig(c.file));
    ASSERT_TRUE(logger);
    FillOneFile(*logger, "gen0");
    EXPECT_EQ(TagOf(Path(c.backup)), "INFO: gen0");
  }
}

TEST_F(RotationTest, SizeZeroNeverRotates) {
  Config conf = RotatingConfig("agent.log");
  conf.MaxFileSizeMB = 0;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);
  FillOneFile(*logger, "gen0");
  FillOneFile(*logger, "gen1");
  // All 22 lines, about 2.2 MB, are in the one file, twice what would have rotated it at a limit
  // of 1 MB.
  EXPECT_EQ(RawLines(Path("agent.log")).size(), size_t{2 * kLinesPerFile});
  EXPECT_FALSE(fs::exists(Path("agent.1.log")));
}

TEST_F(RotationTest, AsyncWriterRotatesToo) {
  Config conf = RotatingConfig("agent.log");
  conf.AsyncWrite = true;
  // Room for all 12 lines, so none is dropped and the backup can be complete.
  conf.RingBufferSize = 100;
  LoggerPtr logger = Make(conf);
  ASSERT_TRUE(logger);
  FillOneFile(*logger, "gen0");
  // Still in the ring together with the eleven lines before it. The drain in Close has to rotate
  // between two lines, or this one would end up in the backup.
  logger->Infof("gen1");
  ASSERT_TRUE(logger->Close().has_value());
  EXPECT_EQ(TagOf(Path("agent.1.log")), "INFO: gen0");
  EXPECT_THAT(Bodies(Path("agent.log")), ElementsAre("INFO: gen1"));
}

}  // namespace
}  // namespace lumo::log
