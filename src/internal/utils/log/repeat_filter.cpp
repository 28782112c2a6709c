/*
 * Both entry points take mu_ and let expireLocked end the due runs, then leave the number of
 * followed texts in tracked_, which Idle reads without the lock.
 */
#include "internal/utils/log/repeat_filter.h"

#include <fmt/format.h>

#include "internal/utils/format.h"

namespace lumo::log {

bool RepeatFilter::Admit(std::string_view body, MonoTime now, std::vector<std::string>& due) {
  std::lock_guard lock(mu_);
  // Expiring before the lookup lets a line at 12 s, for a text seen at 0 s and 2 s, bring out "1
  // times" and count in the new run.
  expireLocked(now, false, due);
  if (auto it = entries_.find(body); it != entries_.end()) {
    it->second.repeats++;
    return false;
  }
  if (entries_.size() < maxTracked_) {
    entries_.emplace(std::string(body), Entry{now, 0});
    tracked_.store(entries_.size(), std::memory_order_relaxed);
  }
  return true;
}

void RepeatFilter::Expire(MonoTime now, bool all, std::vector<std::string>& due) {
  std::lock_guard lock(mu_);
  expireLocked(now, all, due);
}

void RepeatFilter::expireLocked(MonoTime now, bool all, std::vector<std::string>& due) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!all && now - e.since < interval_) {
      ++it;
      continue;
    }
    if (e.repeats == 0) {
      it = entries_.erase(it);
      continue;
    }
    // Views the map's key, so the summary must be formatted before the entry is erased.
    std::string_view text = it->first;
    if (text.ends_with('\n')) {
      text.remove_suffix(1);
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - e.since);
    due.push_back(
        fmt::format("{} (repeated {} times in the last {})\n", text, e.repeats, FormatDuration(elapsed)));
    if (all) {
      it = entries_.erase(it);
      continue;
    }
    // Restarts at now, not at since + interval_, so a late expiry doesn't shorten the next run.
    e = Entry{now, 0};
    ++it;
  }
  tracked_.store(entries_.size(), std::memory_order_relaxed);
}

}  // namespace lumo::log
