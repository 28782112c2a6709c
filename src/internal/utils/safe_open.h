// Opening files the agent writes in directories others might reach: a symbolic link planted
// at the path is refused instead of followed, so a write never lands in the link's target.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/utils/error.h"

namespace lumo::utils {

// open(2) of path with flags plus O_NOFOLLOW and O_CLOEXEC; the descriptor is the caller's.
// A symbolic link at path fails with "open <path>: is a symbolic link, refusing to follow it"
// (errno ELOOP); other failures read "open <path>: <system error>".
[[nodiscard]] Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);

}  // namespace lumo::utils
