// The agent group: the service runs, the host agent and its companions run, the agent writes
// fresh round results with plausible delays, and the service's resource limits match the
// configuration in the unit file and in the cgroup.
#include <re2/re2.h>

#include <climits>
#include <cmath>
#include <ctime>

#include "internal/checker/checker.h"
#include "internal/checker/checks.h"
#include "internal/checker/conf_text.h"
#include "internal/checker/sys.h"
#include "internal/utils/format.h"
#include "internal/utils/time_grid.h"

namespace lumo::checker {
namespace {

using models::CheckItem;
using std::chrono::seconds;

// The result-file patterns, compiled once on first use and only read afterwards.
const RE2& blockHeaderRegexp() {
  static const RE2 re(R"(^\[STATS\](?:\[([^\]]+)\])?$)");
  return re;
}
const RE2& blockTimestampRegexp() {
  static const RE2 re(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}))");
  return re;
}
const RE2& metricsLineRegexp() {
  static const RE2 re(R"((\w+Metrics)(?:\[source_ip=[^\]]+\])?:\s*cnt=(\d+)\s+avg=([0-9]+(?:\.[0-9]+)?))");
  return re;
}

Clock& clockOf(const Options& opts) {
  return opts.clock != nullptr ? *opts.clock : SystemClock();
}

double secondsBetween(SysTime later, SysTime earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

// n fixed digits at s[pos...]; -1 when they are not all digits.
int fixedDigits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) {
    return -1;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      return -1;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

struct CivilTime {
  int year, month, day, hour, min, sec;
};

// The instant of a civil time read as UTC; nullopt when a field is out of range.
std::optional<SysTime> civilAsUTC(const CivilTime& c) {
  if (c.hour > 23 || c.min > 59 || c.sec > 59) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(c.year),
                                  std::chrono::month(static_cast<unsigned>(c.month)),
                                  std::chrono::day(static_cast<unsigned>(c.day))};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return SysTime(std::chrono::sys_days(ymd)) + std::chrono::hours(c.hour) + std::chrono::minutes(c.min) +
         seconds(c.sec);
}

// "2006-01-02" and "15:04:05" with an optional fraction of a second (ignored).
std::optional<CivilTime> parseDateAndClock(std::string_view date, std::string_view clock) {
  CivilTime c{};
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') {
    return std::nullopt;
  }
  c.year = fixedDigits(date, 0, 4);
  c.month = fixedDigits(date, 5, 2);
  c.day = fixedDigits(date, 8, 2);
  // The hour may have one or two digits; minutes and seconds have two.
  size_t colon = clock.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 2) {
    return std::nullopt;
  }
  c.hour = fixedDigits(clock, 0, colon);
  std::string_view rest = clock.substr(colon);
  if (rest.size() < 6 || rest[0] != ':' || rest[3] != ':') {
    return std::nullopt;
  }
  c.min = fixedDigits(rest, 1, 2);
  c.sec = fixedDigits(rest, 4, 2);
  if (rest.size() > 6) {
    if (rest[6] != '.' || rest.size() == 7 || fixedDigits(rest, 7, rest.size() - 7) < 0) {
      return std::nullopt;
    }
  }
  if (c.year < 0 || c.month < 0 || c.day < 0 || c.hour < 0 || c.min < 0 || c.sec < 0) {
    return std::nullopt;
  }
  return c;
}

bool isWeekdayAbbrev(std::string_view s) {
  static constexpr std::string_view names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (s.size() != 3) {
    return false;
  }
  std::string lower;
  for (char ch : s) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  for (auto n : names) {
    if (lower == n) {
      return true;
    }
  }
  return false;
}

// A zone abbreviation: three upper-case letters, or four or five ending in T.
bool isZoneAbbrev(std::string_view s) {
  if (s.size() < 3 || s.size() > 5) {
    return false;
  }
  for (char ch : s) {
    if (ch < 'A' || ch > 'Z') {
      return false;
    }
  }
  return s.size() == 3 || s.back() == 'T';
}

