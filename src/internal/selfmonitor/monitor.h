// The resource monitor: watches the agent's own memory and CPU use against the limits of its
// cgroup. On one timer it samples usage; on a second, equal to the collection interval, it
// condenses the period into averages, maxima, ratios and levels and pushes a small health group
// "lumo_self_monitor". A sample at the critical memory ratio triggers an extra report at once,
// at most one per 10 s. Shutdown makes a final report within 2 s.
//
// Threading: the monitor's own task samples and reports (urgent reports included); the reload
// task calls UpdateConfig; the main thread calls Shutdown, Stop and PrintSummary, in that order.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/api/push.h"
#include "internal/selfmonitor/cgroup.h"
#include "internal/selfmonitor/report.h"
#include "internal/utils/clock.h"
#include "internal/utils/context.h"

namespace lumo::selfmonitor {

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Logs the largest memory and CPU use seen and the read error counts.
  virtual void PrintSummary() = 0;
  // Stop, then a final report tagged {"shutdown": "true"}, waited for at most 2 s.
  virtual void Shutdown() = 0;
  // Ends the monitor's task and waits for it, at most 1 s: a push in progress (seconds when
  // the host agent does not answer) is not waited for and ends on its own. Later calls
  // return at once.
  virtual void Stop() = 0;
  // The new settings take effect at the monitor's next tick. Turning monitoring on or off
  // changes nothing after start.
  virtual void UpdateConfig(const config::Config& conf) = 0;
  // The last report's figures and health, or null before the first report (and always for a
  // monitor that does nothing). Any thread; never blocks on the monitor's task.
  virtual std::shared_ptr<const Report> LastReport() const { return nullptr; }
};

using MonitorPtr = std::shared_ptr<Monitor>;

using CgroupReaderFactory = std::function<Result<std::unique_ptr<CgroupReader>>()>;

// What Start takes from its environment; tests replace both.
struct StartOptions {
  Clock* clock = &SystemClock();
  CgroupReaderFactory newReader = NewCgroupReader;
};

// Starts monitoring with the entity's current logger, which the monitor keeps for its life.
// pusher may be null: the monitor then samples and logs but pushes nothing. Returns a monitor
// that does nothing when self_monitor.enable is false or the cgroup cannot be read; never null.
// The task ends when Stop is called; when ctx ends first, the task notices at its next tick.
MonitorPtr Start(const ContextPtr& ctx, const config::Config& conf, const config::GlobalEntityPtr& entity,
                 std::shared_ptr<api::Push> pusher, const StartOptions& options = {});

}  // namespace lumo::selfmonitor
