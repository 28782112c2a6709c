// The one source of time and waiting. Production code takes a Clock& (defaulting to
// SystemClock()) so schedule tests can run on a fake clock (internal/testing/fake_clock.h) in
// milliseconds.
#pragma once

#include <chrono>
#include <stop_token>

namespace lumo {

using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual SysTime Now() = 0;
  // Monotonic time for measuring elapsed time.
  virtual MonoTime Monotonic() = 0;
  // Waits for d. Returns false when stop was requested before d passed.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
  // Waits until the wall-clock time t. Returns false when stop was requested first.
  bool SleepUntil(SysTime t, std::stop_token stop = {}) {
    auto now = Now();
    return t <= now ? !stop.stop_requested() : SleepFor(t - now, stop);
  }
};

// The real clock; SleepFor wakes early when stop is requested.
Clock& SystemClock();

}  // namespace lumo
