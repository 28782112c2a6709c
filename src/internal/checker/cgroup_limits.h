// The limits the cgroup hierarchy enforces on the agent's unit (version 1 or 2), as the
// resource-limit check compares them with the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/checker/checker.h"
#include "internal/utils/error.h"

namespace lumo::checker {

struct CgroupCPUQuota {
  int64_t percent = 0;  // -1: no limit
  int64_t quota = 0;
  int64_t period = 0;
};
// <cgroupRoot>/system.slice/lumo_agent.service; *v2 tells whether it exists (cgroup v2).
std::string cgroupServiceDir(const Options& opts, bool* v2);
// The unit's directory under v2, else its directory in the v1 cpu hierarchy.
std::string cgroupCPUDir(const Options& opts);
// cpu.cfs_quota_us / cpu.cfs_period_us, falling back to cpu.max.
[[nodiscard]] Result<CgroupCPUQuota> readCgroupCPUQuota(const Options& opts);
// memory.max (v2) or memory.limit_in_bytes (v1) in bytes; -1 for no limit.
[[nodiscard]] Result<int64_t> readCgroupMemoryLimit(const Options& opts);
// "512M" and friends (K, M, G, T, upper case only, powers of 1024) or plain bytes.
[[nodiscard]] Result<int64_t> parseMemLimitBytes(std::string_view text);

}  // namespace lumo::checker
