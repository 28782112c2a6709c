/*
 * Runs ParseStatus over text in memory, over a read callback and over an opened file, and compares
 * the kept counters, the skip count and the error that stops reading. Where logging matters,
 * ParserLog supplies a real file logger whose lines are read back and compared word for word.
 * pieces() stands between a string and the parser to cut the input at chosen places or to end it
 * with an error. allKeysFile() gives each known counter its own value, so a lost or swapped key
 * shows up as a wrong number.
 */
#include "internal/kernelstatus/status_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/utils/log/logger.h"

namespace lumo::kernelstatus {
namespace {

namespace fs = std::filesystem;

// A synchronous DEBUG logger writing to a temporary file, and the file's lines without the
// time prefix.
class ParserLog {
 public:
  // The directory name depends on the process id alone, so each ParserLog in one process uses the
  // same path. Only one may exist at a time, and a log file left from before is removed so that
  // its lines are not read as new ones.
  ParserLog() {
    dir_ = fs::temp_directory_path() / ("lumo_status_parser_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "agent.log";
    fs::remove(path_);
    log::Config c;
    c.Level = log::LevelDebug;
    c.EnableFile = true;
    c.FilePath = path_.string();
    // Lines() reads the file while the logger is still open, so writes must not be deferred to a
    // queue.
    c.AsyncWrite = false;
    auto made = log::NewLogger(c);
    EXPECT_TRUE(made.has_value());
    logger_ = *made;
  }
  // The logger is closed before its directory is removed, while the file it writes still exists.
  ~ParserLog() {
    (void)logger_->Close();
    fs::remove_all(dir_);
  }
  log::Logger* get() { return logger_.get(); }
  std::vector<std::string> Lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // A line of 20 characters or fewer is kept whole: substr(20) would throw on a shorter one,
      // and the odd text then shows in the failed comparison.
      out.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
    }
    return out;
  }

 private:
  fs::path dir_;
  fs::path path_;
  log::LoggerPtr logger_;
};

// Each case is one line, so it yields either one counter or one skip. Messages quote the trimmed
// line: "dropped:   " is logged as "dropped:". The largest value is 2^64 - 1; one more is reported
// as out of range, not as invalid syntax.
TEST(ParseStatus, LineForms) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<uint64_t> dropped;  // nullopt: the line is skipped
    std::string debug;                // the DEBUG line of a skipped line, empty for none
  } cases[] = {
      {"plain", "dropped:5", 5, ""},
      {"spaces around the colon", "dropped : 5", 5, ""},
      {"spaces at both ends", " \t dropped: 5 \t", 5, ""},
      {"carriage return", "dropped: 5\r", 5, ""},
      {"leading zeros", "dropped: 007", 7, ""},
      {"largest counter", "dropped: 18446744073709551615", 18446744073709551615ULL, ""},
      {"nothing after the colon", "dropped:", std::nullopt,
       R"(DEBUG: kernelstatus: skip malformed line: "dropped:")"},
      {"nothing after the colon but blanks", "dropped:   ", std::nullopt,
       R"(DEBUG: kernelstatus: skip malformed line: "dropped:")"},
      {"nothing before the colon", ":5", std::nullopt, R"(DEBUG: kernelstatus: skip malformed line: ":5")"},
      {"no colon", "dropped5", std::nullopt, R"(DEBUG: kernelstatus: skip malformed line: "dropped5")"},
      {"space instead of the colon", "dropped 5", std::nullopt,
       R"(DEBUG: kernelstatus: skip malformed line: "dropped 5")"},
      {"negative", "dropped: -5", std::nullopt,
       R"(DEBUG: kernelstatus: parse value failed for key "dropped": parsing "-5": invalid syntax)"},
      {"plus sign", "dropped: +5", std::nullopt,
       R"(DEBUG: kernelstatus: parse value failed for key "dropped": parsing "+5": invalid syntax)"},
      {"hexadecimal", "dropped: 0x1f", std::nullopt,
       R"(DEBUG: kernelstatus: parse value failed for key "dropped": parsing "0x1f": invalid syntax)"},
      {"two values", "dropped: 5 6", std::nullopt,
       R"(DEBUG: kernelstatus: parse value failed for key "dropped": parsing "5 6": invalid syntax)"},
      {"second colon", "dropped: 5:6", std::nullopt,
       R"(DEBUG: kernelstatus: parse value failed for key "dropped": parsing "5:6": invalid syntax)"},
      {"over 64 bits", "dropped: 18446744073709551616", std::nullopt,
       R"(DEBUG: kernelstatus: parse value failed for key "dropped": parsing "18446744073709551616": value out of range)"},
      {"unknown key", "retrans: 5", std::nullopt, R"(DEBUG: kernelstatus: unknown key "retrans" (skipped))"},
      {"key is case sensitive", "Dropped: 5", std::nullopt,
       R"(DEBUG: kernelstatus: unknown key "Dropped" (skipped))"},
      {"comment", "# dropped: 5", std::nullopt, ""},
      {"indented comment", "   #dropped: 5", std::nullopt, ""},
      {"blank", "  \t ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParserLog log;
    // The joined text is a temporary that dies after this statement; r stays usable because its
    // map owns its keys as std::string.
    auto r = ParseStatus(c.line + "\n", DefaultKnownKeys, log.get());
    EXPECT_FALSE(r.err.has_value());
    if (c.dropped) {
      EXPECT_EQ(r.metrics, (StatusValues{{"dropped", *c.dropped}}));
      EXPECT_EQ(r.skipped, 0);
    } else {
      EXPECT_TRUE(r.metrics.empty());
      EXPECT_EQ(r.skipped, 1);
    }
    auto lines = log.Lines();
    // An empty debug text covers two kinds of case: accepted lines, and comments or blanks, which
    // are counted as skipped but not logged.
    if (c.debug.empty()) {
      // The streamed operand is evaluated only when the expectation fails, so front() is not
      // called on an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.debug});
    }
  }
}

