/*
 * Works out when the agent's unit last became active and which settings it has. getAgentStartTime
 * asks systemctl and hands the text to parseActiveEnterTimestamp, which makes a time point from a
 * numeric offset, UTC or GMT, or else the process's local zone. readUnitSettings takes another
 * route and merges the unit and drop-in files from disk, and agentWorkingDirectory picks one key
 * from that merge. Failures on the time path become nullopt, while readUnitSettings returns the
 * error.
 */
#include "internal/checker/systemd.h"

#include <cctype>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/checker/conf_text.h"
#include "internal/checker/sys.h"
#include "internal/checker/time_text.h"
#include "internal/utils/time_grid.h"

namespace lumo::checker {
namespace {

using std::chrono::seconds;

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

// A numeric zone as systemd prints it through %Z ("+08", "-03", "+0530") or as an offset
// ("+0800", "+08:00"): seconds east of UTC.
std::optional<int> parseZoneOffset(std::string_view s) {
  // Zeros are added for the minutes, so "+08" becomes "+0800" and gives 28800. A name such as
  // "CST" also passes through here, and parseNumericZone refuses it for lack of a sign.
  if (s.size() == 3) {
    return parseNumericZone(std::string(s) + "00");
  }
  if (s.size() == 6 && s[3] == ':') {
    return parseNumericZone(std::string(s.substr(0, 3)) + std::string(s.substr(4)));
  }
  return parseNumericZone(s);
}

// A zone token: letters, digits, '+', '-' and ':' ("CST", "WITA", "+08", "-0330").
bool isZoneToken(std::string_view s) {
  return !s.empty() && s.size() <= 8 &&
         s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-:") ==
             std::string_view::npos;
}

}  // namespace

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
  // "Mon 2006-01-02 15:04:05 <zone>".
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t sp = value.find(' ', start);
    // Empty pieces are kept, so a doubled space makes a fifth part and the size check below
    // rejects the value.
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
  if (!isZoneToken(zone)) {
    return std::nullopt;
  }
  if (auto off = parseZoneOffset(zone)) {
    auto utc = civilAsUTC(*civil);
    if (!utc) {
      return std::nullopt;
    }
    return *utc - seconds(*off);
  }
  if (zone == "UTC" || zone == "GMT") {
    return civilAsUTC(*civil);
  }
  // systemctl prints the time in the host's local zone (ours: it runs with our environment),
  // naming the zone however the zone data does ("CST", "WITA", "+08"); read it as local time.
  std::lock_guard lock(utils::LocalZoneMutex());
  // tzset loads tzname from the environment's zone. Both tzname and the mktime call in localCivil
  // use process-wide state, so the lock is held until the return.
  tzset();
  int isDST = -1;
  // When clocks go back, an hour occurs twice and the zone name tells which one was meant: with
  // names CET and CEST, CEST gives 1 and CET gives 0. Equal names or an unknown one leave -1, and
  // mktime decides.
  if (std::string_view(tzname[0]) != tzname[1]) {
    isDST = zone == tzname[1] ? 1 : zone == tzname[0] ? 0 : -1;
  }
  return localCivil(*civil, isDST);
}

std::optional<SysTime> getAgentStartTime() {
  auto res = runOutput({"systemctl", "show", AgentServiceName, "--property=ActiveEnterTimestamp"});
  if (res.err) {
    return std::nullopt;
  }
  return parseActiveEnterTimestamp(res.out);
}

Result<std::map<std::string, std::string>> readUnitSettings(const Options& opts) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The override replaces the unit file and is not merged with it. With ec, exists does not throw,
  // and a failed lookup counts as absent.
  const std::string& unitPath = fs::exists(opts.unitOverrideFile, ec) ? opts.unitOverrideFile : opts.unitFile;
  auto unit = utils::ReadWholeFile(unitPath);
  if (!unit) {
    return std::unexpected(unit.error());
  }
  auto settings = parseKeyValueLines(*unit);

  // File name -> path; later directories replace earlier entries of the same name.
  std::map<std::string, std::string> dropIns;
  for (const auto& dir : opts.unitDropInDirs) {
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        continue;
      }
      return std::unexpected(SysError("open", dir, ec.value()));
    }
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".conf")) {
        dropIns[name] = entry.path().string();
      }
    }
  }
  // The map is sorted by file name, so 20-b.conf is applied after 10-a.conf whichever directories
  // they came from, and keys a file does not mention keep their earlier value.
  for (const auto& [name, path] : dropIns) {
    auto text = utils::ReadWholeFile(path);
    if (!text) {
      return std::unexpected(text.error());
    }
    for (auto& [key, value] : parseKeyValueLines(*text)) {
      settings[key] = std::move(value);
    }
  }
  return settings;
}

std::string agentWorkingDirectory(const Options& opts) {
  auto settings = readUnitSettings(opts);
  if (!settings) {
    return "/";
  }
  auto it = settings->find("WorkingDirectory");
  // dir views the string inside settings, so it is copied on return, before settings is destroyed.
  std::string_view dir = it == settings->end() ? std::string_view() : std::string_view(it->second);
  if (dir.starts_with('-')) {
    dir.remove_prefix(1);  // "do not fail when missing"
  }
  return dir.starts_with('/') ? std::string(dir) : "/";
}

}  // namespace lumo::checker
