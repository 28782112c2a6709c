// Test support: a temporary directory with a global entity whose logger writes every level
// synchronously to <dir>/agent.log, so a test can read back exactly what a component logged.
// The one such fixture of the tests; a test that needs only a directory takes TempDir
// (internal/testing/temp_dir.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/global_entity.h"
#include "internal/testing/temp_dir.h"

namespace lumo::config {

class LoggedTempDir {
 public:
  // name is the start of the directory's name. Throws std::runtime_error when the logger
  // cannot be made.
  explicit LoggedTempDir(std::string_view name);
  ~LoggedTempDir();
  LoggedTempDir(const LoggedTempDir&) = delete;
  LoggedTempDir& operator=(const LoggedTempDir&) = delete;

  const std::filesystem::path& Dir() const { return dir_.path(); }
  const GlobalEntityPtr& Entity() const { return entity_; }
  // The configuration the entity was loaded from, for tests that build a whole Config.
  const Global& GlobalConfig() const { return global_; }
  // The lines of agent.log so far, without their time prefix.
  std::vector<std::string> LogLines() const;

 private:
  TempDir dir_;
  Global global_;
  GlobalEntityPtr entity_;
};

}  // namespace lumo::config
