// Civil dates and clock readings as the checks' sources print them (systemd's time stamps,
// the result file's block times): fixed-width fields, read without locale or strptime.
#pragma once

#include <optional>
#include <string_view>

#include "internal/utils/clock.h"

namespace lumo::checker {

struct CivilTime {
  int year, month, day, hour, min, sec;
};

// "2006-01-02" and "15:04:05" with an optional fraction of a second (ignored); the hour may
// have one digit.
std::optional<CivilTime> parseDateAndClock(std::string_view date, std::string_view clock);

// The instant of a civil time read as UTC; nullopt when a field is out of range.
std::optional<SysTime> civilAsUTC(const CivilTime& c);

// The instant of a civil time read in the process's local zone; nullopt when a field is out
// of range. isDST: 1 summer time, 0 standard time, -1 let the zone rules decide. The caller
// holds utils::LocalZoneMutex().
std::optional<SysTime> localCivil(const CivilTime& c, int isDST = -1);

// "+hhmm" / "-hhmm" as seconds east of UTC.
std::optional<int> parseNumericZone(std::string_view s);

}  // namespace lumo::checker
