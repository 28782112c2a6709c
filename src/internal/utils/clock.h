// The one source of time and waiting. Production code takes a Clock& (defaulting to
// SystemClock()) so schedule tests can run on a FakeClock in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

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

// A clock for tests. Time moves only through Advance() and, in auto-advance mode (the
// default), through SleepFor, which moves time forward by the requested amount and returns
// at once. In manual mode SleepFor blocks until Advance() has moved time past its end.
// Every sleep is recorded in Sleeps().
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1700000000)), bool autoAdvance = true);

  SysTime Now() override;
  MonoTime Monotonic() override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;

  void Advance(std::chrono::nanoseconds d);
  void Set(SysTime t);
  std::vector<std::chrono::nanoseconds> Sleeps();
  // Number of threads blocked in SleepFor (manual mode).
  int Waiters();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  SysTime now_;
  std::chrono::nanoseconds mono_{0};
  bool auto_;
  int waiters_ = 0;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace lumo