// "+hhmm" / "-hhmm" as seconds east of UTC.
std::optional<int> parseNumericZone(std::string_view s) {
  if (s.size() != 5 || (s[0] != '+' && s[0] != '-')) {
    return std::nullopt;
  }
  int hh = fixedDigits(s, 1, 2);
  int mm = fixedDigits(s, 3, 2);
  if (hh < 0 || mm < 0 || hh > 23 || mm > 59) {
    return std::nullopt;
  }
  int off = hh * 3600 + mm * 60;
  return s[0] == '-' ? -off : off;
}

std::optional<SysTime> localCivil(const CivilTime& c) {
  if (!civilAsUTC(c)) {
    return std::nullopt;  // a field out of range; mktime would roll it over
  }
  struct tm tmv {};
  tmv.tm_year = c.year - 1900;
  tmv.tm_mon = c.month - 1;
  tmv.tm_mday = c.day;
  tmv.tm_hour = c.hour;
  tmv.tm_min = c.min;
  tmv.tm_sec = c.sec;
  tmv.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tmv));
}

// Reads a whole file as a trimmed signed decimal.
Result<int64_t> readIntFile(const std::string& path) {
  auto content = utils::ReadWholeFile(path);
  if (!content) {
    return std::unexpected(content.error());
  }
  return ParseInt(TrimSpace(*content));
}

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

bool isDecimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string withoutNul(std::string s) {
  std::erase(s, '\0');
  return s;
}

// The trimmed process id in a pid file, or nullopt when it cannot be read.
std::optional<std::string> readPidFile(const std::string& path) {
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
  auto cmdline = utils::ReadWholeFile(opts.procDir + "/" + pid + "/cmdline");
  return cmdline && cmdline->find(name) != std::string::npos;
}

std::string formatLocalDateTime(time_t t) {
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tmv.tm_year + 1900, tmv.tm_mon + 1,
                     tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

std::string formatAvg(double avg) {
  return std::isinf(avg) ? std::string("+Inf") : fmt::format("{:.2f}", avg);
}

std::string joinWithPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) {
    return name;
  }
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path == "/" ? "/" + name : path + "/" + name;
}

}  // namespace

// ---- times ----

