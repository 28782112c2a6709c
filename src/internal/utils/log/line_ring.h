// The logger's ring of pending lines (asynchronous mode).
//
// Overflow policy: a caller never waits. When callers outrun the writer, a new line takes the
// slot of the line a whole ring older; if that line was not written yet it is lost and counted
// in Dropped(). A caller that meets its slot locked by the writer (possible only after such an
// overflow) gives its own line up, also counted. No line is ever written twice.
//
// ERROR lines are never dropped: PlaceError numbers them like any line but keeps them in a
// queue of their own, which nothing overwrites, and Drain writes each where its number falls.
// That queue has no bound: error lines are few, and identical ones are already counted rather
// than logged by the logger's repeat filter.
//
// Threading: Place and PlaceError may run on any number of threads at once. Drain runs on one
// thread at a time (the caller serialises drains).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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
  // Copies an ERROR line into the error queue, in line order with the ring. Holds a mutex only
  // while appending to the queue.
  void PlaceError(std::string_view body);

  // Count of lines ever placed; lines below it have been placed (or are being placed).
  uint64_t Placed() const { return writeIndex_.load(std::memory_order_acquire); }
  // Count of slots the drains have passed.
  uint64_t Passed() const { return readIndex_.load(std::memory_order_relaxed); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Lines dropped by every ring of the process, old loggers' included.
  static uint64_t DroppedInProcess();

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
  // Writes the queued ERROR lines numbered up to line.
  template <class Write>
  uint64_t writeErrors(uint64_t line, Write& write);
  void countDrop();
  static void yield();

  uint64_t size_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> writeIndex_{0};  // lines ever placed
  alignas(64) std::atomic<uint64_t> readIndex_{0};   // slots the drains have passed
  alignas(64) std::atomic<uint64_t> dropped_{0};
  std::string taken_;  // the line copied out of its slot, by the draining thread

  std::mutex errorsMu_;
  std::deque<std::pair<uint64_t, std::string>> errors_;  // (line number, line), in line order
  std::atomic<uint64_t> queuedErrors_{0};                // errors_.size()
  std::string takenError_;                               // by the draining thread
};

template <class Write>
uint64_t LineRing::writeErrors(uint64_t line, Write& write) {
  uint64_t written = 0;
  // The common case, no ERROR line waiting, costs one load and no lock.
  while (queuedErrors_.load(std::memory_order_acquire) > 0) {
    {
      std::lock_guard lock(errorsMu_);
      if (errors_.empty() || errors_.front().first > line) {
        return written;
      }
      takenError_.swap(errors_.front().second);
      errors_.pop_front();
      queuedErrors_.fetch_sub(1, std::memory_order_relaxed);
    }
    write(std::string_view(takenError_));
    written++;
  }
  return written;
}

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
    written += writeErrors(r, write);
    readIndex_.store(r + 1, std::memory_order_relaxed);
    ++done;
  }
  return written;
}

}  // namespace lumo::log
