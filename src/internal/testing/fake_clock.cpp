/*
 * Keeps a wall clock and a monotonic offset under one mutex. Sleeps in auto-advance mode move both
 * themselves, while manual sleeps wait on the condition variable until Advance notifies them.
 */
#include "internal/testing/fake_clock.h"

namespace lumo {

FakeClock::FakeClock(SysTime start, bool autoAdvance) : now_(start), auto_(autoAdvance) {}

SysTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard lock(mu_);
  return MonoTime(mono_);
}

bool FakeClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  // Checked after recording but before moving time, so a sleep that is already stopped still shows
  // in Sleeps() and leaves both clocks alone.
  if (stop.stop_requested()) {
    return false;
  }
  if (auto_) {
    if (d > std::chrono::nanoseconds::zero()) {
      now_ += std::chrono::duration_cast<SysTime::duration>(d);
      mono_ += d;
    }
    return true;
  }
  // The end is on the monotonic offset, so Set() neither wakes nor delays a sleeper.
  auto end = mono_ + d;
  waiters_++;
  bool done = cv_.wait(lock, stop, [&] { return mono_ >= end; });
  waiters_--;
  return done;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SysTime::duration>(d);
    mono_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(SysTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

int FakeClock::Waiters() {
  std::lock_guard lock(mu_);
  return waiters_;
}

}  // namespace lumo
