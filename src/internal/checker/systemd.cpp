#include "internal/checker/systemd.h"

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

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

}  // namespace lumo::checker
