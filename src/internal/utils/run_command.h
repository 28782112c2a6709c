// Runs an external program by argv (looked up on PATH, never through a shell) and
// captures what it writes to standard output. The program starts with no signal blocked
// and every signal at its default action, whatever the calling thread blocks or the
// process ignores.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/utils/error.h"

namespace lumo {

struct CommandOutput {
  std::string out;     // standard output (and standard error when merged)
  int exitStatus = 0;  // exit status; 128 + signal number when killed by a signal
};

struct RunOptions {
  bool mergeStderr = false;  // standard error into out; otherwise it is discarded
  std::optional<std::chrono::milliseconds> timeout;  // kill the program after this long
};

// A program that ran returns its output whatever its exit status; an error means it could
// not be started ("exec: \"x\": executable file not found in $PATH") or its output could
// not be read. argv[0] without a slash is looked up as LookPath does, on PATH or, when PATH is
// unset, on "/usr/bin:/bin".
[[nodiscard]] Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The executable regular file name names: name itself when it contains a slash, otherwise the
// first name found in the absolute directories of the colon-separated list path. Empty and
// relative entries ("", ".", "bin") are skipped: they would run a program from whatever the
// working directory is. Empty when there is none (also for a null path).
std::string LookPath(const std::string& name, const char* path);

}  // namespace lumo
