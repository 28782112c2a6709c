// A value one task publishes and other tasks read: readers get a shared pointer to an
// immutable snapshot that stays valid for as long as they hold it.
//
// The lock is held only to copy or swap the pointer, never while a value is built or read, and
// a replaced value is released outside it. std::atomic<std::shared_ptr> would do the same, but
// libstdc++ 12 ends its loads with a relaxed unlock, which gives no happens-before to the next
// store and is reported by ThreadSanitizer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace lumo {

template <class T>
class Published {
 public:
  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace lumo
