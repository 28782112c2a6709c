// Where the host keeps its cgroup v2 hierarchy; shared by the eBPF source, which attaches its
// send-path program to a cgroup v2 directory, and the checks that look at that directory.
#pragma once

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

}  // namespace lumo::utils
