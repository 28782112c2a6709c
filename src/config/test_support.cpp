#include "config/test_support.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace lumo::config {

LoggedTempDir::LoggedTempDir(std::string_view name)
    : dir_(std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid()))) {
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  Global g;
  Log& l = g.Log.emplace();
  l.Level = 0;
  l.EnableFile = true;
  l.FilePath = (dir_ / "agent.log").string();
  l.AsyncWrite = false;
  auto entity = LoadGlobalEntity(g);
  if (!entity) {
    throw std::runtime_error("test logger: " + entity.error().message());
  }
  entity_ = *entity;
}

LoggedTempDir::~LoggedTempDir() {
  (void)entity_->Logger()->Close();
  std::filesystem::remove_all(dir_);
}

std::vector<std::string> LoggedTempDir::LogLines() const {
  // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
  std::ifstream in(dir_ / "agent.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

}  // namespace lumo::config
