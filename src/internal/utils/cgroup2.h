// Where the host keeps its cgroup v2 hierarchy; shared by the eBPF source, which attaches its
// send-path program to a cgroup v2 directory, and the checks that look at that directory.
#pragma once

#include <cstdint>
#include <string>

namespace lumo::utils {

// True when fd is a directory of a cgroup2 file system.
bool IsCgroup2Fd(int fd);
// True when path names a directory of a cgroup2 file system.
bool IsCgroup2Dir(const std::string& path);
// The depth of the cgroup2 directory fd below its hierarchy's root (the root is 0), found by
// walking up its parents to the directory whose inode is the root cgroup's id (1); 0 when fd is
// no cgroup2 directory.
unsigned Cgroup2Depth(int fd);
// The mount point of the first cgroup2 hierarchy root in mountinfo (normally
// /proc/self/mountinfo); empty when the host mounts none.
std::string HostCgroup2Mount(const std::string& mountinfo = "/proc/self/mountinfo");

// The id of the root of a cgroup2 hierarchy (its directory's inode number).
inline constexpr uint64_t RootCgroupId = 1;
// The inode number of the kernel's initial cgroup namespace, the host's: fixed by the kernel.
inline constexpr uint64_t InitCgroupNamespaceIno = 0xEFFFFFFB;

// What a send path attached at a cgroup2 directory covers.
struct Cgroup2Scope {
  // The directory is the root of the host's hierarchy: every socket of the host.
  bool hostRoot = true;
  // This process's cgroup namespace is not the host's (a container's), so a cgroup2 mounted
  // inside it shows the container's own cgroup as its root.
  bool privateNamespace = false;

  bool operator==(const Cgroup2Scope&) const = default;
};

// The scope of the cgroup2 directory whose inode is cgroupIno, for a process whose cgroup
// namespace link (normally /proc/self/ns/cgroup) is nsLink. A link that cannot be read counts
// as the host's namespace.
Cgroup2Scope Cgroup2ScopeOf(uint64_t cgroupIno, const std::string& nsLink = "/proc/self/ns/cgroup");

// Empty when scope covers the whole host; otherwise one sentence for the log saying that the
// send path sees only the sockets of the cgroup at path, and what to change.
std::string Cgroup2ScopeWarning(const Cgroup2Scope& scope, const std::string& path);

}  // namespace lumo::utils
