// A clock for tests of schedules: time moves only when the test (or a sleep) moves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "internal/utils/clock.h"

namespace lumo {

// Time moves only through Advance() and, in auto-advance mode (the default), through SleepFor,
// which moves time forward by the requested amount and returns at once. In manual mode SleepFor
// blocks until Advance() has moved time past its end. Every sleep is recorded in Sleeps().
// Thread-safe.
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
