#include "internal/utils/log/sinks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "internal/testing/temp_dir.h"

namespace lumo::log {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// A descriptor that fails every write ends the line quietly: the call returns and the next
// line is tried afresh.
TEST(LineSink, WriteErrorsAreDropped) {
  struct Case {
    const char* name;
    std::function<int()> open;  // the descriptor; -1 stands for itself
  } cases[] = {
      {"device full", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"opened for reading", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }},
      {"no descriptor", [] { return -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.open();
    LineSink sink(fd);
    sink.Write("first line\n");
    sink.Write(std::string(1 << 20, 'x') + "\n");
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

TEST(FileSink, BackupNames) {
  struct Case {
    std::string path;
    int64_t number;
    std::string want;
  } cases[] = {
      {"agent.log", 1, "agent.1.log"},
      {"/var/log/lumo/agent.log", 12, "/var/log/lumo/agent.12.log"},
      {"agent", 3, "agent.3"},
      {"logs.d/agent", 2, "logs.d/agent.2"},  // a dot in a directory's name is no extension
      {"agent.tar.gz", 1, "agent.tar.1.gz"},  // only the last extension
      {"logs/.agent", 1, "logs/.1.agent"},    // a leading dot starts the extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(backupName(c.path, c.number), c.want);
  }
}

class FileSinkTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  std::unique_ptr<FileSink> Open(const std::string& name, int64_t maxBackups = 3) {
    auto sink = FileSink::Open(Path(name), maxBackups);
    EXPECT_TRUE(sink.has_value()) << sink.error();
    return sink.has_value() ? std::move(*sink) : nullptr;
  }

  TempDir dir_{"lumo_sinks_test"};
};

// Open appends to what the file holds, or creates it for the owner to write and all to read.
TEST_F(FileSinkTest, OpenAppendsOrCreates) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string want;
  } cases[] = {
      {"new", std::nullopt, "line\n"},
      {"empty", "", "line\n"},
      {"kept", "earlier\n", "earlier\nline\n"},
      {"no line break at its end", "cut", "cutline\n"},
  };
  const mode_t saved = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".log";
    if (c.before) {
      WriteFile(Path(name), *c.before);
    }
    auto sink = Open(name);
    ASSERT_TRUE(sink);
    EXPECT_TRUE(sink->IsOpen());
    EXPECT_EQ(sink->path(), Path(name));
    EXPECT_EQ(sink->Size(), static_cast<int64_t>(c.before.value_or("").size()));
    sink->Write("line\n");
    EXPECT_EQ(sink->Size(), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(ReadFile(Path(name)), c.want);
    if (!c.before) {
      EXPECT_EQ(fs::status(Path(name)).permissions(), fs::perms(0644));
    }
  }
  ::umask(saved);
}

TEST_F(FileSinkTest, OpenErrors) {
  fs::create_directory(Path("dir.log"));
  WriteFile(Path("target"), "kept\n");
  fs::create_symlink(Path("target"), Path("link.log"));
  fs::create_symlink(Path("nowhere"), Path("dangling.log"));
  struct Case {
    std::string name;
    std::string want;
    int wantErrno;
  } cases[] = {
      {"missing/agent.log", "open " + Path("missing/agent.log") + ": no such file or directory", ENOENT},
      {"dir.log", "open " + Path("dir.log") + ": is a directory", EISDIR},
      {"link.log", "open " + Path("link.log") + ": is a symbolic link, refusing to follow it", ELOOP},
      {"dangling.log", "open " + Path("dangling.log") + ": is a symbolic link, refusing to follow it", ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = FileSink::Open(Path(c.name), 3);
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().message(), "open log file failed: " + c.want);
    EXPECT_EQ(sink.error().sysErrno(), c.wantErrno);
  }
  EXPECT_EQ(ReadFile(Path("target")), "kept\n");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

// A rotation moves the file's lines to the next backup of the cycle, dropping what that
// backup held, and goes on in a new empty file.
TEST_F(FileSinkTest, RotateMovesTheLinesToTheNextBackup) {
  WriteFile(Path("agent.2.log"), "old two\n");
  WriteFile(Path("agent.3.log"), "old three\n");
  auto sink = Open("agent.log", 2);  // agent.3.log is beyond the cycle: never counted or touched
  ASSERT_TRUE(sink);
  sink->Write("a\n");
  sink->Rotate(2);  // agent.2.log was written last: the cycle goes on at agent.1.log
  EXPECT_EQ(ReadFile(Path("agent.1.log")), "a\n");
  EXPECT_EQ(sink->Size(), 0);
  EXPECT_EQ(ReadFile(Path("agent.log")), "");
  sink->Write("bb\n");
  EXPECT_EQ(sink->Size(), 3);
  sink->Rotate(2);
  EXPECT_EQ(ReadFile(Path("agent.2.log")), "bb\n");
  sink->Write("ccc\n");
  sink->Rotate(2);
  EXPECT_EQ(ReadFile(Path("agent.1.log")), "ccc\n");
  EXPECT_EQ(ReadFile(Path("agent.2.log")), "bb\n");
  EXPECT_EQ(ReadFile(Path("agent.3.log")), "old three\n");
  EXPECT_TRUE(sink->IsOpen());
}

// Size is that of the open file, whatever happened to its name: a file moved away by another
// program keeps the lines until the next rotation, which starts a new file at the path (the
// moved file is no backup of the cycle).
TEST_F(FileSinkTest, FileMovedAwayKeepsItsLinesUntilTheRotation) {
  auto sink = Open("agent.log");
  ASSERT_TRUE(sink);
  sink->Write("before\n");
  fs::rename(Path("agent.log"), Path("agent.log.old"));
  sink->Write("after\n");
  EXPECT_EQ(sink->Size(), 13);
  EXPECT_EQ(ReadFile(Path("agent.log.old")), "before\nafter\n");
  sink->Rotate(3);
  EXPECT_FALSE(fs::exists(Path("agent.1.log")));
  EXPECT_EQ(sink->Size(), 0);
  sink->Write("new\n");
  EXPECT_EQ(ReadFile(Path("agent.log")), "new\n");
  EXPECT_EQ(ReadFile(Path("agent.log.old")), "before\nafter\n");
}

// A file truncated by another program: lines go on at its new end, and Size follows.
TEST_F(FileSinkTest, TruncatedFileIsAppendedAtItsNewEnd) {
  auto sink = Open("agent.log");
  ASSERT_TRUE(sink);
  sink->Write("0123456789\n");
  fs::resize_file(Path("agent.log"), 0);
  EXPECT_EQ(sink->Size(), 0);
  sink->Write("x\n");
  EXPECT_EQ(ReadFile(Path("agent.log")), "x\n");
}

// A rotation that cannot open the new file (its directory was removed) leaves the sink
// closed: lines are dropped, Size is 0 (so no further rotation is asked for), and closing
// still succeeds.
TEST_F(FileSinkTest, RotationThatCannotOpenTheNewFileClosesTheSink) {
  fs::create_directories(Path("logs"));
  auto sink = Open("logs/agent.log");
  ASSERT_TRUE(sink);
  sink->Write("line\n");
  fs::remove_all(Path("logs"));
  sink->Rotate(3);
  EXPECT_FALSE(sink->IsOpen());
  EXPECT_EQ(sink->Size(), 0);
  sink->Write("dropped\n");
  sink->Rotate(3);
  EXPECT_TRUE(sink->Close().has_value());
  EXPECT_FALSE(fs::exists(Path("logs")));
}

// After Close, writes are dropped and a rotation renames nothing.
TEST_F(FileSinkTest, ClosedSinkWritesAndRotatesNothing) {
  auto sink = Open("agent.log");
  ASSERT_TRUE(sink);
  sink->Write("kept\n");
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_FALSE(sink->IsOpen());
  EXPECT_EQ(sink->Size(), 0);
  sink->Write("dropped\n");
  sink->Rotate(3);
  EXPECT_TRUE(sink->Close().has_value()) << "a second Close is harmless";
  EXPECT_EQ(ReadFile(Path("agent.log")), "kept\n");
  EXPECT_FALSE(fs::exists(Path("agent.1.log")));
}

}  // namespace
}  // namespace lumo::log
