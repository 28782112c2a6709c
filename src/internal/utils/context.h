// Deadline and cancellation for one operation (a collection round, a push, a monitor).
// Contexts are shared: WithCancel / WithDeadline make a child that ends when its parent ends.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo {

class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> Background(Clock& clock = SystemClock());
  // A child that ends when Cancel() is called on it or when the parent ends.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // A child that also ends at the wall-clock time deadline.
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent, SysTime deadline);

  ~Context();

  void Cancel();
  // True once cancelled or past the deadline.
  bool Done();
  // None while running; once done "context canceled" (code kCanceled) or "context deadline
  // exceeded" (code kDeadlineExceeded).
  std::optional<Error> Err();
  std::optional<SysTime> Deadline() const { return deadline_; }
  Clock& clock() const { return clock_; }
  // Waits up to d for the context to end. Returns true when it ended.
  bool WaitFor(std::chrono::nanoseconds d);

  explicit Context(Clock& clock) : clock_(clock) {}

 private:
  void finish(const char* reason);
  void addChild(const std::shared_ptr<Context>& child);

  Clock& clock_;
  std::shared_ptr<Context> parent_;
  std::optional<SysTime> deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  const char* reason_ = nullptr;
  std::vector<std::weak_ptr<Context>> children_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace lumo
