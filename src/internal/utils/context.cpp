/*
 * Builds a tree of contexts in which the end of one spreads downwards. A child holds its parent
 * strongly and a parent holds its children weakly. Cancel, or a deadline noticed in Err or
 * WaitFor, goes through finish, which sets reason_ once. No timer runs, so a passed deadline takes
 * effect only when one of those calls looks at the clock.
 */
#include "internal/utils/context.h"

namespace lumo {
namespace {
constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadline = "context deadline exceeded";

// reason is kCanceled or kDeadline.
Error endError(const char* reason) {
  // Compares pointers, not text, so callers must pass one of the two constants themselves.
  return Error(reason, reason == kCanceled ? ErrorCode::kCanceled : ErrorCode::kDeadlineExceeded);
}
}  // namespace

std::shared_ptr<Context> Context::Background(Clock& clock) { return std::make_shared<Context>(clock); }

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = std::make_shared<Context>(parent->clock_);
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  parent->addChild(child);
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent, SysTime deadline) {
  auto child = WithCancel(parent);
  // A child can only shorten the inherited deadline: with a parent ending at 5 s, asking for 10 s
  // keeps 5 s.
  if (!child->deadline_ || deadline < *child->deadline_) {
    child->deadline_ = deadline;
  }
  return child;
}

Context::~Context() = default;

void Context::addChild(const std::shared_ptr<Context>& child) {
  const char* reason = nullptr;
  {
    std::lock_guard lock(mu_);
    // Reading the reason and registering under one lock leaves no gap: the child is either in the
    // list finish takes, or ended below.
    reason = reason_;
    if (reason == nullptr) {
      children_.push_back(child);
    }
  }
  if (reason != nullptr) {
    child->finish(reason);
  }
}

void Context::finish(const char* reason) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    // The first reason stays; later calls change nothing.
    if (reason_ != nullptr) {
      return;
    }
    reason_ = reason;
    children.swap(children_);
  }
  cv_.notify_all();
  // Children are finished after the lock is released, so no parent's mutex is held while a child's
  // is taken.
  for (auto& w : children) {
    if (auto c = w.lock()) {
      c->finish(reason);
    }
  }
}

void Context::Cancel() { finish(kCanceled); }

bool Context::Done() { return Err().has_value(); }

std::optional<Error> Context::Err() {
  {
    std::lock_guard lock(mu_);
    if (reason_ != nullptr) {
      return endError(reason_);
    }
  }
  if (deadline_ && clock_.Now() >= *deadline_) {
    finish(kDeadline);
    std::lock_guard lock(mu_);
    // Reads reason_ again because a concurrent Cancel may have got in before finish.
    return endError(reason_);
  }
  return std::nullopt;
}

bool Context::WaitFor(std::chrono::nanoseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  while (reason_ == nullptr) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      break;
    }
    auto step = end - now;
    if (deadline_) {
      auto left = *deadline_ - clock_.Now();
      if (left <= std::chrono::nanoseconds::zero()) {
        // finish locks mu_ itself, so holding it here would deadlock.
        lock.unlock();
        finish(kDeadline);
        return true;
      }
      // The wait is cut to the time left before the deadline, and the loop then checks both limits
      // again, which also covers spurious wakeups.
      step = std::min<std::chrono::steady_clock::duration>(step, left);
    }
    cv_.wait_for(lock, step);
  }
  return reason_ != nullptr;
}

}  // namespace lumo
