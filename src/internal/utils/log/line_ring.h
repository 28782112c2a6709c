// The logger's ring of pending lines (asynchronous mode).
//
// Overflow policy: a caller never waits. When callers outrun the writer, a new line takes the
// slot of the line a whole ring older; if that line was not written yet it is lost and counted
// in Dropped(). A caller that meets its slot locked by the writer (possible only after such an
// overflow) gives its own line up, also counted. No line is ever written twice.
//
// Threading: Place may run on any number of threads at once. Drain runs on one thread at a
// time (the caller serialises drains).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/utils/error.h"

namespace lumo::log {

class LineRing {
 public:
  // Error: "allocate log ring of <n> entries failed".
  [[nodiscard]] static Result<std::unique_ptr<LineRing>> New(uint64_t size);
  ~LineRing();
  LineRing(const LineRing&) = delete;
  LineRing& operator=(const LineRing&) = delete;

  uint64_t size() const { return size_; }

  // Copies body into the ring. One atomic increment and one try-lock; never waits.
  void Place(std::string_view body);

  // Count of lines ever placed; lines below it have been placed (or are being placed).
  uint64_t Placed() const { return writeIndex_.load(std::memory_order_acquire); }
  // Count of slots the drains have passed.
  uint64_t Passed() const { return readIndex_.load(std::memory_order_relaxed); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Passes at most n slots, up to line number `until`, handing each line to write. With wait,
  // a line still being filled is waited for (its caller finishes within a few instructions);
  // without, the drain ends there. Returns the number of lines written.
  template <class Write>
  uint64_t Drain(uint64_t n, uint64_t until, bool wait, Write&& write);

 private:
  enum class Take { Line, Empty, Busy };
  struct Slot;

  explicit LineRing(uint64_t size, std::unique_ptr<Slot[]> slots);
  // Copies the line of slot number `line` into taken_.
  Take take(uint64_t line);
  static void yield();

  uint64_t size_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> writeIndex_{0};  // lines ever placed
  alignas(64) std::atomic<uint64_t> readIndex_{0};   // slots the drains have passed
  alignas(64) std::atomic<uint64_t> dropped_{0};
  std::string taken_;  // the line copied out of its slot, by the draining thread
};

template <class Write>
uint64_t LineRing::Drain(uint64_t n, uint64_t until, bool wait, Write&& write) {
  uint64_t done = 0;
  uint64_t written = 0;
  while (done < n) {
    uint64_t r = readIndex_.load(std::memory_order_relaxed);
    if (r >= until) {
      break;
    }
    Take t = take(r);
    if (t == Take::Busy) {
      if (!wait) {
        break;
      }
      yield();
      continue;
    }
    if (t == Take::Line) {
      write(std::string_view(taken_));
      written++;
    }
    readIndex_.store(r + 1, std::memory_order_relaxed);
    ++done;
  }
  return written;
}

}  // namespace lumo::log
