// The call stack at the most recent throw on the calling thread.
//
// Every throw in the process (ours and the libraries') passes through __cxa_throw; this unit
// places itself in front of it and records the thrower's frames in thread-local storage before
// the stack unwinds. Lets a failure guard report where a fault happened, not where it was
// caught. A rethrow (`throw;`) keeps the frames of the original throw.
#pragma once

#include <cstdint>

namespace lumo {

struct ThrowFrames {
  static constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int count = 0;
  // Increases with every throw on the thread; 0 before the first one.
  uint64_t sequence = 0;
};

// The frames of the calling thread's latest throw.
const ThrowFrames& LastThrowFrames();

}  // namespace lumo
