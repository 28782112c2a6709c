// The agent group: the service runs, the host agent and its companions run, the agent writes
// fresh round results with plausible delays, and the service's resource limits match the
// configuration in the unit file and in the cgroup.
#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "internal/checker/cgroup_limits.h"
#include "internal/checker/checker.h"
#include "internal/checker/checks.h"
#include "internal/checker/conf_text.h"
#include "internal/checker/result_file.h"
#include "internal/checker/sys.h"
#include "internal/checker/systemd.h"
#include "internal/models/result_state.h"
#include "internal/utils/format.h"
#include "internal/utils/time_grid.h"

namespace lumo::checker {
namespace {

using models::CheckItem;
using std::chrono::seconds;

// The clock can be injected through the options, so ages are measured against a fixed time in
// tests; a null pointer selects the system clock.
Clock& clockOf(const Options& opts) {
  return opts.clock != nullptr ? *opts.clock : SystemClock();
}

// Signed and fractional: the result is negative when later in fact precedes earlier, so a round
// stamped in the future gets a negative age and cannot count as stale.
double secondsBetween(SysTime later, SysTime earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

// The empty string is refused explicitly, because find_first_not_of would find nothing wrong with
// it. Signs, dots and slashes are refused too.
bool isDecimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// NUL bytes are dropped before readPidFile trims, so a newline hidden behind NUL padding is at the
// end by then: "12\n\0\0" becomes "12\n" and then "12".
std::string withoutNul(std::string s) {
  std::erase(s, '\0');
  return s;
}

// The trimmed process id in a pid file, or nullopt when it cannot be read.
std::optional<std::string> readPidFile(const std::string& path) {
  // nullopt stands for a failed read alone. An empty file gives an empty string, which processRuns
  // then rejects as not being a number.
  auto content = utils::ReadWholeFile(path);
  if (!content) {
    return std::nullopt;
  }
  return std::string(TrimSpace(withoutNul(std::move(*content))));
}

// True when the command line of process pid contains name. A pid that is not a plain
// number never names a process (it must not lead the read outside the pid's directory).
bool processRuns(const Options& opts, const std::string& pid, std::string_view name) {
  if (!isDecimal(pid)) {
    return false;
  }
  // A failed read means that the process is gone and counts as not running. Matching the name as
  // well guards against a pid that another program has taken over. The kernel separates arguments
  // in cmdline with NUL bytes; std::string::find searches past them, so the name may stand in the
  // program path or in an argument.
  auto cmdline = utils::ReadWholeFile(opts.procDir + "/" + pid + "/cmdline");
  return cmdline && cmdline->find(name) != std::string::npos;
}

// Uses the host's time zone. struct tm counts years from 1900 and months from 0, hence the two
// offsets below. With the zone at UTC+8, 1709265540 prints as 2024-03-01 11:59:00.
std::string formatLocalDateTime(time_t t) {
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tmv.tm_year + 1900, tmv.tm_mon + 1,
                     tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

std::string formatAvg(double avg) {
  return std::isinf(avg) ? std::string("+Inf") : fmt::format("{:.2f}", avg);
}

// Joins with exactly one slash between the parts: "/out//" and "result" give "/out/result", and
// "/" gives "/result". An empty directory leaves the name as it is, without turning it into an
// absolute path.
std::string joinWithPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) {
    return name;
  }
  std::string path = dir;
  // The size test keeps a lone "/" from being stripped to nothing; the return below then treats
  // root as its own case to avoid "//result".
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path == "/" ? "/" + name : path + "/" + name;
}

}  // namespace

// ---- configuration ----

int64_t getIntervalMin(const std::string& confFile) {
  // A missing or empty value falls back to one minute, as does one that is not a number or not
  // positive. Callers can therefore rely on a result of at least 1 when they multiply it into time
  // limits.
  auto value = getConfSectionValue(confFile, "collector", "interval_min");
  if (!value || value->empty()) {
    return 1;
  }
  auto n = ParseInt(*value);
  if (!n || *n <= 0) {
    return 1;
  }
  return *n;
}

// The check has to look where the agent writes, so the directory comes from the configuration
// first. A missing output_dir and an empty one both select the default directory.
std::string resultFilePath(const std::string& confFile, const Options& opts) {
  auto dir = getConfSectionValue(confFile, "parser", "output_dir");
  std::string outputDir = dir && !dir->empty() ? *dir : opts.defaultOutputDir;
  // Normalising works on the text alone and does not look at the file system: ".." removes the
  // preceding component and stops at the root, so "../../../out" from "/" becomes "/out".
  if (!outputDir.starts_with('/')) {
    // The agent opens a relative directory from its working directory.
    outputDir = std::filesystem::path(joinWithPath(agentWorkingDirectory(opts), outputDir))
                    .lexically_normal()
                    .string();
  }
  return joinWithPath(outputDir, "result");
}

// ---- result file ----

namespace {

// The agent's record of its latest round beside the result file: a round it could not append
// is missing from a file that may otherwise look fresh. Nothing when the round was written, is
// being written, or the agent never recorded one.
std::optional<CheckItem> checkLatestRoundWritten(const std::string& resultPath) {
  // A side file that cannot be read is treated like one that does not exist, so this check adds an
  // item only on positive evidence of a failed write.
  auto text = utils::ReadWholeFile(resultPath + std::string(models::ResultStateSuffix));
  if (!text) {
    return std::nullopt;
  }
  auto state = models::ParseResultFileState(*text);
  if (!state || state->State != models::ResultStateFailed) {
    return std::nullopt;
  }
  return CheckItem{"agent.result.write",
                   models::ErrCodeResultWriteFailed,
                   fmt::format("最新一轮结果未写入 result 文件（轮次时间 {}）: {}",
                               formatLocalDateTime(static_cast<time_t>(state->Time)), state->Error),
                   {}};
}

}  // namespace

// The items build on each other in the order write, exist, data, delay, and the function returns
// at the first of the last three that makes the next one meaningless. The list therefore holds one
// to four items, and callers must not assume that a data or delay item is present.
// agentJustStarted turns an absent file, a file without blocks and a block without metrics into
// passes, since a new agent may not have finished a round.
std::vector<CheckItem> checkResultFile(bool agentJustStarted, int64_t intervalSec,
                                       const std::string& resultPath, const Options& opts) {
  std::vector<CheckItem> items;
  // A failed write does not end the function: the older content of the file is still examined and
  // reported after this item.
  if (auto write = checkLatestRoundWritten(resultPath)) {
    items.push_back(std::move(*write));
  }
  CheckItem exist{"agent.result.exist", models::ErrCodeOK, "", {}};
  auto st = statPath(resultPath);
  if (!st) {
    if (agentJustStarted) {
      exist.Message = fmt::format("result 文件尚不存在（agent 处于预热期，属正常）: {}", resultPath);
    } else if (isNotExist(st.error())) {
      exist.ErrCode = models::ErrCodeResultFileNotExist;
      exist.Message = fmt::format("result 文件不存在: {}", resultPath);
    } else {
      exist.ErrCode = models::ErrCodeResultFileNotExist;
      exist.Message = fmt::format("访问 result 文件失败: {}", st.error());
    }
    items.push_back(std::move(exist));
    return items;
  }
  exist.Message = fmt::format("result 文件存在，最后修改时间: {}", formatLocalDateTime(st->st_mtim.tv_sec));
  items.push_back(std::move(exist));

  CheckItem data{"agent.result.data", models::ErrCodeOK, "", {}};
  // A successful stat does not guarantee a readable file. A directory at this path passes the
  // existence item and fails here.
  auto read = readLastTwoResultBlocks(resultPath);
  if (!read) {
    data.ErrCode = models::ErrCodeResultInvalid;
    data.Message = fmt::format("读取 result 文件失败: {}", read.error());
    items.push_back(std::move(data));
    return items;
  }
  const lastTwoBlocks& blocks = *read;
  if (!blocks.latest) {
    if (agentJustStarted) {
      data.Message = "result 文件中暂无数据（agent 处于预热期，属正常）";
    } else {
      data.ErrCode = models::ErrCodeResultInvalid;
      data.Message = "result 文件中未找到有效记录块（无 [STATS] 标记）";
    }
    items.push_back(std::move(data));
    return items;
  }
  const resultBlock& latest = *blocks.latest;
  // A latest block without a usable time skips the age test and is still examined for delays.
  if (latest.timestamp) {
    double age = secondsBetween(clockOf(opts).Now(), latest.timestamp->time);
    // The limit itself still passes: with a 60s interval an age of 180s is accepted and 181s is
    // stale. Returning here leaves out the delay item, so the delays of an outdated round are not
    // judged.
    if (age > 3.0 * static_cast<double>(intervalSec)) {
      data.ErrCode = models::ErrCodeResultStale;
      data.Message = fmt::format(
          "最新结果距当前时间已 {:.0f}s（超过 3 个采集周期 {}s），agent 可能已停止产生新结果（last={}）", age,
          intervalSec, latest.timestamp->String());
      items.push_back(std::move(data));
      return items;
    }
  }
  std::string label =
      latest.sourceIP.empty() ? latest.dataType : fmt::format("{}][{}", latest.dataType, latest.sourceIP);
  // The gap needs a time on both rounds. It is shown for information and does not affect the error
  // code, however far it is from the interval.
  if (latest.timestamp && blocks.previous && blocks.previous->timestamp) {
    data.Message =
        fmt::format("找到最新 [{}] 记录块，两轮间隔 {:.0f}s（采集周期 {}s）", label,
                    secondsBetween(latest.timestamp->time, blocks.previous->timestamp->time), intervalSec);
  } else {
    data.Message = fmt::format("找到最新 [{}] 记录块", label);
  }
  items.push_back(std::move(data));

  CheckItem delay{"agent.result.delay", models::ErrCodeOK, "", {}};
  auto entries = parseMetricsEntries(latest);
  std::vector<std::string> rendered;
  bool anyTraffic = false;
  bool anyDelay = false;
  for (const auto& e : entries) {
    rendered.push_back(fmt::format("{}(cnt={},avg={})", e.name, e.cnt, formatAvg(e.avg)));
    anyTraffic = anyTraffic || e.cnt > 0;
    // Count and average must be positive in the same entry, and one such entry is enough. For
    // cnt=4,avg=0 together with cnt=0,avg=3 there is traffic but no delay, which ends in the
    // zero-delay error below.
    anyDelay = anyDelay || (e.cnt >= 1 && e.avg > 0);
  }
  std::string joined = joinStrings(rendered, ", ");
  // The empty list has to be tested first: it also leaves anyTraffic false and would otherwise
  // pass as a host without traffic.
  if (entries.empty()) {
    if (agentJustStarted) {
      delay.Message = "记录块中暂无 Metrics 数据（agent 处于预热期，属正常）";
    } else {
      delay.ErrCode = models::ErrCodeResultInvalid;
      delay.Message = "记录块中未找到任何 Metrics 行";
    }
  } else if (!anyTraffic) {
    delay.Message = fmt::format("最新记录块中所有 Metrics cnt=0（当前无流量）: {}", joined);
  } else if (anyDelay) {
    delay.Message = fmt::format("最新记录块延时正常: {}", joined);
  } else {
    delay.ErrCode = models::ErrCodeResultZeroDelay;
    delay.Message = fmt::format("最新记录块中 cnt>0 但 avg=0，延时数据异常: {}", joined);
  }
  items.push_back(std::move(delay));
  return items;
}

// ---- service and host agent ----

CheckItem checkAgentService() {
  // An inactive unit makes systemctl exit non-zero; its output still tells the state.
  auto res = runOutput({"systemctl", "status", AgentServiceName});
  // The text is judged before the exit status, so a status output that says running passes even
  // when systemctl exits non-zero.
  if (res.out.find("active (running)") != std::string::npos) {
    return {"agent.service", models::ErrCodeOK, "lumo_agent service 正在运行", {}};
  }
  if (res.err) {
    return {"agent.service",
            models::ErrCodeAgentNotRunning,
            fmt::format("lumo_agent service 未运行: {}", *res.err),
            {}};
  }
  // Reached when systemctl succeeds but reports another state, for example activating
  // (auto-restart).
  return {
      "agent.service", models::ErrCodeAgentNotRunning, "lumo_agent service 未处于 active (running) 状态", {}};
}

// Checks the host agent first, then its two companions, and stops at the first one that fails. The
// item thus names a single cause, and the companions' files are not read when the host agent
// itself is down.
CheckItem checkKelpExist(const Options& opts) {
  auto fail = [](std::string message) {
    return CheckItem{"agent.kelp", models::ErrCodeKelpNotRunning, std::move(message), {}};
  };
  auto lock = utils::ReadWholeFile(opts.kelpLockFile);
  if (!lock) {
    return fail(fmt::format("kelp 未安装或未运行（{} 不存在）", opts.kelpLockFile));
  }
  std::string kelpPid(TrimSpace(*lock));
  // The lock file can outlive its process, so its presence proves nothing until the pid in it is
  // found running under the expected name.
  if (!processRuns(opts, kelpPid, "kelp")) {
    return fail(fmt::format("kelp 进程（pid={}）未运行", kelpPid));
  }
  auto quarryPid = readPidFile(opts.quarryPidFile);
  if (!quarryPid) {
    return fail(fmt::format("quarry-service 未运行（{} 不存在）", opts.quarryPidFile));
  }
  if (!processRuns(opts, *quarryPid, "quarry-service")) {
    return fail(fmt::format("quarry-service 进程（pid={}）未运行", *quarryPid));
  }
  auto marlPid = readPidFile(opts.marlPidFile);
  if (!marlPid) {
    return fail(fmt::format("marl-taskchannel 未运行（{} 不存在）", opts.marlPidFile));
  }
  if (!processRuns(opts, *marlPid, "marl-taskchannel")) {
    return fail(fmt::format("marl-taskchannel 进程（pid={}）未运行", *marlPid));
  }
  return {"agent.kelp", models::ErrCodeOK, fmt::format("kelp 正常运行（pid={}）", kelpPid), {}};
}

// ---- resource limits ----

std::string cpuAffinityMismatch(const std::string& cpuCores, const std::string& affinity) {
  // Compares presence, not the core lists: two non-empty values agree whatever they contain. An
  // empty return value means no mismatch to the caller.
  if (!cpuCores.empty() && affinity.empty()) {
    return fmt::format("CPUAffinity 未设置（期望 cpu_cores={}）", cpuCores);
  }
  if (cpuCores.empty() && !affinity.empty()) {
    return fmt::format("cpu_cores 为空（不绑核）但 service 中仍设置了 CPUAffinity={}", affinity);
  }
  return "";
}

// Compares the configuration with two places: the text of the unit settings, then the numbers in
// force in the cgroup. Differences go to mismatches and fail the item; values that could not be
// compared, or that were confirmed, go to notes and do not change the result.
CheckItem checkServiceResourceLimit(const std::string& confFile, const Options& opts) {
  CheckItem item{"agent.resource_limit", models::ErrCodeOK, "", {}};
  // Must come before the values are read, since a missing file would look like a configuration
  // that asks for no limits.
  if (!statPath(confFile)) {
    item.Message = fmt::format("配置文件不存在，跳过资源限制检查: {}", confFile);
    return item;
  }
  auto props = readUnitSettings(opts);
  if (!props) {
    item.ErrCode = models::ErrCodeResourceLimitNotSet;
    item.Message = fmt::format("读取 service 文件失败: {}", props.error());
    return item;
  }
  // A setting that is absent and one that is present but empty both come back as "", so a drop-in
  // that resets a value counts as not set.
  auto prop = [&](const char* key) {
    auto it = props->find(key);
    return it == props->end() ? std::string() : it->second;
  };
  auto conf = [&](std::string_view key) {
    auto v = getConfSectionValue(confFile, "resource_limit", key);
    return v ? *v : std::string();
  };
  const std::string cpuCores = conf("cpu_cores");
  const std::string cpuUsage = conf("cpu_usage_limit");
  const std::string memLimit = conf("memory_limit");

  std::vector<std::string> mismatches;
  std::vector<std::string> notes;
  if (auto m = cpuAffinityMismatch(cpuCores, prop("CPUAffinity")); !m.empty()) {
    mismatches.push_back(std::move(m));
  }
  // An empty cpu_usage_limit expects nothing, so both this comparison and the cgroup one below are
  // skipped. The comparison is textual: "50.0%" does not match "50%".
  if (!cpuUsage.empty()) {
    std::string expected = cpuUsage + "%";
    std::string quota = prop("CPUQuota");
    if (quota.empty()) {
      mismatches.push_back(fmt::format("service 文件中 CPUQuota 未设置（期望 {}）", expected));
    } else if (quota != expected) {
      mismatches.push_back(
          fmt::format("service 文件中 CPUQuota 不一致: service='{}', conf='{}'", quota, expected));
    }
  }
  if (!memLimit.empty()) {
    // MemoryMax takes precedence and MemoryLimit is consulted when it is absent or empty. The
    // chosen key is kept so that the message names the setting that was compared.
    const char* key = prop("MemoryMax").empty() ? "MemoryLimit" : "MemoryMax";
    std::string value = prop(key);
    if (value.empty()) {
      mismatches.push_back(fmt::format("service 文件中 MemoryLimit/MemoryMax 均未设置（期望 {}）", memLimit));
    } else if (value != memLimit) {
      mismatches.push_back(
          fmt::format("service 文件中 {} 不一致: service='{}', conf='{}'", key, value, memLimit));
    }
  }
  if (!cpuUsage.empty()) {
    auto parsed = ParseInt(cpuUsage);
    int64_t expected = parsed ? *parsed : 0;
    // The percentage is a whole number and -1 stands for no limit, so that value must be tested
    // before the comparison with the expected one. An unreadable cgroup yields a note instead of a
    // failure.
    auto quota = readCgroupCPUQuota(opts);
    if (!quota) {
      notes.push_back(fmt::format("cgroup CPU 限制未检查（{}）", quota.error()));
    } else if (quota->percent == -1) {
      mismatches.push_back(fmt::format("cgroup CPU 限制未生效（cpu.cfs_quota_us=-1，期望 {}%）", expected));
    } else if (quota->percent == expected) {
      notes.push_back(fmt::format("cgroup CPU 限制已生效: {}%（quota={}, period={}）", quota->percent,
                                  quota->quota, quota->period));
    } else {
      mismatches.push_back(fmt::format("cgroup CPU 限制不一致: 实际 {}%（quota={}, period={}），期望 {}%",
                                       quota->percent, quota->quota, quota->period, expected));
    }
  }
  if (!memLimit.empty()) {
    // Here the sizes are compared as bytes, 512M being 536870912. A configured value that cannot
    // be parsed becomes a note, because the unit text was already compared above.
    auto expected = parseMemLimitBytes(memLimit);
    if (!expected) {
      notes.push_back(
          fmt::format("cgroup 内存限制未检查（配置值 {} 解析失败: {}）", Quote(memLimit), expected.error()));
    } else if (auto actual = readCgroupMemoryLimit(opts); !actual) {
      notes.push_back(fmt::format("cgroup 内存限制未检查（{}）", actual.error()));
    } else if (*actual == -1) {
      mismatches.push_back(fmt::format("cgroup 内存限制未生效（无限制，期望 {}）", memLimit));
    } else if (*actual == *expected) {
      notes.push_back(fmt::format("cgroup 内存限制已生效: {} ({} bytes)", memLimit, *actual));
    } else {
      mismatches.push_back(fmt::format("cgroup 内存限制不一致: 实际 {} bytes，期望 {} ({} bytes)", *actual,
                                       memLimit, *expected));
    }
  }

  // The mismatches come first and the notes follow, so one message shows both what differs and
  // what was confirmed or skipped.
  if (!mismatches.empty()) {
    item.ErrCode = models::ErrCodeResourceLimitNotSet;
    item.Message = "资源限制配置不一致:\n  " + joinStrings(mismatches, "\n  ");
    if (!notes.empty()) {
      item.Message += "\n  " + joinStrings(notes, "\n  ");
    }
    return item;
  }
  // The configured values lead the list even when there are no notes. Limits left empty print as
  // empty, giving "cpu_usage=%, memory=".
  std::vector<std::string> parts{fmt::format("cpu_cores={}, cpu_usage={}%, memory={}",
                                             cpuCores.empty() ? "(未绑核)" : cpuCores, cpuUsage, memLimit)};
  parts.insert(parts.end(), notes.begin(), notes.end());
  item.Message = "资源限制配置一致（" + joinStrings(parts, "；") + "）";
  return item;
}

// ---- the group ----

std::vector<CheckItem> CheckAgent(const std::string& confFile, const Options& opts) {
  // The items keep a fixed order: service, host agent, result items, resource limits. A failure in
  // one part does not keep the later parts from running.
  std::vector<CheckItem> items;
  items.push_back(checkAgentService());
  items.push_back(checkKelpExist(opts));

  // Bounded so that 3 intervals in seconds stay in range; no real interval comes near it.
  int64_t intervalMin = std::min<int64_t>(getIntervalMin(confFile), INT64_MAX / 180);
  // Stays false when the start time is unknown, so missing results are then reported as errors
  // instead of being excused.
  bool justStarted = false;
  if (auto start = getAgentStartTime()) {
    // The warm-up lasts three intervals and excludes its end: with an interval of one minute, an
    // agent started 120s ago is warming up and one started 180s ago is not.
    justStarted = secondsBetween(clockOf(opts).Now(), *start) < 3.0 * 60.0 * static_cast<double>(intervalMin);
  }
  for (auto& item : checkResultFile(justStarted, intervalMin * 60, resultFilePath(confFile, opts), opts)) {
    items.push_back(std::move(item));
  }
  items.push_back(checkServiceResourceLimit(confFile, opts));
  return items;
}

}  // namespace lumo::checker
