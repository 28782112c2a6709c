/*
 * Runs RunDecode in this process on ring files built in memory, and checks its status, its
 * messages and the text it prints. A test gets its own directory and a private environment map
 * from the fixture; MakeRing writes the input, Decode or DecodeTo runs the command, and the text
 * is read back from a file, from a fake pager's record or from a pseudo-terminal. The descriptor
 * given as standard output steers the run: a regular file takes the text directly, a character
 * device can bring in the pager. The last test starts the built program instead, because ignoring
 * SIGPIPE is the program's own part.
 */
#include "cmd/lumo_decode/decode.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "cmd/lumo_decode/record_format.h"
#include "internal/ringlog/format.h"
#include "internal/ringlog/testutil.h"
#include "internal/testing/emulator.h"
#include "internal/utils/version.h"

extern char** environ;

namespace lumo::decode {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Record times are in nanoseconds, while MakeRing gives the file header the same instant in
// seconds.
constexpr uint64_t kT0 = 1709593689ULL * 1000000000ULL;

// Every third record is of an IPv6 connection, so each command prints both kinds.
ringlog::Record numbered(uint32_t n) {
  ringlog::Record r;
  // Remainder 1 picks records 1, 4, 7 and so on for IPv6, so a ring holding just records 0 and 1
  // already has both kinds.
  r.QuadKey = n % 3 == 1 ? ringlog::testing::QuadKeyOf("fd00::1", 8080, "fd00:200::2", 80)
                         : ringlog::testing::QuadKeyOf("10.0.0.1", 8080, "10.0.0.2", 80);
  // The number goes into the times and the key, so records with equal addresses still differ and a
  // wrong order shows. Stage 2 follows stage 0 by 1500000 ns, or 1.5 ms.
  r.Stage0Localtime = kT0 + n;
  r.Stage2TsKey = n;
  r.Stage2Localtime = kT0 + n + 1500000;
  r.StageCount = 2;
  r.TriggerStageInterval = ringlog::StageIntervalIDDrv2L4;
  return r;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The signal setting and the time zone belong to the whole process and stay in force after a test;
// the directory goes away in TearDown.
class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes to a reader that went away must come back as errors, as in the program.
    signal(SIGPIPE, SIG_IGN);
    // POSIX writes the offset with the sign reversed, so CST-8 is eight hours ahead of UTC. The
    // summary prints local time, and 1709593689 must come out as 2024-03-05 07:08:09 on any
    // machine.
    setenv("TZ", "CST-8", 1);
    tzset();
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/lumo_decode_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_["PATH"] = "/usr/bin:/bin";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A ring file of `slots` slots holding records 0..count-1 (wrapped when count > slots), as
  // last flushed at lastFlush (0 = never).
  std::string MakeRing(int64_t slots, uint32_t count, int64_t lastFlush = 0,
                       const std::string& name = "ring.log") {
    ringlog::FileHeader h = ringlog::NewFileHeader(slots * ringlog::RecordSize, 1709593689);
    // The vector starts zeroed, so slots that get no record hold zeros.
    std::vector<uint8_t> bytes(static_cast<size_t>(ringlog::HeaderSize + h.DataSize));
    for (uint32_t n = 0; n < count; n++) {
      // Later records overwrite earlier ones: with 4 slots and 6 records, records 4 and 5 replace
      // 0 and 1 in slots 0 and 1.
      int64_t slot = n % slots;
      ringlog::EncodeRecord(numbered(n), bytes.data() + ringlog::HeaderSize + slot * ringlog::RecordSize);
    }
    h.TotalWritten = count;
    // A ring that is exactly full already counts as wrapped, with its write offset back at 0. With
    // 4 slots and 6 records the offset is 2 * 64 = 128, the slot of the oldest record, number 2.
    h.Wrapped = count >= slots ? 1 : 0;
    h.WriteOffset = (count % slots) * ringlog::RecordSize;
    h.LastFlushTime = lastFlush;
    auto hb = h.Serialize();
    std::copy(hb.begin(), hb.end(), bytes.begin());
    std::string path = Path(name);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Decode fills out from its file; DecodeTo leaves it empty, and its callers read the text from
  // wherever their descriptor leads.
  struct Run {
    int status;
    std::string out;
    std::string err;
  };

  // Runs the command with standard output in a regular file (no terminal, no pager).
  Run Decode(const std::vector<std::string>& args) {
    std::string outPath = Path("stdout.txt");
    // Runs within one test share this file; truncating it keeps a short output from ending in the
    // rest of a longer one.
    int fd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    Run run = DecodeTo(fd, args);
    close(fd);
    run.out = readFile(outPath);
    return run;
  }

  // The caller keeps ownership of stdoutFd and closes it after the run.
  Run DecodeTo(int stdoutFd, const std::vector<std::string>& args) {
    std::ostringstream err;
    DecodeEnv env;
    env.stdoutFd = stdoutFd;
    env.err = &err;
    // A missing name gives nullptr and an empty value gives an empty string; the command treats
    // the two differently for LESS. The pointer refers into env_, so the entry must not change
    // during the run.
    env.getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    env.defaultDir = dir_.string();
    int status = RunDecode(args, env);
    return Run{status, "", err.str()};
  }

  // A pager stand-in that records its arguments and what it was given.
  std::string WritePagerScript(const std::string& body) {
    // The name is fixed, so a second script in the same test would replace the first. The execute
    // permission is needed because the command starts the file as a program.
    std::string path = Path("fakepager");
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  fs::path dir_;
  // What the command sees through its getenv hook. The pager process itself gets the real
  // environment, with only LESS taken from here.
  std::map<std::string, std::string> env_;
};

// The expected lines come from the formatter itself, so these tests check which records appear and
// in what order, not the layout of a line.
std::string textOf(uint32_t n) {
  return outputOneRecordText(numbered(n));
}
std::string csvOf(uint32_t n) {
  return outputOneRecordCSV(numbered(n));
}

TEST_F(DecodeTest, StreamsTextOldestFirst) {
  std::string ring = MakeRing(4, 6);  // wrapped: records 2, 3, 4, 5 remain
  Run r = Decode({"-file", ring});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // In slot order this is 2, 3, 0, 1: the output starts at the write offset and goes round the end
  // of the data area.
  EXPECT_EQ(r.out, "# Ring Log (4 条记录, 从最旧到最新)\n" + textOf(2) + textOf(3) + textOf(4) + textOf(5));
}

TEST_F(DecodeTest, StreamsCSVAndOnlyLowerCaseSelectsIt) {
  std::string ring = MakeRing(8, 2);
  Run csv = Decode({"-file=" + ring, "-format", "csv"});
  EXPECT_EQ(csv.status, 0);
  EXPECT_EQ(csv.out, std::string(CSVHeader) + csvOf(0) + csvOf(1));

  // The comparison with "csv" is exact and other values are not rejected, so "CSV" gives text.
  Run upper = Decode({"-file", ring, "-format", "CSV"});
  EXPECT_EQ(upper.out, "# Ring Log (2 条记录, 从最旧到最新)\n" + textOf(0) + textOf(1));
}

TEST_F(DecodeTest, DefaultPathIsAnnounced) {
  // The name has to equal ringlog::FileName, which the command joins to defaultDir when -file is
  // absent.
  MakeRing(8, 1, 0, "exceed_ring.log");
  Run r = Decode({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "no -file specified, using: " + Path("exceed_ring.log") + "\n");
  EXPECT_EQ(r.out, "# Ring Log (1 条记录, 从最旧到最新)\n" + textOf(0));
}

TEST_F(DecodeTest, TailNewestFirst) {
  // Records 3 to 10 remain. The newest three, 8 to 10, lie in slots 0 to 2, after the wrap.
  std::string ring = MakeRing(8, 11);
  Run text = Decode({"-file", ring, "-tail", "3"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "# Ring Log (最近 3 条记录, 从最新到最旧)\n" + textOf(10) + textOf(9) + textOf(8));

  Run csv = Decode({"-file", ring, "-tail=2", "-format", "csv"});
  EXPECT_EQ(csv.out, std::string(CSVHeader) + csvOf(10) + csvOf(9));

  std::string empty = MakeRing(8, 0, 0, "empty.log");
  Run none = Decode({"-file", empty, "-tail", "3"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "# Ring Log (最近 0 条记录, 从最新到最旧)\n");

  // -tail 0 or below streams everything.
  Run all = Decode({"-file", ring, "-tail", "-1"});
  EXPECT_THAT(all.out, StartsWith("# Ring Log (8 条记录, 从最旧到最新)\n"));
}

TEST_F(DecodeTest, HintForLargeFilesOnPlainStandardOutput) {
  // 5000 is above the hint limit of 1024, and filling the ring exactly leaves record 0 as the
  // oldest.
  std::string ring = MakeRing(5000, 5000);
  Run plain = Decode({"-file", ring});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "hint: 5000 records, use -tail N for recent or -output file for export\n");
  EXPECT_THAT(plain.out, StartsWith("# Ring Log (5000 条记录, 从最旧到最新)\n" + textOf(0)));
  EXPECT_THAT(plain.out, ::testing::EndsWith(textOf(4999)));

  // The hint needs both text format and plain standard output, so -output silences it here and csv
  // does below.
  Run toFile = Decode({"-file", ring, "-output", Path("out.txt")});
  EXPECT_EQ(toFile.err, "");
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(readFile(Path("out.txt")), plain.out);

  Run csv = Decode({"-file", ring, "-format", "csv"});
  EXPECT_EQ(csv.err, "");
}

TEST_F(DecodeTest, SummaryOfANeverFlushedFile) {
  // The numbers expected below follow from this ring: 64 header bytes + 16 * 64 = 1088 bytes, and
  // three records put the write offset at 3 * 64 = 192.
  std::string ring = MakeRing(16, 3);
  // -summary is looked at before -tail and the format, so these extra options change nothing.
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"-tail", "2"}, {"-format", "csv"}}) {
    std::vector<std::string> args = {"-file", ring, "-summary"};
    args.insert(args.end(), extra.begin(), extra.end());
    Run r = Decode(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "=== Ring Log File Summary ===\n"
              "文件路径:        " +
                  ring +
                  "\n"
                  "文件大小:        1088 bytes (0.00 MB)\n"
                  "格式版本:        2\n"
                  "记录大小:        64 bytes\n"
                  "数据区域大小:    1024 bytes (0.00 MB)\n"
                  "最大记录容量:    16\n"
                  "总写入记录数:    3\n"
                  "是否已环形覆盖:  否\n"
                  "当前写入偏移:    192\n"
                  "创建时间:        2024-03-05 07:08:09\n"
                  "最后Flush时间:   未设置\n");
  }
  std::string flushed = MakeRing(16, 20, 1709593690, "flushed.log");
  Run r = Decode({"-file", flushed, "-summary", "-output", Path("summary.txt")});
  EXPECT_EQ(r.out, "");
  std::string summary = readFile(Path("summary.txt"));
  EXPECT_THAT(summary, HasSubstr("是否已环形覆盖:  是\n"));
  EXPECT_THAT(summary, HasSubstr("最后Flush时间:   2024-03-05 07:08:10\n"));
}

TEST_F(DecodeTest, FailuresBeforeOutput) {
  std::string bad = MakeRing(4, 1, 0, "bad.log");
  {
    // Opening for both reading and writing keeps the rest of the file, so the version and record
    // size in the message are still the valid ones.
    std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
    // The magic is stored with its low byte first, so these bytes read as 0x12345678.
    const char magic[] = {0x78, 0x56, 0x34, 0x12};
    f.write(magic, 4);
  }
  std::string missing = Path("missing.log");
  std::string ring = MakeRing(4, 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"wrong magic",
       {"-file", bad},
       1,
       "read ring log header failed: invalid file header: magic=0x12345678 version=2 recordSize=64\n"},
      {"missing file",
       {"-file", missing},
       1,
       "open file failed: open " + missing + ": no such file or directory\n"},
      {"output file cannot be created",
       {"-file", ring, "-output", Path("no/such/dir/out.txt")},
       1,
       "create output file failed: open " + Path("no/such/dir/out.txt") + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = Decode(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// -output naming the ring file itself, under any name, is refused and the file is untouched.
TEST_F(DecodeTest, OutputThatIsTheInputIsRefused) {
  std::string ring = MakeRing(4, 3);
  const std::string before = readFile(ring);
  fs::create_symlink(ring, Path("link.log"));
  fs::create_hard_link(ring, Path("hard.log"));
  // The same file by its own path, by a path with a "." in it, through a symbolic link and through
  // a hard link. Comparing the text of the paths would miss the last three; device and inode
  // numbers match for all four.
  const std::string names[] = {ring, (dir_ / "." / "ring.log").string(), Path("link.log"), Path("hard.log")};
  for (const std::string& output : names) {
    SCOPED_TRACE(output);
    for (const char* mode : {"", "-summary", "-tail"}) {
      std::vector<std::string> args = {"-file", ring, "-output", output};
      // -tail needs a value, so it cannot be pushed alone like -summary; the empty mode streams
      // the records.
      if (std::string(mode) == "-tail") {
        args.insert(args.end(), {"-tail", "2"});
      } else if (*mode != '\0') {
        args.push_back(mode);
      }
      Run r = Decode(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "output file " + output + " is the input file " + ring + ", refusing to overwrite it\n");
      // Compared inside EXPECT_TRUE so that a failure prints the message and not two binary
      // strings.
      EXPECT_TRUE(readFile(ring) == before) << "the ring file changed";
    }
  }
}

// A write error on the output (here a full device) is an error in every mode; only a reader
// that went away ends the output quietly.
TEST_F(DecodeTest, WriteErrorsOnTheOutputAreErrors) {
  std::string ring = MakeRing(4, 3);
  env_["PAGER"] = "/nonexistent/pager";  // /dev/full counts as a terminal; write to it directly
  const std::vector<std::string> modes[] = {{}, {"-format", "csv"}, {"-tail", "2"}, {"-summary"}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "text" : mode[0]);
    // /dev/full is not a regular file, so the command skips truncating it and the failure comes
    // from the write itself.
    std::vector<std::string> args = {"-file", ring, "-output", "/dev/full"};
    args.insert(args.end(), mode.begin(), mode.end());
    Run r = Decode(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write output failed: write /dev/full: no space left on device\n");

    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    std::vector<std::string> toStdout = {"-file", ring};
    toStdout.insert(toStdout.end(), mode.begin(), mode.end());
    r = DecodeTo(full, toStdout);
    close(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write output failed: write standard output: no space left on device\n");
  }
}

TEST_F(DecodeTest, OptionErrorsAndHelp) {
  // Help goes to standard error yet ends with status 0, while bad options end with 2.
  Run help = Decode({"-h"});
  EXPECT_EQ(help.status, 0);
  for (const char* text :
       {"环形日志文件路径（不指定时使用默认目录 /opt/lumo_agent/export）", "输出格式: text | csv",
        "输出到文件（默认输出到终端）", "仅输出摘要信息", "仅输出最近 N 条记录（从最新到最旧，上限 1024）"}) {
    EXPECT_THAT(help.err, HasSubstr(text));
  }
  EXPECT_EQ(Decode({"-help"}).status, 0);

  Run unknown = Decode({"-bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, StartsWith("flag provided but not defined: -bogus\n"));
  EXPECT_THAT(unknown.err, HasSubstr("-tail int"));

  Run badInt = Decode({"-tail", "ten"});
  EXPECT_EQ(badInt.status, 2);
  EXPECT_THAT(badInt.err, HasSubstr("-tail"));
}

TEST_F(DecodeTest, PagerGetsTheTextOnATerminal) {
  std::string ring = MakeRing(8, 3);
  WritePagerScript("echo \"$@\" > " + Path("pager.args") + "\ncat > " + Path("pager.in") + "\n");
  env_["PAGER"] = "fakepager";
  // The missing first directory makes the lookup go on to the second entry. This PATH serves just
  // to find the pager; the script finds cat through the real one.
  env_["PATH"] = "/nonexistent:" + dir_.string() + ":/usr/bin:/bin";
  int devNull = open("/dev/null", O_WRONLY);  // a character device counts as a terminal
  Run r = DecodeTo(devNull, {"-file", ring});
  close(devNull);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(Path("pager.args")), "-R\n");
  // The command closes the pipe and waits for the pager before it returns, so the script's files
  // are complete here.
  EXPECT_EQ(readFile(Path("pager.in")),
            "# Ring Log (3 条记录, 从最旧到最新)\n" + textOf(0) + textOf(1) + textOf(2));
}

TEST_F(DecodeTest, PagerRunsWithLessFRXUnlessLessIsSet) {
  std::string ring = MakeRing(8, 1);
  // ${LESS-unset} prints "unset" only when the variable is missing, which tells that case from an
  // empty LESS.
  WritePagerScript("printf '%s' \"${LESS-unset}\" > " + Path("pager.less") + "\ncat > /dev/null\n");
  env_["PAGER"] = Path("fakepager");
  struct Case {
    std::optional<std::string> less;
    std::string want;
  };
  // In the last case the file still holds "-S" from the case before, so reading it as empty proves
  // that the script ran again.
  const Case cases[] = {{std::nullopt, "FRX"}, {"-S", "-S"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.less.value_or("(unset)"));
    env_.erase("LESS");
    if (c.less) {
      env_["LESS"] = *c.less;
    }
    int devNull = open("/dev/null", O_WRONLY);
    Run r = DecodeTo(devNull, {"-file", ring});
    close(devNull);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(Path("pager.less")), c.want);
  }
}

TEST_F(DecodeTest, VersionGoesToStandardOutput) {
  Run r = Decode({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("lumo_decode ") + Version + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DecodeTest, PagerQuittingEarlyEndsQuietly) {
  // About 3 MB of text, far more than the output buffer and a pipe hold together, so the command
  // is still writing when the pager exits and gets EPIPE.
  std::string ring = MakeRing(20000, 20000);
  WritePagerScript("head -c 100 > /dev/null\n");
  env_["PAGER"] = Path("fakepager");
  int devNull = open("/dev/null", O_WRONLY);
  Run r = DecodeTo(devNull, {"-file", ring});
  close(devNull);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A pseudo-terminal in raw mode: what the tool writes there can be read back unchanged.
class Pty {
 public:
  // If a step fails before the slave is opened, slave_ stays -1 and ok() returns false. O_NOCTTY
  // keeps the terminal from becoming the test's controlling terminal.
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      return;
    }
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    struct termios t {};
    tcgetattr(slave_, &t);
    // Raw mode turns off output processing, which would otherwise turn "\n" into "\r\n" and break
    // the exact comparison.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    close(slave_);
    close(master_);
  }
  int slave() const { return slave_; }
  bool ok() const { return slave_ >= 0; }
  // Call it after the command has returned: with O_NONBLOCK the read fails once nothing is left,
  // and that ends the loop. Nobody reads during the run, so the text must fit the terminal's
  // buffer or the command would block.
  std::string Drain() {
    std::string out;
    fcntl(master_, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(DecodeTest, WithoutAPagerProgramTheTextGoesToTheTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  std::string ring = MakeRing(8, 2);
  // The terminal makes the command look for a pager; the lookup finds none, and the text goes to
  // the original descriptor.
  env_["PAGER"] = "no-such-pager-program";
  Run r = DecodeTo(pty.slave(), {"-file", ring});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(pty.Drain(), "# Ring Log (2 条记录, 从最旧到最新)\n" + textOf(0) + textOf(1));
}

TEST_F(DecodeTest, SummaryOnATerminalSkipsThePager) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  std::string ring = MakeRing(8, 2);
  WritePagerScript("echo started > " + Path("pager.args") + "\ncat > /dev/null\n");
  env_["PAGER"] = Path("fakepager");
  Run r = DecodeTo(pty.slave(), {"-file", ring, "-summary"});
  EXPECT_EQ(r.status, 0);
  // The script would have created this file, so its absence shows that no pager was started.
  EXPECT_FALSE(fs::exists(Path("pager.args")));
  EXPECT_THAT(pty.Drain(), StartsWith("=== Ring Log File Summary ===\n"));
}

// The real program, with standard output on a pipe that the reader closes after a few bytes:
// the output ends quietly with status 0 and nothing on standard error.
TEST_F(DecodeTest, ProgramEndsQuietlyWhenThePipeCloses) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "starts our program as a child process, which the emulator cannot";
  }
  std::string ring = MakeRing(1000, 1000);  // about 150 KB of text, more than a pipe holds
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::string errPath = Path("stderr.txt");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // Both pipe ends are inherited. A read end left open in the child would count as a reader, and
  // its writes would block instead of failing with EPIPE.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with SIGPIPE at its default, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // SetUp ignores SIGPIPE and a child inherits that, so without the reset the test would pass even
  // if the program did not ignore the signal itself. The signal set has no effect without this
  // flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string bin = LUMO_DECODE_BIN;
  std::string fileArg = "-file";
  char* argv[] = {bin.data(), fileArg.data(), ring.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, &attr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // With the write end closed here, a child that exits without output makes the read below return
  // 0 instead of waiting forever.
  close(out[1]);
  char buf[100];
  ASSERT_GT(read(out[0], buf, sizeof buf), 0);
  // The child is still blocked with most of its text unwritten, so its next write meets a pipe
  // without a reader.
  close(out[0]);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws);
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  // 1000 records stay below the hint limit of 1024, so not even the hint is expected here.
  EXPECT_EQ(readFile(errPath), "");
}

}  // namespace
}  // namespace lumo::decode
