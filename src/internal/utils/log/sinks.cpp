#include "internal/utils/log/sinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/utils/safe_open.h"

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

// The number of a backup name of the cycle: "<stem>.<number><ext>" with a decimal number
// without sign or leading zero; 0 for any other name.
int64_t backupNumber(std::string_view name, std::string_view stem, std::string_view ext) {
  if (name.size() <= stem.size() + 1 + ext.size() || !name.starts_with(stem) || !name.ends_with(ext) ||
      name[stem.size()] != '.') {
    return 0;
  }
  std::string_view digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') {
    return 0;
  }
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return 0;
    }
    n = n * 10 + (c - '0');
  }
  return n;
}

// The highest backup number present (up to maxBackups), so that the cycle continues after a
// restart. The directory is listed once rather than probing every name of the cycle, which
// would take minutes for a huge maxBackups.
int64_t detectCurrentBackup(const std::string& path, int64_t maxBackups) {
  if (path.empty() || maxBackups <= 0) {
    return 0;
  }
  auto [stemPath, ext] = splitExtension(path);
  size_t slash = stemPath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : stemPath.substr(0, slash + 1);
  std::string stem = slash == std::string::npos ? stemPath : stemPath.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return 0;
  }
  int64_t current = 0;
  while (const dirent* e = ::readdir(d)) {
    int64_t n = backupNumber(e->d_name, stem, ext);
    if (n > current && n <= maxBackups) {
      current = n;
    }
  }
  ::closedir(d);
  return current;
}

// The log file is written as root in a directory others may write to: a link planted at its
// name is refused rather than followed, so the agent never writes through it to another file.
Result<int> openLogFile(const std::string& path, int extraFlags) {
  return utils::OpenNoFollow(path, O_WRONLY | O_APPEND | O_CREAT | extraFlags, 0644);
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
  auto fd = openLogFile(path, 0);
  if (!fd) {
    return std::unexpected(Wrapf(fd.error(), "open log file failed: {}", fd.error()));
  }
  return std::unique_ptr<FileSink>(new FileSink(std::move(path), *fd, current));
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
  auto fd = openLogFile(path_, O_TRUNC);
  if (!fd) {
    return;  // file output stays off until the logger opens the file again
  }
  fd_ = *fd;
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