std::string BlockTime::String() const {
  auto local = time + seconds(offsetSec);
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(std::chrono::floor<seconds>(local - days));
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (offsetSec == 0) {
    return out + "Z";
  }
  int a = std::abs(offsetSec);
  return out + fmt::format("{}{:02d}:{:02d}", offsetSec < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::optional<BlockTime> parseRFC3339Offset(std::string_view text) {
  if (text.size() != 25 || text[10] != 'T') {
    return std::nullopt;
  }
  auto civil = parseDateAndClock(text.substr(0, 10), text.substr(11, 8));
  if (!civil) {
    return std::nullopt;
  }
  std::string_view zone = text.substr(19);
  if (zone[3] != ':') {
    return std::nullopt;
  }
  std::string compact = std::string(zone.substr(0, 3)) + std::string(zone.substr(4, 2));
  auto off = parseNumericZone(compact);
  auto utc = civilAsUTC(*civil);
  if (!off || !utc) {
    return std::nullopt;
  }
  return BlockTime{*utc - seconds(*off), *off};
}

std::optional<SysTime> parseActiveEnterTimestamp(std::string_view output) {
  std::string_view out = TrimSpace(output);
  size_t eq = out.find('=');
  if (eq == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view value = TrimSpace(out.substr(eq + 1));
  if (value.empty() || value == "n/a") {
    return std::nullopt;
  }
  // "Mon 2006-01-02 15:04:05 MST", then the same with "-0700" for the zone.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t sp = value.find(' ', start);
    parts.push_back(value.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) {
      break;
    }
    start = sp + 1;
  }
  if (parts.size() != 4 || !isWeekdayAbbrev(parts[0])) {
    return std::nullopt;
  }
  auto civil = parseDateAndClock(parts[1], parts[2]);
  if (!civil) {
    return std::nullopt;
  }
  std::string_view zone = parts[3];
  if (isZoneAbbrev(zone)) {
    std::lock_guard lock(utils::LocalZoneMutex());
    tzset();
    // An abbreviation of the local zone means local time; any other one (UTC included)
    // carries no offset we know, so the clock reading counts as UTC.
    if (zone != "UTC" && (zone == tzname[0] || zone == tzname[1])) {
      return localCivil(*civil);
    }
    return civilAsUTC(*civil);
  }
  if (auto off = parseNumericZone(zone)) {
    auto utc = civilAsUTC(*civil);
    if (!utc) {
      return std::nullopt;
    }
    return *utc - seconds(*off);
  }
  return std::nullopt;
}

std::optional<SysTime> getAgentStartTime() {
  auto res = runOutput({"systemctl", "show", AgentServiceName, "--property=ActiveEnterTimestamp"});
  if (res.err) {
    return std::nullopt;
  }
  return parseActiveEnterTimestamp(res.out);
}

// ---- configuration ----

int64_t getIntervalMin(const std::string& confFile) {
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

std::string resultFilePath(const std::string& confFile, const Options& opts) {
  auto dir = getConfSectionValue(confFile, "parser", "output_dir");
  std::string outputDir = dir && !dir->empty() ? *dir : opts.defaultOutputDir;
  return joinWithPath(outputDir, "result");
}

// ---- result file ----

lastTwoBlocks parseLastTwoResultBlocks(std::string_view content) {
  lastTwoBlocks out;
  auto lines = Split(content, '\n');
  for (size_t i = lines.size(); i-- > 0;) {
    std::string sourceIP;
    if (!RE2::FullMatch(TrimSpace(lines[i]), blockHeaderRegexp(), &sourceIP)) {
      continue;
    }
    std::optional<BlockTime> ts;
    if (i + 1 < lines.size()) {
      std::string stamp;
      if (RE2::PartialMatch(TrimSpace(lines[i + 1]), blockTimestampRegexp(), &stamp)) {
        ts = parseRFC3339Offset(stamp);
      }
    }
    if (out.latest && out.latest->timestamp && ts && out.latest->timestamp->time == ts->time) {
      continue;  // another block of the latest round
    }
    resultBlock block{
        "STATS", std::move(sourceIP), ts, {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()}};
    if (!out.latest) {
      out.latest = std::move(block);
      continue;
    }
    out.previous = std::move(block);
    break;
  }
  return out;
}

std::vector<metricsEntry> parseMetricsEntries(const resultBlock& block) {
  std::vector<metricsEntry> entries;
  for (const auto& line : block.lines) {
    std::string name, cnt, avg;
    if (!RE2::PartialMatch(TrimSpace(line), metricsLineRegexp(), &name, &cnt, &avg)) {
      continue;
    }
    metricsEntry e;
    e.name = block.sourceIP.empty() ? name : fmt::format("{}[source_ip={}]", name, block.sourceIP);
    auto n = ParseInt(cnt);
    e.cnt = n ? *n : INT64_MAX;  // only digits match, so a failure is an overflow
    e.avg = std::strtod(avg.c_str(), nullptr);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<CheckItem> checkResultFile(bool agentJustStarted, int64_t intervalSec,
                                       const std::string& resultPath, const Options& opts) {
  std::vector<CheckItem> items;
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
  auto content = utils::ReadWholeFile(resultPath);
  if (!content) {
    data.ErrCode = models::ErrCodeResultInvalid;
    data.Message = fmt::format("读取 result 文件失败: {}", content.error());
    items.push_back(std::move(data));
    return items;
  }
  auto blocks = parseLastTwoResultBlocks(*content);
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
  if (latest.timestamp) {
    double age = secondsBetween(clockOf(opts).Now(), latest.timestamp->time);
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
    anyDelay = anyDelay || (e.cnt >= 1 && e.avg > 0);
  }
  std::string joined = joinStrings(rendered, ", ");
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
  if (res.out.find("active (running)") != std::string::npos) {
    return {"agent.service", models::ErrCodeOK, "lumo_agent service 正在运行", {}};
  }
  if (res.err) {
    return {"agent.service",
            models::ErrCodeAgentNotRunning,
            fmt::format("lumo_agent service 未运行: {}", *res.err),
            {}};
  }
  return {
      "agent.service", models::ErrCodeAgentNotRunning, "lumo_agent service 未处于 active (running) 状态", {}};
}

CheckItem checkKelpExist(const Options& opts) {
  auto fail = [](std::string message) {
    return CheckItem{"agent.kelp", models::ErrCodeKelpNotRunning, std::move(message), {}};
  };
  auto lock = utils::ReadWholeFile(opts.kelpLockFile);
  if (!lock) {
    return fail(fmt::format("kelp 未安装或未运行（{} 不存在）", opts.kelpLockFile));
  }
  std::string kelpPid(TrimSpace(*lock));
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
    size_t e = std::min(text.find_first_of(" \t\n\r\v\f", b), text.size());
    fields.push_back(text.substr(b, e - b));
    i = e;
  }
  if (fields.size() != 2) {
    return std::unexpected(Errorf("cpu.max 格式异常: {}", Quote(text)));
  }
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
  if (__builtin_mul_overflow(*n, int64_t{1} << shift, &bytes)) {
    return std::unexpected(Errorf("解析 {} 失败: value out of range", Quote(t)));
  }
  return bytes;
}

std::string cpuAffinityMismatch(const std::string& cpuCores, const std::string& affinity) {
  if (!cpuCores.empty() && affinity.empty()) {
    return fmt::format("CPUAffinity 未设置（期望 cpu_cores={}）", cpuCores);
  }
  if (cpuCores.empty() && !affinity.empty()) {
    return fmt::format("cpu_cores 为空（不绑核）但 service 中仍设置了 CPUAffinity={}", affinity);
  }
  return "";
}

CheckItem checkServiceResourceLimit(const std::string& confFile, const Options& opts) {
  CheckItem item{"agent.resource_limit", models::ErrCodeOK, "", {}};
  if (!statPath(confFile)) {
    item.Message = fmt::format("配置文件不存在，跳过资源限制检查: {}", confFile);
    return item;
  }
  auto unit = utils::ReadWholeFile(opts.unitFile);
  if (!unit) {
    item.ErrCode = models::ErrCodeResourceLimitNotSet;
    item.Message = fmt::format("读取 service 文件失败: {}", unit.error());
    return item;
  }
  auto props = parseKeyValueLines(*unit);
  auto prop = [&](const char* key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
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

  if (!mismatches.empty()) {
    item.ErrCode = models::ErrCodeResourceLimitNotSet;
    item.Message = "资源限制配置不一致:\n  " + joinStrings(mismatches, "\n  ");
    if (!notes.empty()) {
      item.Message += "\n  " + joinStrings(notes, "\n  ");
    }
    return item;
  }
  std::vector<std::string> parts{fmt::format("cpu_cores={}, cpu_usage={}%, memory={}",
                                             cpuCores.empty() ? "(未绑核)" : cpuCores, cpuUsage, memLimit)};
  parts.insert(parts.end(), notes.begin(), notes.end());
  item.Message = "资源限制配置一致（" + joinStrings(parts, "；") + "）";
  return item;
}

// ---- the group ----

std::vector<CheckItem> CheckAgent(const std::string& confFile, const Options& opts) {
  std::vector<CheckItem> items;
  items.push_back(checkAgentService());
  items.push_back(checkKelpExist(opts));

  // Bounded so that 3 intervals in seconds stay in range; no real interval comes near it.
  int64_t intervalMin = std::min<int64_t>(getIntervalMin(confFile), INT64_MAX / 180);
  bool justStarted = false;
  if (auto start = getAgentStartTime()) {
    justStarted = secondsBetween(clockOf(opts).Now(), *start) < 3.0 * 60.0 * static_cast<double>(intervalMin);
  }
  for (auto& item : checkResultFile(justStarted, intervalMin * 60, resultFilePath(confFile, opts), opts)) {
    items.push_back(std::move(item));
  }
  items.push_back(checkServiceResourceLimit(confFile, opts));
  return items;
}

}  // namespace lumo::checker
