// Test support: a temporary directory with a global entity whose logger writes every level
// synchronously to <dir>/agent.log, so a test can read back exactly what a component logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/global_entity.h"

namespace lumo::config {

class LoggedTempDir {
 public:
  // name makes the directory's name unique per test binary.
  explicit LoggedTempDir(std::string_view name);
  ~LoggedTempDir();
  LoggedTempDir(const LoggedTempDir&) = delete;
  LoggedTempDir& operator=(const LoggedTempDir&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  const GlobalEntityPtr& Entity() const { return entity_; }
  // The lines of agent.log so far, without their time prefix.
  std::vector<std::string> LogLines() const;

 private:
  std::filesystem::path dir_;
  GlobalEntityPtr entity_;
};

}  // namespace lumo::config
