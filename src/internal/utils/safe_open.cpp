/*
 * OpenNoFollow leaves the refusal to the kernel and looks at the path only after a failure, to
 * choose the message, so no earlier check can go stale before the open. OthersCanChangeDir walks
 * from dir up to the root and returns the first reason it meets.
 */
#include "internal/utils/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace lumo::utils {

Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    return fd;
  }
  // Kept because lstat may overwrite errno.
  int err = errno;
  struct stat st {};
  // Too many links among the leading directories also give ELOOP, so the last component is
  // checked.
  if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(
        Error(fmt::format("open {}: is a symbolic link, refusing to follow it", path), ELOOP));
  }
  return std::unexpected(SysError("open", path, err));
}

std::string OthersCanChangeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) {
    return {};
  }
  const uid_t me = geteuid();
  // Stays true past missing directories, so the strict rule falls on the first one that exists:
  // mode 01777 is reported there but accepted higher up.
  bool nearest = true;
  for (;;) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != me) {
        return fmt::format("{} is owned by uid {}", p.string(), st.st_uid);
      }
      const bool others = (st.st_mode & S_IWOTH) != 0;
      const bool group = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
      if ((others || group) && (nearest || (st.st_mode & S_ISVTX) == 0)) {
        return fmt::format("{} is writable by {} (mode {:04o})", p.string(), others ? "others" : "its group",
                           st.st_mode & 07777);
      }
      nearest = false;
    }
    // The parent of "/" is "/" itself, which ends the walk.
    if (!p.has_parent_path() || p.parent_path() == p) {
      return {};
    }
    p = p.parent_path();
  }
}

}  // namespace lumo::utils
