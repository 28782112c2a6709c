// The lumo_decode command: prints a ring file as text, as comma-separated values or as a
// summary of its header, through a pager when standard output is a terminal.
//
// The file is only read, never locked or changed, so the tool may run while the agent writes;
// it sees the header as of the agent's last flush. Streaming output goes through a 256 KiB
// buffer with constant memory; only -tail collects records (at most 1024). A reader of the
// output that goes away (a pager quit early, a closed pipe) ends the output quietly with
// status 0; the caller must ignore SIGPIPE so that such a write comes back as an error. Any
// other write failure (a full disk) is reported with status 1. An -output that is the ring
// file itself is refused before anything is written.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace lumo::decode {

// Where the command meets the process; tests replace each part.
struct DecodeEnv {
  int stdoutFd = 1;
  std::ostream* err = nullptr;  // standard error; must be set
  // Environment lookup (PAGER, PATH); returns nullptr when unset.
  std::function<const char*(const char*)> getenv;
  // Directory of the ring file when -file is not given.
  std::string defaultDir = "/opt/lumo_agent/export";
};

// Runs the command on args (without the program name); returns the exit status: 0 on
// success, 1 for a file that cannot be opened or read, an output file that cannot be created
// or written or that is the input file, 2 for bad options.
int RunDecode(const std::vector<std::string>& args, const DecodeEnv& env);

}  // namespace lumo::decode
