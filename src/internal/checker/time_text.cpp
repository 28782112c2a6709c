/*
 * Turns date, clock and zone text into numbers and then into time points. parseDateAndClock checks
 * only the shape of the text, so its CivilTime can hold hour 25 or 31 February; civilAsUTC and
 * localCivil check the ranges and return nullopt for those. localCivil depends on the process's
 * time zone and takes no lock itself, while the other functions work from their arguments alone.
 */
#include "internal/checker/time_text.h"

#include <cctype>
#include <ctime>

namespace lumo::checker {
namespace {

using std::chrono::seconds;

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

}  // namespace

std::optional<SysTime> civilAsUTC(const CivilTime& c) {
  // The clock fields need their own check because ymd.ok() below covers only the date; second 60
  // is refused.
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
  // The colon's position is the hour's length: 9:05:00 gives 1 and 09:05:00 gives 2. Either way
  // rest starts at that colon, with minutes at index 1 and seconds at 4.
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
  // fixedDigits gives -1 for a field that is not all digits, so this one check covers the six
  // fields read above.
  if (c.year < 0 || c.month < 0 || c.day < 0 || c.hour < 0 || c.min < 0 || c.sec < 0) {
    return std::nullopt;
  }
  return c;
}

std::optional<int> parseNumericZone(std::string_view s) {
  if (s.size() != 5 || (s[0] != '+' && s[0] != '-')) {
    return std::nullopt;
  }
  int hh = fixedDigits(s, 1, 2);
  int mm = fixedDigits(s, 3, 2);
  if (hh < 0 || mm < 0 || hh > 23 || mm > 59) {
    return std::nullopt;
  }
  // The sign covers hours and minutes together: "-0330" is 3 * 3600 + 30 * 60 = 12600, returned as
  // -12600.
  int off = hh * 3600 + mm * 60;
  return s[0] == '-' ? -off : off;
}

std::optional<SysTime> localCivil(const CivilTime& c, int isDST) {
  if (!civilAsUTC(c)) {
    return std::nullopt;  // a field out of range; mktime would roll it over
  }
  struct tm tmv {};
  // tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
  tmv.tm_year = c.year - 1900;
  tmv.tm_mon = c.month - 1;
  tmv.tm_mday = c.day;
  tmv.tm_hour = c.hour;
  tmv.tm_min = c.min;
  tmv.tm_sec = c.sec;
  tmv.tm_isdst = isDST;
  return std::chrono::system_clock::from_time_t(mktime(&tmv));
}

}  // namespace lumo::checker
