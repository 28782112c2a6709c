#include "internal/utils/log/sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace lumo::log {

namespace {

// "agent.log" -> {"agent", ".log"}; the extension starts at the last dot after the last slash.
std::pair<std::string, std::string> splitExtension(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {path, ""};
  }
  return {path.substr(0, dot), path.substr(dot)};
}

// The highest backup number present, so that the cycle continues after a restart.
int64_t detectCurrentBackup(const std::string& path, int64_t maxBackups) {
  if (path.empty() || maxBackups <= 0) {
    return 0;
  }
  int64_t current = 0;
  for (int64_t j = 1; j <= maxBackups; ++j) {
    struct stat st {};
    if (::stat(backupName(path, j).c_str(), &st) == 0) {
      current = j;
    }
  }
  return current;
}

}  // namespace

void LineSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string backupName(const std::string& path, int64_t number) {
  auto [stem, ext] = splitExtension(path);
  return fmt::format("{}.{}{}", stem, number, ext);
}

Result<std::unique_ptr<FileSink>> FileSink::Open(std::string path, int64_t maxFileBackups) {
  int64_t current = detectCurrentBackup(path, maxFileBackups);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    lumo::Error cause = SysError("open", path, errno);
    return std::unexpected(Wrapf(cause, "open log file failed: {}", cause));
  }
  return std::unique_ptr<FileSink>(new FileSink(std::move(path), fd, current));
}

FileSink::FileSink(std::string path, int fd, int64_t currentBackup)
    : path_(std::move(path)), fd_(fd), currentBackup_(currentBackup), out_(std::make_unique<LineSink>(fd)) {}

FileSink::~FileSink() {
  (void)Close();
}

void FileSink::Write(std::string_view line) {
  if (out_) {
    out_->Write(line);
  }
}

int64_t FileSink::Size() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void FileSink::Rotate(int64_t maxFileBackups) {
  if (fd_ < 0) {
    return;
  }
  (void)Close();
  currentBackup_ = currentBackup_ % maxFileBackups + 1;
  std::string backup = backupName(path_, currentBackup_);
  ::unlink(backup.c_str());
  ::rename(path_.c_str(), backup.c_str());
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;  // file output stays off until the logger opens the file again
  }
  fd_ = fd;
  out_ = std::make_unique<LineSink>(fd_);
}

Status FileSink::Close() {
  out_.reset();
  if (fd_ < 0) {
    return Ok();
  }
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0) {
    return std::unexpected(SysError("close", path_, err));
  }
  return Ok();
}

}  // namespace lumo::log
