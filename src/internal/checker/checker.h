// The self-check: examines the kernel module, the agent service and the agent's configuration
// and returns one CheckResult of named items, each with a code (0 when it passed) and an
// operator-facing message.
//
// The checker only reads files and runs read-only commands (lsmod, sysctl, lumoctl,
// systemctl, found on PATH, run by argv); it changes nothing and logs nothing. Every problem,
// an unreadable file or a failed command included, becomes an item. Calls keep no state
// between them and may run concurrently; each runs its checks one after another on the
// caller's thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/models/check_result.h"
#include "internal/utils/clock.h"

namespace lumo::checker {

inline constexpr const char* DefaultConfFile = "/etc/lumo_agent.conf";

// Where the checks look. The defaults are the paths of an installed system; tests point them
// at a fixture tree.
struct Options {
  // Used when RunCheck gets an empty configuration path.
  std::string defaultConfFile = DefaultConfFile;
  // The kernel module's status file.
  std::string statusPath = "/sys/kernel/debug/lumo/status";
  // The module's parameter files (monitor_mode, atomic_wrt), read when sysctl has no answer.
  std::string moduleParamDir = "/sys/module/lumo/parameters";
  // The agent's systemd unit file, and the administrator's full replacement of it, used
  // instead when present (systemctl edit --full).
  std::string unitFile = "/usr/lib/systemd/system/lumo_agent.service";
  std::string unitOverrideFile = "/etc/systemd/system/lumo_agent.service";
  // Directories of the unit's drop-ins ("*.conf", e.g. from systemctl edit), lowest priority
  // first: a file in a later directory hides a file of the same name in an earlier one.
  std::vector<std::string> unitDropInDirs = {"/usr/lib/systemd/system/lumo_agent.service.d",
                                             "/run/systemd/system/lumo_agent.service.d",
                                             "/etc/systemd/system/lumo_agent.service.d"};
  // The result directory when parser.output_dir is empty; the file read is "result" in it.
  std::string defaultOutputDir = "/opt/lumo_agent/";
  // The host agent's lock file and its two companions' pid files.
  std::string kelpLockFile = "/var/lib/kelp/kelp.lock";
  std::string quarryPidFile = "/usr/local/quarry/quarry-service.pid";
  std::string marlPidFile = "/usr/local/quarry/plugins/marl-taskchannel.pid";
  // Root of the process file system (<procDir>/<pid>/cmdline).
  std::string procDir = "/proc";
  // Kernel BTF and the mount table, for the eBPF source's items.
  std::string btfPath = "/sys/kernel/btf/vmlinux";
  std::string mountinfo = "/proc/self/mountinfo";
  // This process's cgroup namespace, told apart from the host's by the link's target.
  std::string cgroupNamespace = "/proc/self/ns/cgroup";
  // Root of the cgroup hierarchy holding system.slice/lumo_agent.service.
  std::string cgroupRoot = "/sys/fs/cgroup";
  // Source of "now" for result ages and the agent's uptime; null means the system clock.
  Clock* clock = nullptr;
  // Receives the default-path notice of RunCheck; null means standard output.
  std::ostream* noticeOut = nullptr;
};

// Runs the items of scope ("module", "agent", "config"; anything else, "all" included, runs
// the three groups in that order; names compare exactly, case included) against confFile and
// drops the items matched by a skip pattern. An empty confFile prints a notice on
// opts.noticeOut and uses opts.defaultConfFile. Always returns a result.
models::CheckResult RunCheck(const models::CheckScope& scope, const std::string& confFile,
                             const std::vector<std::string>& skip, const Options& opts = {});

// The three groups of items, in run order.
std::vector<models::CheckItem> CheckModule(const std::string& confFile, const Options& opts = {});
std::vector<models::CheckItem> CheckAgent(const std::string& confFile, const Options& opts = {});
std::vector<models::CheckItem> CheckConfig(const std::string& confFile, const Options& opts = {});

// True when pattern selects the item named name: the name equals it, begins with it and ".",
// or contains "." and it anywhere. An empty pattern selects nothing.
bool skipMatches(const std::string& name, const std::string& pattern);

}  // namespace lumo::checker
