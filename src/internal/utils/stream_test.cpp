/*
 * Runs both readers on regular files, a missing path and a directory, checking that they read past
 * the first chunk and that the message names the step that failed.
 */
#include "internal/utils/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testing/temp_dir.h"

namespace lumo::utils {
namespace {

namespace fs = std::filesystem;

class DiscardFileContentTest : public ::testing::Test {
 protected:
  TempDir tmp_{"lumo_stream_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(DiscardFileContentTest, RegularFileIsReadToItsEnd) {
  std::string path = (dir_ / "lumo-trace-log0").string();
  // 3 MiB fills three reads of 1 MiB, and a fourth finds the end.
  std::ofstream(path) << std::string(3 << 20, 'B');
  EXPECT_TRUE(DiscardFileContent(path).has_value());
  std::ofstream(path, std::ios::trunc).close();
  EXPECT_TRUE(DiscardFileContent(path).has_value()) << "an empty file is a normal end";
}

TEST_F(DiscardFileContentTest, Errors) {
  std::string missing = (dir_ / "missing").string();
  auto r = DiscardFileContent(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(r.error().sysErrno(), ENOENT);

  // A directory can be opened read-only, so the failure appears at the first read and the message
  // starts with "read" rather than "open".
  auto d = DiscardFileContent(dir_.string());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "read " + dir_.string() + ": is a directory");
}

TEST_F(DiscardFileContentTest, ReadWholeFileReturnsEveryChunk) {
  std::string path = (dir_ / "conf").string();
  std::string content(20000, 'x');  // more than one read
  // The 20004 bytes arrive in chunks of 8192, 8192 and 3620. The different ending makes a lost or
  // misplaced last chunk show up in the comparison.
  content += "end\n";
  std::ofstream(path) << content;
  auto r = ReadWholeFile(path);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, content);

  std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(ReadWholeFile(missing).error().message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ReadWholeFile(dir_.string()).error().message(), "read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace lumo::utils
