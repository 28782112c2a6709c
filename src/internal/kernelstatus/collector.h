// The kernel status collector: once per collection interval, on the same wall-clock grid as
// the collection rounds, it reads the kernel module's status file and pushes the counters it
// knows as one metric group "lumo_kernel_status".
//
// Threading: Run and its ticks execute on one task; UpdateConfig may be called from another
// (the reload task). The lock guards only the configuration and entity references; the
// read-failure state is touched by the Run task only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/api/push.h"
#include "internal/kernelstatus/snapshot.h"
#include "internal/kernelstatus/status_parser.h"
#include "internal/models/source_counters.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"
#include "internal/utils/log/logger.h"
#include "internal/utils/published.h"
#include "protocol/agent/agent.pb.h"

namespace lumo::kernelstatus {

inline constexpr int64_t DefaultIntervalMin = 1;
inline constexpr std::string_view MetricGroupName = "lumo_kernel_status";

// Makes a pusher from the configured method name (api::NewPusher by default).
using PusherFactory = std::function<Result<api::PushPtr>(const std::string& method)>;

using ConfigPtr = std::shared_ptr<const config::Config>;

class Collector {
 public:
  // statusPath: the module's status file; clock: time and waits of Run.
  Collector(ConfigPtr conf, config::GlobalEntityPtr entity,
            std::string statusPath = std::string(DefaultStatusPath), Clock& clock = SystemClock());

  // Ticks at every boundary of the collection interval until stop is requested. A change of
  // the interval by UpdateConfig takes effect for the wait after the next tick.
  void Run(std::stop_token stop);

  // Replaces the configuration and entity references (the reload task).
  void UpdateConfig(ConfigPtr conf, config::GlobalEntityPtr entity);

  // Reads the counters from read instead of the status file (the eBPF source's own counters)
  // and pushes every counter of a reading, in its order, whatever enable_all_metrics says; the
  // published snapshot is marked as the record source's. A failed read counts like a failed
  // open. Set it before Run starts.
  void UseStatusSource(models::SourceCounterReader read) { statusSource_ = std::move(read); }

  // Replaceable pusher constructor; set it before Run starts. A pusher is made per tick.
  PusherFactory pusherFactory = api::NewPusher;

  // Settings, each read under the lock.
  // collector.interval_min minutes; DefaultIntervalMin when absent or not positive.
  std::chrono::minutes getInterval() const;
  // (pusher.push, pusher.method); (false, "") without a pusher section.
  std::pair<bool, std::string> getPusherConf() const;
  // kernel.enable_all_metrics; false without a kernel section.
  bool getEnableAllMetrics() const;
  log::LoggerPtr getLogger() const;

  // One tick: read, parse and push. Run calls it at every boundary.
  void tickOnce();
  // Ends a run of failed reads, logging how long it was.
  void handleReadSuccess(log::Logger& logger);
  // Counts a failed open and logs it: the first failure of a run at INFO, later ones at DEBUG.
  void handleReadFailure(log::Logger& logger, const Error& err);
  // One metric per key of keys that metrics holds, in the order of keys.
  pb::MetricGroup buildMetricGroup(const StatusValues& metrics, std::span<const std::string_view> keys) const;

  const std::string& statusPath() const { return statusPath_; }

  // The last published counters, or null before the first successful read. Any thread.
  std::shared_ptr<const StatusSnapshot> LastStatus() const { return last_.Load(); }

 private:
  // Replaces the published counters; the Run task only.
  void publish(StatusValues values, bool fromRecordSource);
  // A tick over the record source's counters.
  void tickSource(log::Logger& logger);
  // Pushes group when pushing is configured; parsed and skipped are for the log.
  void pushGroup(log::Logger& logger, pb::MetricGroup group, size_t parsed, int64_t skipped);
  // What a tick does to get the counters, for the log: "open <status file>" or reading the
  // record source's counters.
  std::string readFrom() const;

  mutable std::shared_mutex mu_;
  ConfigPtr conf_;
  config::GlobalEntityPtr entity_;
  const std::string statusPath_;
  Clock& clock_;
  Published<StatusSnapshot> last_;
  models::SourceCounterReader statusSource_;
  // Run task only.
  bool lastReadOK_ = false;
  int64_t consecutiveFailCnt_ = 0;
};

// Cannot fail; shared because the entry's reload task and the Run task both hold it.
std::shared_ptr<Collector> NewCollector(ConfigPtr conf, config::GlobalEntityPtr entity,
                                        std::string statusPath = std::string(DefaultStatusPath),
                                        Clock& clock = SystemClock());

}  // namespace lumo::kernelstatus