// The skip count shows how input is cut into lines: "" has none, "\n" has one blank line, and a
// final line feed does not start another. In the CRLF case the lone "\r\n" is the one skipped
// line.
TEST(ParseStatus, WholeFiles) {
  struct Case {
    const char* name;
    std::string content;
    StatusValues want;
    int64_t skipped;
  } cases[] = {
      {"empty", "", {}, 0},
      {"later duplicate wins", "dropped: 1\ntoobig: 2\ndropped: 3\n", {{"dropped", 3}, {"toobig", 2}}, 0},
      {"bad duplicate keeps the earlier value", "dropped: 1\ndropped: x\n", {{"dropped", 1}}, 1},
      {"comments and blanks only", "# header\n\n   \n# more\n", {}, 4},
      {"no final line feed", "dropped: 1\ntoobig: 2", {{"dropped", 1}, {"toobig", 2}}, 0},
      {"CRLF lines", "dropped: 1\r\n\r\ntoobig: 2\r\n", {{"dropped", 1}, {"toobig", 2}}, 1},
      {"one line feed only", "\n", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseStatus(c.content, DefaultKnownKeys, nullptr);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_EQ(r.metrics, c.want);
    EXPECT_EQ(r.skipped, c.skipped);
  }
}

// Values follow the position in AllKnownKeys, starting at 1: dropped is 1, toobig is 2 and
// ss_retrans, the last, is 65. The header line adds one skip to every parse.
std::string allKeysFile() {
  std::string content = "# lumo status\n";
  uint64_t v = 1;
  for (auto key : AllKnownKeys) {
    content += fmt::format("{}: {}\n", key, v++);
  }
  return content;
}

TEST(ParseStatus, KeyListSelectsCounters) {
  ParserLog log;
  auto r = ParseStatus(allKeysFile(), KnownKeys(false), log.get());
  EXPECT_EQ(r.metrics, (StatusValues{{"dropped", 1}, {"toobig", 2}}));
  // One comment line plus the 65 - 2 counters outside the default list. The comment is not logged,
  // hence 63 log lines below, the first for the third key, sd_drop.
  EXPECT_EQ(r.skipped, 1 + 63);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 63u);
  EXPECT_EQ(lines.front(), R"(DEBUG: kernelstatus: unknown key "sd_drop" (skipped))");

  auto all = ParseStatus(allKeysFile(), KnownKeys(true), nullptr);
  ASSERT_EQ(all.metrics.size(), 65u);
  EXPECT_EQ(all.metrics.at("ss_retrans"), 65u);
  EXPECT_EQ(all.skipped, 1);
}

