// A temporary directory for one test: created empty under the system's temporary directory
// with a unique name, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumo {

class TempDir {
 public:
  // The directory's name is prefix followed by a dot and six random characters. Throws
  // std::runtime_error when it cannot be created.
  explicit TempDir(std::string_view prefix = "lumo_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside the directory.
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lumo
