#include "internal/utils/log/line_ring.h"

#include <new>
#include <thread>

namespace lumo::log {

namespace {

// A slot keeps the capacity of its last line so that filling it again does not allocate; a
// slot that once held a line longer than this gives the memory back after it was written.
constexpr size_t kMaxKeptSlotCapacity = 4096;

std::atomic<uint64_t> droppedInProcess{0};

}  // namespace

// One ring entry.
//
// Guarding: `busy` is a try-lock held only while a caller copies a line in or the writer copies
// it out (never during output). A caller that finds it taken gives its line up as dropped
// rather than wait. That happens only when the ring has overflowed: the writer locks a slot
// only after its line has finished, so the caller it can meet there is a whole ring newer, and
// so is a second caller.
//
// `finished` is one more than the highest line number whose caller is done with this slot,
// having stored its line or given it up. The writer treats line r as still being filled while
// finished <= r. A caller stores its line only when no newer line has finished with the slot,
// so a line is never stored behind the writer's back once it has passed that line's number.
struct alignas(64) LineRing::Slot {
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> finished{0};
  bool pending = false;  // message holds a line not yet written
  std::string message;

  bool tryLock() { return !busy.exchange(true, std::memory_order_acquire); }
  void unlock() { busy.store(false, std::memory_order_release); }
  void finish(uint64_t line) {
    uint64_t want = line + 1;
    uint64_t cur = finished.load(std::memory_order_relaxed);
    while (cur < want && !finished.compare_exchange_weak(cur, want, std::memory_order_release)) {
    }
  }
};

Result<std::unique_ptr<LineRing>> LineRing::New(uint64_t size) {
  try {
    auto slots = std::make_unique<Slot[]>(static_cast<size_t>(size));
    return std::unique_ptr<LineRing>(new LineRing(size, std::move(slots)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Errorf("allocate log ring of {} entries failed", size));
  }
}

LineRing::LineRing(uint64_t size, std::unique_ptr<Slot[]> slots) : size_(size), slots_(std::move(slots)) {}

LineRing::~LineRing() = default;

uint64_t LineRing::DroppedInProcess() {
  return droppedInProcess.load(std::memory_order_relaxed);
}

void LineRing::countDrop() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  droppedInProcess.fetch_add(1, std::memory_order_relaxed);
}

void LineRing::PlaceError(std::string_view body) {
  uint64_t line = 0;
  {
    std::lock_guard lock(errorsMu_);
    line = writeIndex_.fetch_add(1, std::memory_order_relaxed);
    try {
      errors_.emplace_back(line, std::string(body));
      queuedErrors_.fetch_add(1, std::memory_order_release);
    } catch (const std::bad_alloc&) {
      countDrop();
    }
  }
  // The slot holds nothing of this line; the drain finds the line in the queue once the slot
  // says the line is done.
  slots_[line % size_].finish(line);
}

void LineRing::yield() {
  std::this_thread::yield();
}

void LineRing::Place(std::string_view body) {
  uint64_t line = writeIndex_.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = slots_[line % size_];
  if (!slot.tryLock()) {
    countDrop();
    slot.finish(line);
    return;
  }
  if (slot.finished.load(std::memory_order_relaxed) > line) {
    // A line a whole ring newer is already done with this slot: ours is the oldest, give it up.
    countDrop();
  } else {
    if (slot.pending) {
      countDrop();  // an unwritten line is overwritten
    }
    try {
      slot.message.assign(body);
      slot.pending = true;
    } catch (const std::bad_alloc&) {
      slot.pending = false;
      countDrop();
    }
  }
  slot.finish(line);
  slot.unlock();
}

LineRing::Take LineRing::take(uint64_t line) {
  Slot& slot = slots_[line % size_];
  // Look before locking: a writer holding the lock of a slot whose caller has not reached it
  // yet would make that caller give up its line.
  if (slot.finished.load(std::memory_order_acquire) <= line) {
    return Take::Busy;
  }
  if (!slot.tryLock()) {
    return Take::Busy;
  }
  if (!slot.pending) {
    slot.unlock();
    return Take::Empty;
  }
  // After an overflow the slot may hold a newer line than `line`; it is written now and
  // skipped when the writer reaches its own number, so no line is written twice.
  taken_.assign(slot.message);
  slot.pending = false;
  if (slot.message.capacity() > kMaxKeptSlotCapacity) {
    std::string().swap(slot.message);
  }
  slot.unlock();
  return Take::Line;
}

}  // namespace lumo::log
