/*
 * Finds the CPU and memory limits set on one systemd service by reading its cgroup files, and
 * parses size strings into bytes so the two can be compared. Both readers first probe the unified
 * directory; if it can't be statted, they use the per-controller v1 path. An unlimited value comes
 * back as -1, while unreadable or malformed files come back as errors. Nothing is cached, so each
 * call reads the files again.
 */
#include "internal/checker/cgroup_limits.h"

#include <climits>

#include "internal/checker/sys.h"

namespace lumo::checker {
namespace {

// Reads a whole file as a trimmed signed decimal.
Result<int64_t> readIntFile(const std::string& path) {
  auto content = utils::ReadWholeFile(path);
  if (!content) {
    return std::unexpected(content.error());
  }
  return ParseInt(TrimSpace(*content));
}

// The product is taken in 128 bits because quota * 100 can overflow int64_t; the result is then
// clamped. Division truncates: 33333 / 100000 gives 33. The period must be nonzero, which callers
// check first.
int64_t percentOf(int64_t quota, int64_t period) {
  __int128 v = static_cast<__int128>(quota) * 100 / period;
  if (v > INT64_MAX) {
    return INT64_MAX;
  }
  if (v < INT64_MIN) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(v);
}

}  // namespace

// Any stat failure sets *v2 to false, yet the unified path is still returned, so callers must look
// at the flag before using it.
std::string cgroupServiceDir(const Options& opts, bool* v2) {
  std::string dir = opts.cgroupRoot + "/system.slice/lumo_agent.service";
  *v2 = statPath(dir).has_value();
  return dir;
}

std::string cgroupCPUDir(const Options& opts) {
  bool v2 = false;
  std::string dir = cgroupServiceDir(opts, &v2);
  return v2 ? dir : opts.cgroupRoot + "/cpu/system.slice/lumo_agent.service";
}

Result<CgroupCPUQuota> readCgroupCPUQuota(const Options& opts) {
  const std::string dir = cgroupCPUDir(opts);
  auto quota = readIntFile(dir + "/cpu.cfs_quota_us");
  // The v1 file is tried whatever directory was chosen; a read or parse failure leads on to
  // cpu.max.
  if (quota) {
    if (*quota == -1) {
      return CgroupCPUQuota{-1, -1, 0};
    }
    auto period = readIntFile(dir + "/cpu.cfs_period_us");
    if (!period) {
      return std::unexpected(Wrapf(period.error(), "读取 cpu.cfs_period_us 失败: {}", period.error()));
    }
    if (*period <= 0) {
      return std::unexpected(Errorf("cpu.cfs_period_us 值异常: {}", *period));
    }
    return CgroupCPUQuota{percentOf(*quota, *period), *quota, *period};
  }
  auto cpuMax = utils::ReadWholeFile(dir + "/cpu.max");
  if (!cpuMax) {
    return std::unexpected(Wrapf(quota.error(), "读取 cpu.cfs_quota_us 失败: {}；读取 cpu.max 也失败: {}",
                                 quota.error(), cpuMax.error()));
  }
  std::string_view text = TrimSpace(*cpuMax);
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < text.size();) {
    size_t b = text.find_first_not_of(" \t\n\r\v\f", i);
    if (b == std::string_view::npos) {
      break;
    }
    // For the last field find_first_of returns npos; clamping it to the size ends the loop.
    size_t e = std::min(text.find_first_of(" \t\n\r\v\f", b), text.size());
    fields.push_back(text.substr(b, e - b));
    i = e;
  }
  if (fields.size() != 2) {
    return std::unexpected(Errorf("cpu.max 格式异常: {}", Quote(text)));
  }
  // "max 100000" means no quota; "50000 100000" goes on to give 50 percent.
  if (fields[0] == "max") {
    return CgroupCPUQuota{-1, -1, 0};
  }
  auto q = ParseInt(fields[0]);
  if (!q) {
    return std::unexpected(Wrapf(q.error(), "解析 cpu.max quota 失败: {}", q.error()));
  }
  auto p = ParseInt(fields[1]);
  if (!p) {
    return std::unexpected(Wrapf(p.error(), "解析 cpu.max period 失败: {}", p.error()));
  }
  if (*p <= 0) {
    return std::unexpected(Errorf("cpu.max period 值异常: {}", *p));
  }
  return CgroupCPUQuota{percentOf(*q, *p), *q, *p};
}

Result<int64_t> readCgroupMemoryLimit(const Options& opts) {
  bool v2 = false;
  std::string dir = cgroupServiceDir(opts, &v2);
  std::string path = v2 ? dir + "/memory.max"
                        : opts.cgroupRoot + "/memory/system.slice/lumo_agent.service/memory.limit_in_bytes";
  auto content = utils::ReadWholeFile(path);
  if (!content) {
    return std::unexpected(Wrapf(content.error(), "读取 {} 失败: {}", path, content.error()));
  }
  std::string_view text = TrimSpace(*content);
  if (text == "max") {
    return -1;
  }
  auto v = ParseInt(text);
  if (!v) {
    return std::unexpected(Wrapf(v.error(), "解析 {} 值 {} 失败: {}", path, Quote(text), v.error()));
  }
  // cgroup v1 writes a huge page-aligned number for "no limit".
  if (*v > (int64_t{1} << 62)) {
    // Same marker as for "max", so callers test one value under both versions.
    return -1;
  }
  return *v;
}

Result<int64_t> parseMemLimitBytes(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) {
    return std::unexpected(Error("空字符串"));
  }
  int shift = 0;
  std::string_view number = t;
  // back() needs the empty check above. "512M" gives shift 20 and number "512", hence 536870912.
  switch (t.back()) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    case 'T':
      shift = 40;
      break;
    default:
      break;
  }
  if (shift > 0) {
    number.remove_suffix(1);
  }
  auto n = ParseInt(number);
  if (!n) {
    return std::unexpected(Wrapf(n.error(), "解析 {} 失败: {}", Quote(t), n.error()));
  }
  int64_t bytes = 0;
  // Catches products beyond int64_t, such as "8388608T", which is exactly 2^63.
  if (__builtin_mul_overflow(*n, int64_t{1} << shift, &bytes)) {
    return std::unexpected(Errorf("解析 {} 失败: value out of range", Quote(t)));
  }
  return bytes;
}

}  // namespace lumo::checker