// Reads hand out content in pieces of the given size, then fail with failAfter's error when
// the content runs out and failAfter is set.
StatusReadFunc pieces(const std::string& content, size_t size,
                      std::optional<Error> failAfter = std::nullopt) {
  // std::function may copy the callable, so the read position is shared by all copies; content is
  // captured by value and outlives a temporary argument.
  auto pos = std::make_shared<size_t>(0);
  return [content, size, failAfter, pos](char* buf, size_t n) -> Result<size_t> {
    // take reaches 0 once the content is used up, which means end of input to the parser unless
    // failAfter turns it into an error.
    size_t take = std::min({n, size, content.size() - *pos});
    if (take == 0 && failAfter) {
      return std::unexpected(*failAfter);
    }
    std::memcpy(buf, content.data() + *pos, take);
    *pos += take;
    return take;
  };
}

TEST(ParseStatus, LinesSplitAcrossReads) {
  // The added line repeats dropped, so 99 must replace the 1 from allKeysFile(). The last comment
  // has no line feed; with the header it makes the two skipped lines.
  std::string content = allKeysFile() + "dropped : 99\r\n# end";
  auto whole = ParseStatus(content, AllKnownKeys, nullptr);
  // Size 1 cuts between every two bytes, carriage return and line feed included; 4096 exceeds the
  // whole content.
  for (size_t size : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(size);
    auto r = ParseStatus(pieces(content, size), AllKnownKeys, nullptr);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_EQ(r.metrics, whole.metrics);
    EXPECT_EQ(r.metrics.at("dropped"), 99u);
    EXPECT_EQ(r.skipped, 2);
  }
}

TEST(ParseStatus, ReadErrorKeepsValuesSoFar) {
  // The text is 20 bytes, so four reads of 5 succeed and the fifth fails with "toobig: 2" still
  // pending.
  auto r = ParseStatus(pieces("dropped: 1\ntoobig: 2", 5, Error("read status: input/output error")),
                       DefaultKnownKeys, nullptr);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message(), "read status: input/output error");
  // The last line had no line feed yet when reading failed: it is not taken.
  EXPECT_EQ(r.metrics, (StatusValues{{"dropped", 1}}));
}

// The comment is '#' plus 1048575 characters, 1048576 in all. One more character breaks the limit,
// with or without a line feed after it, and parsing stops there: toobig behind the long line is
// not kept.
TEST(ParseStatus, LineLengthLimit) {
  // A line of exactly 1 MiB is accepted.
  std::string longComment = "#" + std::string(maxStatusLineBytes - 1, 'x');
  auto ok = ParseStatus("dropped: 1\n" + longComment + "\ntoobig: 2\n", DefaultKnownKeys, nullptr);
  EXPECT_FALSE(ok.err.has_value());
  EXPECT_EQ(ok.metrics.size(), 2u);
  EXPECT_EQ(ok.skipped, 1);

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"long line in the middle", "dropped: 1\n" + longComment + "y\ntoobig: 2\n"},
      {"long last line without line feed", "dropped: 1\n" + longComment + "yy"},
      {"long run without any line feed", "dropped: 1\n" + std::string(3 * maxStatusLineBytes, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseStatus(c.content, DefaultKnownKeys, nullptr);
    ASSERT_TRUE(r.err.has_value());
    EXPECT_EQ(r.err->message(), "status line too long (over 1048576 bytes)");
    EXPECT_EQ(r.metrics, (StatusValues{{"dropped", 1}}));
  }
}

TEST(StatusFile, OpenAndParse) {
  fs::path dir = fs::temp_directory_path() / ("lumo_status_file_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path path = dir / "status";

  // This has to run before the file is created below.
  auto missing = StatusFile::Open(path.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path.string() + ": no such file or directory");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(path) << "dropped: 12\ntoobig: 3\n";
  auto file = StatusFile::Open(path.string());
  ASSERT_TRUE(file.has_value()) << file.error();
  auto r = ParseStatus(*file, DefaultKnownKeys, nullptr);
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.metrics, (StatusValues{{"dropped", 12}, {"toobig", 3}}));

  // On Linux a directory can be opened read-only and only read() fails, so the error comes from
  // the parse, not from Open.
  auto isDir = StatusFile::Open(dir.string());
  ASSERT_TRUE(isDir.has_value());
  auto dirRead = ParseStatus(*isDir, DefaultKnownKeys, nullptr);
  ASSERT_TRUE(dirRead.err.has_value());
  EXPECT_EQ(dirRead.err->message(), "read " + dir.string() + ": is a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumo::kernelstatus
