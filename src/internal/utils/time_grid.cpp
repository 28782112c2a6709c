#include "internal/utils/time_grid.h"

#include <ctime>

namespace lumo::utils {
namespace {

// The first instant of now's local calendar day.
SysTime localMidnight(SysTime now) {
  using namespace std::chrono;
  // The seconds of now, rounded toward the past so times before the epoch land on their day.
  auto secs = floor<seconds>(now.time_since_epoch()).count();
  time_t t = static_cast<time_t>(secs);
  tm local{};
  std::lock_guard zone(LocalZoneMutex());
  // tzset reads TZ again, so a changed zone applies to the next call.
  tzset();
  localtime_r(&t, &local);
  tm midnight{};
  midnight.tm_year = local.tm_year;
  midnight.tm_mon = local.tm_mon;
  midnight.tm_mday = local.tm_mday;
  midnight.tm_isdst = -1;
  time_t m = mktime(&midnight);
  // Where the zone skips midnight itself, mktime may land on the previous evening or after
  // the gap; either way the day starts at the earliest instant that is on now's date.
  if (midnight.tm_mday != local.tm_mday) {
    // Landed on the previous day (e.g. 23:00): step forward to the first second of today.
    time_t lo = m;
    time_t hi = t;
    while (hi - lo > 1) {
      time_t mid = lo + (hi - lo) / 2;
      tm probe{};
      localtime_r(&mid, &probe);
      if (probe.tm_mday == local.tm_mday && probe.tm_mon == local.tm_mon && probe.tm_year == local.tm_year) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    m = hi;
  }
  return SysTime(duration_cast<SysTime::duration>(seconds(m)));
}

}  // namespace

std::mutex& LocalZoneMutex() {
  static std::mutex mu;
  return mu;
}

SysTime NextAlignedBoundary(SysTime now, std::chrono::nanoseconds interval) {
  using namespace std::chrono;
  if (interval <= nanoseconds::zero()) {
    interval = minutes(1);
  }
  SysTime midnight = localMidnight(now);
  auto elapsed = duration_cast<nanoseconds>(now - midnight);
  auto steps = elapsed / interval;
  return midnight + duration_cast<SysTime::duration>(interval * (steps + 1));
}

}  // namespace lumo::utils
