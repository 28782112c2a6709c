/*
 * Checks how log settings reach the logger: the conversion of fields, the choice between an update
 * in place and a replacement, and the error for a missing path. WithLog builds a configuration
 * with a working file log in the fixture's directory and lets each test change it. Comparing
 * logger pointers before and after an update tells a replacement from an adjustment.
 */
#include "config/global_entity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace lumo::config {
namespace {

namespace fs = std::filesystem;

class GlobalEntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("lumo_entity_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Global WithLog(std::function<void(Log&)> edit) const {
    Global g;
    Log& l = g.Log.emplace();
    l.Level = 1;
    l.EnableFile = true;
    l.FilePath = (dir_ / "agent.log").string();
    l.RingBufferSize = 1000;
    // The edit runs last, so a test can override each default above, the path included.
    edit(l);
    return g;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(GlobalEntityTest, BuildLogConfigCopiesAndConverts) {
  Log l;
  l.Level = 2;
  l.EnableStdout = true;
  l.FlushInterval = 250;
  l.FlushBatchSize = 0;
  log::Config c = buildLogConfig(l);
  EXPECT_EQ(c.Level, 2);
  EXPECT_TRUE(c.EnableStdout);
  EXPECT_EQ(c.FlushInterval, std::chrono::milliseconds(250));
  EXPECT_EQ(c.FlushBatchSize, 0) << "no clamping here";
  EXPECT_TRUE(c.AsyncWrite) << "absent async_write reads as true";
}

TEST_F(GlobalEntityTest, UpdateInPlaceOrReplace) {
  struct Case {
    const char* name;
    std::function<void(Log&)> edit;
    bool replaced;
  } cases[] = {
      {"unchanged", [](Log&) {}, false},
      {"level", [](Log& l) { l.Level = 0; }, false},
      {"flush interval", [](Log& l) { l.FlushInterval = 500; }, false},
      {"batch size", [](Log& l) { l.FlushBatchSize = 7; }, false},
      {"ring size to 0", [](Log& l) { l.RingBufferSize = 0; }, false},
      {"ring size 2000", [](Log& l) { l.RingBufferSize = 2000; }, true},
      {"write mode", [](Log& l) { l.AsyncWrite = false; }, true},
      {"new logger that cannot be made",
       [](Log& l) {
         // The new ring size calls for a new logger and the empty path makes its creation fail, so
         // the old one has to stay.
         l.RingBufferSize = 2000;
         l.FilePath.clear();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new entity for each case, because an update changes the settings the next one is compared
    // with.
    auto entity = LoadGlobalEntity(WithLog([](Log&) {}));
    ASSERT_TRUE(entity.has_value()) << entity.error();
    // Holding the old logger also keeps its address from being reused, which could make a new
    // logger look like the old one.
    auto before = (*entity)->Logger();
    (*entity)->UpdateConfig(WithLog(c.edit));
    EXPECT_EQ((*entity)->Logger() != before, c.replaced);
  }
}

TEST_F(GlobalEntityTest, LevelChangeAppliesToNextLineAndReplacedLoggerKeepsItsLines) {
  auto entity = LoadGlobalEntity(WithLog([](Log&) {}));
  ASSERT_TRUE(entity.has_value());
  auto first = (*entity)->Logger();
  first->Debugf("hidden");
  (*entity)->UpdateConfig(WithLog([](Log& l) { l.Level = 0; }));
  (*entity)->Logger()->Debugf("shown");
  // The level change kept the same logger, so flushing first also writes out the line sent through
  // the entity.
  first->Flush();
  EXPECT_EQ(ReadFile("agent.log").find("hidden"), std::string::npos);
  EXPECT_NE(ReadFile("agent.log").find("DEBUG: shown"), std::string::npos);

  // A replaced logger drains its pending lines when its last holder lets go.
  first->Infof("pending in the old logger");
  (*entity)->UpdateConfig(WithLog([](Log& l) {
    // WithLog starts again from level 1, so level 0 is repeated to leave the ring size as the one
    // difference.
    l.Level = 0;
    l.RingBufferSize = 2000;
  }));
  EXPECT_NE((*entity)->Logger(), first);
  // The entity gave up its reference at the swap, which makes this the last one.
  first.reset();
  (*entity)->Logger()->Infof("through the new logger");
  (void)(*entity)->Logger()->Close();
  std::string log = ReadFile("agent.log");
  EXPECT_NE(log.find("INFO: pending in the old logger"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: through the new logger"), std::string::npos) << log;
}

TEST_F(GlobalEntityTest, LoggerErrorIsReturnedUnchanged) {
  // CheckLogSettings refuses the empty path before NewLogger is called.
  auto entity = LoadGlobalEntity(WithLog([](Log& l) { l.FilePath.clear(); }));
  ASSERT_FALSE(entity.has_value());
  EXPECT_EQ(entity.error().message(), "file path is empty");
}

}  // namespace
}  // namespace lumo::config
