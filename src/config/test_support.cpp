/*
 * Gives tests an entity that logs to a file in a temporary directory, and reads that file back as
 * plain lines.
 */
#include "config/test_support.h"

#include <fstream>
#include <stdexcept>

namespace lumo::config {

LoggedTempDir::LoggedTempDir(std::string_view name) : dir_(name) {
  Log& l = global_.Log.emplace();
  l.Level = 0;
  l.EnableFile = true;
  l.FilePath = dir_.Path("agent.log");
  l.AsyncWrite = false;
  auto entity = LoadGlobalEntity(global_);
  if (!entity) {
    throw std::runtime_error("test logger: " + entity.error().message());
  }
  entity_ = *entity;
}

// This body runs before the members are destroyed, so the log is closed before dir_ goes away.
LoggedTempDir::~LoggedTempDir() {
  (void)entity_->Logger()->Close();
}

std::vector<std::string> LoggedTempDir::LogLines() const {
  // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
  std::ifstream in(dir_.Path("agent.log"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // A line of 20 bytes or fewer has nothing after a prefix and is kept whole.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

}  // namespace lumo::config
