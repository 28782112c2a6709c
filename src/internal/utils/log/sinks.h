// Where the logger's lines go: a descriptor (standard output) or the log file with its
// rotation by size into numbered backups used in a cycle (agent.1.log, agent.2.log, ...).
//
// Each line goes out with one write(2) (short writes are continued) under the sink's mutex, so
// lines of different threads never interleave. Write errors are dropped: there is nowhere to
// report them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/utils/error.h"

namespace lumo::log {

// Writes whole lines to a descriptor it does not own.
class LineSink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}
  void Write(std::string_view line);

 private:
  int fd_;
  std::mutex mu_;
};

// "agent.log" -> "agent.<number>.log"; the extension starts at the last dot after the last
// slash.
std::string backupName(const std::string& path, int64_t number);

// The log file. Not thread-safe beyond Write: the logger calls Rotate and Close while no line
// is being written.
class FileSink {
 public:
  // Opens path for appending (created with mode 0644) and finds the backup written last, so
  // that the cycle continues after a restart. A symbolic link at path is refused (also when a
  // rotation opens the new file). Errors: "open log file failed: <system error>",
  // "open log file failed: open <path>: is a symbolic link, refusing to follow it".
  [[nodiscard]] static Result<std::unique_ptr<FileSink>> Open(std::string path, int64_t maxFileBackups);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  const std::string& path() const { return path_; }
  // False after a rotation that could not open the new file.
  bool IsOpen() const { return fd_ >= 0; }
  void Write(std::string_view line);
  // The file's current size; 0 when it cannot be read.
  int64_t Size() const;
  // Renames the file to the next backup name of the cycle of maxFileBackups names (dropping
  // what that name held) and starts a new empty file.
  void Rotate(int64_t maxFileBackups);
  Status Close();

 private:
  FileSink(std::string path, int fd, int64_t currentBackup);

  std::string path_;
  int fd_;
  int64_t currentBackup_;  // number of the backup written last, 0: none
  std::unique_ptr<LineSink> out_;
};

}  // namespace lumo::log
