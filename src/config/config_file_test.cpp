/*
 * Checks that a configuration file is read and parsed, or refused, with the exact message. Each
 * test calls ReadConfigFile or ParseConfigYAML directly; the failing inputs then go through
 * LoadConfig too, whose message must be the same text behind a "read config file <path> failed: "
 * or "parse config file <path> failed: " prefix. The files live in a directory that the fixture
 * makes before a test and removes after it, so tests do not see each other's files.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace lumo::config {
namespace {

namespace fs = std::filesystem;

class ConfigFileReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("lumo_config_file_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // the file closed before the caller gets the path.
    std::ofstream(Path(name), std::ios::trunc) << content;
    return Path(name);
  }

  fs::path dir_;
};

// The agent, its reload and every check read through ReadConfigFile: whatever is not a
// regular file of sane size is refused before it is read, so a FIFO does not block and an
// endless device does not fill memory.
TEST_F(ConfigFileReader, RefusesWhatIsNotAPlainFileOfSaneSize) {
  // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test
  // instead of failing it.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = Path("huge.yaml");
  // resize_file needs an existing file. The limit is 16 * 1048576 = 16777216 bytes and only a size
  // above it is refused, so one byte more is the smallest size that fails. The check on st_size
  // catches it before any read, which is why the message carries the byte count.
  std::ofstream(huge) << "global: {}\n";
  fs::resize_file(huge, MaxConfigFileBytes + 1);  // sparse: costs no disk
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, fifo + " is not a regular file (named pipe)"},
      {"/dev/zero", "/dev/zero is not a regular file (character device)"},
      {dir_.string(), dir_.string() + " is not a regular file (directory)"},
      {huge, huge + " is larger than 16 MiB (16777217 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = ReadConfigFile(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.want);
    auto loaded = LoadConfig(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "read config file " + c.path + " failed: " + c.want);
  }
}

TEST_F(ConfigFileReader, FollowsALinkToAFileAndReadsItWhole) {
  // 21 + 20000 + 1 = 20022 bytes, more than two fills of the 8192-byte read buffer, so the read
  // loop has to join at least three pieces. The padding is a YAML comment, so the text still
  // loads.
  std::string text = "global: {env: dev}\n# " + std::string(20000, 'x') + "\n";
  std::string target = Write("real.yaml", text);
  fs::create_symlink(target, Path("link.yaml"));
  auto read = ReadConfigFile(Path("link.yaml"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, text);
  auto loaded = LoadConfig(Path("link.yaml"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->Global->Env, "dev");
}

TEST_F(ConfigFileReader, TextTheParserCannotReadToItsEndIsAnError) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" when it parses
  } cases[] = {
      {"unclosed double quote swallows the rest",
       "global:\n  log:\n    file_path: \"/var/log/lumo.log\n    enable_file: true\nparser:\n  level: all\n",
       "yaml: line 3: unclosed quote (the quoted value runs to the end of the file)"},
      {"unclosed single quote", "global:\n  env: 'prod\n  debug: true\n",
       "yaml: line 2: unclosed quote (the quoted value runs to the end of the file)"},
      {"unclosed quoted key", "global:\n  \"env: prod\n",
       "yaml: line 2: unclosed quote (the quoted value runs to the end of the file)"},
      {"unclosed quote after a tag", "global:\n  env: !!str \"prod\n  debug: true\n",
       "yaml: line 2: unclosed quote (the quoted value runs to the end of the file)"},
      {"a second document", "global: {}\n---\nparser: {level: all}\n",
       "yaml: line 3: a second document; the configuration is one document"},
      {"closed quotes over lines, escapes and doubled quotes",
       "global:\n  env: \"pr\n    od\"\n  log: {file_path: \"a\\\"b\", level: 1}\nparser: {output_dir: "
       "'it''s'}\n",
       ""},
      {"quote characters inside plain values and comments", "global:\n  env: don't # it's \"fine\n", ""},
      {"an empty document after the first", "global: {}\n---\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfigYAML(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.want);
    std::string path = Write("conf.yaml", c.text);
    auto loaded = LoadConfig(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "parse config file " + path + " failed: " + c.want);
  }
}

}  // namespace
}  // namespace lumo::config
