// Rate limit for repeated error lines (a ring file on a full disk fails once per exported
// record and would log an ERROR for each).
//
// The first line of a text is written. Identical lines during the interval after it are only
// counted; when the interval has passed, one line with the count stands for them:
// "<text> (repeated <n> times in the last <elapsed>)", and a new interval begins. So a text
// that keeps repeating costs one line per interval; a text not seen for a whole interval is
// forgotten and its next line is written as it is. At most maxTracked texts are followed at
// once; lines of further texts are written unfiltered.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/clock.h"

namespace lumo::log {

class RepeatFilter {
 public:
  explicit RepeatFilter(std::chrono::nanoseconds interval, size_t maxTracked = 256)
      : interval_(interval), maxTracked_(maxTracked) {}

  // True when body (a line body ending in a line break) is to be written now. Lines due for
  // texts whose interval has passed are appended to due first.
  bool Admit(std::string_view body, MonoTime now, std::vector<std::string>& due);
  // Appends the lines due at now; with all, also those of intervals still running.
  void Expire(MonoTime now, bool all, std::vector<std::string>& due);
  // Cheap test before Expire: no text is followed.
  bool Idle() const { return tracked_.load(std::memory_order_relaxed) == 0; }

 private:
  struct Entry {
    MonoTime since;
    uint64_t repeats = 0;
  };
  void expireLocked(MonoTime now, bool all, std::vector<std::string>& due);

  const std::chrono::nanoseconds interval_;
  const size_t maxTracked_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::atomic<size_t> tracked_{0};
};

}  // namespace lumo::log
