// Small file, command and number helpers of the checks, with the error texts the item
// messages show ("open /x: no such file or directory", "exit status 3").
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/error.h"
#include "internal/utils/format.h"
#include "internal/utils/parse.h"
#include "internal/utils/stream.h"

namespace lumo::checker {

// Every leading and trailing character of cutset removed.
std::string_view trimChars(std::string_view s, std::string_view cutset);

// Looks path up. Error "stat <path>: <reason>" carrying the errno.
[[nodiscard]] Result<struct stat> statPath(const std::string& path);

// True when err is the lookup failure of a path that does not exist.
inline bool isNotExist(const Error& err) {
  return err.sysErrno() == ENOENT;
}

// Output of a command run by argv. err is set when it could not run or exited non-zero
// ("exit status 3"); out holds what it wrote to standard output either way.
struct CommandResult {
  std::string out;
  std::optional<Error> err;
};
CommandResult runOutput(const std::vector<std::string>& argv);

// Joins parts with sep.
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace lumo::checker
