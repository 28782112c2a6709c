// The working monitor and its parts: settings, the period accumulator, levels and health.
// Included by monitor.cpp and the tests; callers use monitor.h.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/selfmonitor/monitor.h"
#include "internal/utils/log/logger.h"
#include "internal/utils/published.h"
#include "protocol/agent/agent.pb.h"

namespace lumo::selfmonitor {

struct LevelThresholds {
  double Warn = 0;
  double Critical = 0;
};

inline constexpr int64_t defaultSampleIntervalSec = 10;
inline constexpr int64_t defaultReportIntervalSec = 60;
inline constexpr std::chrono::seconds urgentReportDebounce{10};
inline constexpr int64_t consecutiveErrorFirstAlert = 5;
inline constexpr int64_t consecutiveErrorRepeatStep = 10;
inline constexpr std::chrono::seconds shutdownPushTimeout{2};
// How long Stop waits for a task that is inside a push (which can take many seconds when the
// host agent does not answer); the task is joined later, by the destructor.
inline constexpr std::chrono::seconds stopTaskWait{1};
inline constexpr std::string_view HealthGroupName = "lumo_self_monitor";

// The monitor's working settings.
struct snapshotConfig {
  bool enable = true;
  bool debug = false;
  int64_t sampleIntervalSec = defaultSampleIntervalSec;
  int64_t reportIntervalSec = defaultReportIntervalSec;
  double warnRatio = 0.8;
  double criticalRatio = 0.95;

  bool operator==(const snapshotConfig&) const = default;
};

// Defaults, overridden by global.debug, the self_monitor section (values above 0) and the
// collection interval (the report period).
snapshotConfig newSnapshotConfig(const config::Config& conf);

// Below 0: unknown; at least critical: critical; at least warn: warn; else normal.
Level EvaluateLevel(double ratio, LevelThresholds t);

struct CpuSample {
  uint64_t UsageMicro = 0;
  SysTime At;
  MonoTime mono;  // elapsed time is measured on the monotonic clock
  bool Valid = false;
};

// The CPU use between two readings in percent of one processor; nullopt when there is no valid
// baseline, no time has passed or the counter went backwards.
std::optional<double> CpuDeltaPct(const CpuSample& baseline, const CpuSample& current);

class PeriodAccumulator {
 public:
  PeriodAccumulator(MemLimit memLimit, CpuLimits cpuLimits) : memLimit(memLimit), cpuLimits(cpuLimits) {}

  void AddMemSample(const MemSample& s);
  void AddCpuSample(double pct);
  // Clears the period; the history maxima and the limits stay.
  void ResetPeriod();
  PeriodSnapshot Snapshot(LevelThresholds t) const;

  MemLimit memLimit;
  CpuLimits cpuLimits;
  uint64_t sumRss = 0;
  int64_t countRss = 0;
  uint64_t periodMaxRss = 0;
  uint64_t historyMaxRss = 0;
  uint64_t sumCgroupUsage = 0;
  double sumCpu = 0;
  int64_t countCpu = 0;
  double periodMaxCpu = 0;
  double historyMaxCpu = 0;
};

// Reasons in order: mem_warn / mem_error / mem_critical from the memory level, mem_read_error
// and cpu_read_error while the error counts are above 0. The CPU level is never a reason.
HealthResult EvaluateResourceHealth(const PeriodSnapshot& s, int64_t memReadErrors, int64_t cpuReadErrors);

// "lumo_self_monitor" with lumo_agent_self_resource_healthy and lumo_agent_self_unhealthy_reason.
pb::MetricGroup buildHealthMetricGroup(const HealthResult& h);

class noopMonitor final : public Monitor {
 public:
  void PrintSummary() override {}
  void Shutdown() override {}
  void Stop() override {}
  void UpdateConfig(const config::Config&) override {}
};

using Tags = std::map<std::string, std::string>;

class linuxMonitor final : public Monitor, public std::enable_shared_from_this<linuxMonitor> {
 public:
  linuxMonitor(snapshotConfig conf, std::shared_ptr<api::Push> pusher, log::LoggerPtr logger,
               std::unique_ptr<CgroupReader> reader, Clock& clock);
  // Stops the task if it still runs.
  ~linuxMonitor() override;

  void PrintSummary() override;
  void Shutdown() override;
  void Stop() override;
  void UpdateConfig(const config::Config& conf) override;
  std::shared_ptr<const Report> LastReport() const override { return lastReport_.Load(); }

  // Starts the task; it ends on Stop, or at its next tick once ctx has ended.
  void startTask(const ContextPtr& ctx);

  // One sample of memory and CPU; an urgent report when memory is critical.
  void doSample();
  // Condenses and ends the period; pushes the health group when a pusher exists.
  void doReport(const Tags& extraTags);
  // doReport with {"urgent": "true"} unless one was made less than 10 s ago.
  void maybeUrgentReport();

  // Read under the lock, for tests.
  snapshotConfig currentConfig();
  PeriodAccumulator accumulator();

 private:
  void run(std::stop_token stop);
  void runLoop(std::stop_token stop);
  // Under mu_.
  void applyPendingLocked();
  void alertLocked(std::string_view what, int64_t count, int64_t& lastAlert);

  std::mutex mu_;
  snapshotConfig conf_;
  std::optional<snapshotConfig> pendingConf_;
  std::shared_ptr<api::Push> pusher_;
  log::LoggerPtr logger_;
  std::unique_ptr<CgroupReader> reader_;
  PeriodAccumulator acc_;
  CpuSample cpuBaseline_;
  int64_t memConsecutiveReadErrors_ = 0;
  int64_t cpuConsecutiveReadErrors_ = 0;
  int64_t lastMemErrorAlertCount_ = 0;
  int64_t lastCpuErrorAlertCount_ = 0;
  std::optional<MonoTime> lastUrgentReportAt_;
  Clock& clock_;
  Published<Report> lastReport_;

  std::mutex taskMu_;  // Stop against Stop
  ContextPtr ctx_;
  std::jthread task_;
  std::shared_future<void> taskEnded_;
  bool stopWaited_ = false;
};

}  // namespace lumo::selfmonitor
