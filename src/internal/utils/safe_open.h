// Files the agent writes in directories others might reach: a symbolic link planted at the
// path is refused instead of followed, so a write never lands in the link's target; and a
// directory others can change is recognised, so the agent can warn about it.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/utils/error.h"

namespace lumo::utils {

// open(2) of path with flags plus O_NOFOLLOW and O_CLOEXEC; the descriptor is the caller's.
// A symbolic link at path fails with "open <path>: is a symbolic link, refusing to follow it"
// (errno ELOOP); other failures read "open <path>: <system error>".
[[nodiscard]] Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);

// Why users other than root and this process could plant or replace files in dir, or an empty
// text when they cannot. The nearest existing directory of dir (dir itself, or the one it would
// be created in) must not be writable by others or by a group other than root's, sticky bit or
// not, since others could still create the names the agent is about to write; each directory
// above it may be, when its sticky bit keeps others from renaming entries they do not own. A
// directory owned by another user counts as writable by others.
std::string OthersCanChangeDir(const std::string& dir);

}  // namespace lumo::utils
