// One agent per set of files: the agent holds an exclusive flock(2) on each directory whose
// files it reads or writes on its own (the record files' directory, the result directory, the
// ring file's directory) for as long as it runs. A second agent that names any of them fails
// to take the lock and is told which process holds it. The kernel drops the locks when the
// process ends, however it ends, so a killed agent leaves nothing behind that blocks the next
// start; nothing is written to take them.
//
// The lock is on the directory itself, so it holds across rotations and renames of the files
// in it, needs no space on a full disk, and two agents in separate mount namespaces with their
// own directories at the same paths do not meet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/utils/error.h"

namespace lumo::agent {

class InstanceLock {
 public:
  struct Target {
    std::string dir;
    std::string what;  // the setting that names it, for the message
  };

  // Locks every target that exists, or none. A directory that does not exist yet holds nothing
  // of an agent's, so it is passed over (on an installed host the package has made them). A
  // directory named twice is locked once. Errors:
  //   "another agent (pid <n>) is running: it holds <dir> (<what>)"
  //   "another agent is running: it holds <dir> (<what>)" (its process id not found in procLocks)
  //   "lock <dir> (<what>): <system error>"
  [[nodiscard]] static Result<std::unique_ptr<InstanceLock>> Acquire(
      const std::vector<Target>& targets, const std::string& procLocks = "/proc/locks");
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(std::vector<int> fds) : fds_(std::move(fds)) {}
  std::vector<int> fds_;
};

// The directories the agent of config keeps to itself: the record files' directory (module
// source), parser.output_dir and, with delay export on, delay_export.output_dir.
std::vector<InstanceLock::Target> InstanceLockTargets(const config::Config& config);

}  // namespace lumo::agent
