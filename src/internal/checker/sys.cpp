/*
 * Turns failed system calls and commands into Error values fit to show in a message, and trims and
 * joins strings; the functions share no state and need no call order.
 */
#include "internal/checker/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/utils/format.h"
#include "internal/utils/run_command.h"

namespace lumo::checker {

std::string_view trimChars(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  // Empty input, or input made only of cutset characters, ends here, before the length is worked
  // out from two positions that do not exist.
  if (b == std::string_view::npos) {
    return {};
  }
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return std::unexpected(SysError("stat", path, errno));
  }
  return st;
}

CommandResult runOutput(const std::vector<std::string>& argv) {
  auto res = RunCommand(argv);
  if (!res) {
    return {"", res.error()};
  }
  // Only out is moved from res, so exitStatus can still be read below; a non-zero exit keeps the
  // output.
  CommandResult out{std::move(res->out), std::nullopt};
  if (res->exitStatus != 0) {
    out.err = Errorf("exit status {}", res->exitStatus);
  }
  return out;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

}  // namespace lumo::checker
