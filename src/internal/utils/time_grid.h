// The grid of collection rounds: boundaries every interval, counted from local midnight.
#pragma once

#include <chrono>
#include <mutex>

#include "internal/utils/clock.h"

namespace lumo::utils {

// The first grid point strictly after now, on the grid that starts at midnight (00:00:00) of
// now's calendar day in the local time zone (the TZ environment variable, else the system's
// zone) and steps by interval in elapsed time. An interval of zero or less counts as one
// minute. Midnight is taken from the zone's rules for that day, so days of 23 or 25 hours
// keep their grid: on such a day boundaries still fall on whole minutes of local time for
// every interval that divides the size of the shift.
SysTime NextAlignedBoundary(SysTime now, std::chrono::nanoseconds interval);

// libc keeps the local zone in process-wide state that tzset() and mktime() rebuild and that
// tzname points into. Code that rebuilds or reads it holds this lock, so two of our threads
// never do so at once.
std::mutex& LocalZoneMutex();

}  // namespace lumo::utils
