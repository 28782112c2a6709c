/*
 * Implements the real clock on the system and steady clocks, with sleeps that a stop token can cut
 * short.
 */
#include "internal/utils/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumo {
namespace {

class RealClock : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so only the timeout or a stop ends the wait; a stop seen just
    // after the timeout also returns false.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace lumo
