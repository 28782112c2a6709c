// Reading files to the end of their data. The kernel module's record files are streams: a
// read returns only the bytes written since the previous read, and a read at the end returns
// nothing until more is written.
#pragma once

#include <string>

#include "internal/utils/error.h"

namespace lumo::utils {

// Opens path read-only, reads and drops everything pending up to the end of the data so far,
// and closes it. Errors: "open <path>: <system error>" or "read <path>: <system error>"; a
// normal end of the data is no error.
[[nodiscard]] Status DiscardFileContent(const std::string& path);

// The whole content of path (small files: configuration, /proc, /sys and cgroup files).
// Errors: "open <path>: <system error>" or "read <path>: <system error>".
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace lumo::utils
