/*
 * Turns readings of the agent's own memory and CPU use into periodic health reports. One task
 * wakes at the earlier of two due times: doSample feeds the accumulator, and doReport condenses
 * it, judges the result, publishes it for LastReport and pushes it. A critical memory reading
 * leads from the first straight to the second. mu_ guards the settings, error counts and period
 * figures and is released before a push, while taskMu_ guards starting and stopping the task.
 * Settings passed to UpdateConfig are parked until the task's next tick.
 */
#include <algorithm>

#include "internal/selfmonitor/linux_monitor.h"
#include "internal/utils/format.h"
#include "internal/utils/guard.h"

namespace lumo::selfmonitor {
namespace {

using std::chrono::seconds;

// The first tick after now on the grid prev, prev + period, ...; ticks missed while the task
// was busy are dropped.
MonoTime nextTick(MonoTime prev, std::chrono::nanoseconds period, MonoTime now) {
  // The grid is kept even after a late wake-up, so delays do not add up. With prev 10 s, period 10
  // s and now 35 s, t starts at 20 s, the quotient 15 / 10 is 1, and two periods are added: 40 s.
  // With now at exactly 20 s the result is 30 s, never now itself.
  MonoTime t = prev + period;
  if (t <= now) {
    t += period * ((now - t) / period + 1);
  }
  return t;
}

// At least 1 s, because nextTick divides by the period.
seconds periodOf(int64_t sec) {
  return seconds(std::max<int64_t>(sec, 1));
}

}  // namespace

// Builds from the defaults on every call, so a setting taken out of the configuration returns to
// its default on reload instead of keeping its last value.
snapshotConfig newSnapshotConfig(const config::Config& conf) {
  snapshotConfig s;
  if (conf.Global) {
    s.debug = conf.Global->Debug;
  }
  if (conf.SelfMonitor) {
    s.enable = conf.SelfMonitor->GetEnable();
    if (conf.SelfMonitor->SampleIntervalSec > 0) {
      s.sampleIntervalSec = conf.SelfMonitor->SampleIntervalSec;
    }
    if (conf.SelfMonitor->WarnRatio > 0) {
      s.warnRatio = conf.SelfMonitor->WarnRatio;
    }
    if (conf.SelfMonitor->CriticalRatio > 0) {
      s.criticalRatio = conf.SelfMonitor->CriticalRatio;
    }
  }
  // Minutes become seconds: an interval of 5 gives a report every 300 s.
  if (conf.Collector && conf.Collector->IntervalMin > 0) {
    s.reportIntervalSec = conf.Collector->IntervalMin * 60;
  }
  return s;
}

// Critical is tested first because a ratio that high usually passes the warn threshold as well. A
// bound belongs to the higher level: with 0.8 and 0.95, a ratio of 0.8 is warn and 0.95 is
// critical.
Level EvaluateLevel(double ratio, LevelThresholds t) {
  if (ratio < 0) {
    return LevelUnknown;
  }
  if (ratio >= t.Critical) {
    return LevelCritical;
  }
  if (ratio >= t.Warn) {
    return LevelWarn;
  }
  return LevelNormal;
}

std::optional<double> CpuDeltaPct(const CpuSample& baseline, const CpuSample& current) {
  if (!baseline.Valid) {
    return std::nullopt;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(current.mono - baseline.mono);
  // The counters are unsigned, so a smaller current reading must be turned away before the
  // subtraction, which would wrap to a huge number.
  if (elapsed <= std::chrono::nanoseconds::zero() || current.UsageMicro < baseline.UsageMicro) {
    return std::nullopt;
  }
  // Less than a microsecond truncates to 0, which cannot be a divisor.
  int64_t elapsedMicro = elapsed.count() / 1000;
  if (elapsedMicro <= 0) {
    return std::nullopt;
  }
  // 1000000 us of use in 10 s is 1000000 / 10000000 * 100 = 10 %. Two processors kept fully busy
  // give 200 %.
  return static_cast<double>(current.UsageMicro - baseline.UsageMicro) / static_cast<double>(elapsedMicro) *
         100;
}

// Anon is the figure kept as RSS; Total goes only into the cgroup average. countRss is the divisor
// for both sums, so they must grow together.
void PeriodAccumulator::AddMemSample(const MemSample& s) {
  sumRss += s.Anon;
  sumCgroupUsage += s.Total;
  countRss++;
  periodMaxRss = std::max(periodMaxRss, s.Anon);
  historyMaxRss = std::max(historyMaxRss, s.Anon);
}

void PeriodAccumulator::AddCpuSample(double pct) {
  sumCpu += pct;
  countCpu++;
  periodMaxCpu = std::max(periodMaxCpu, pct);
  historyMaxCpu = std::max(historyMaxCpu, pct);
}

// Sums and counts are cleared together: a sum that outlived its count would inflate the next
// average.
void PeriodAccumulator::ResetPeriod() {
  sumRss = 0;
  countRss = 0;
  periodMaxRss = 0;
  sumCgroupUsage = 0;
  sumCpu = 0;
  countCpu = 0;
  periodMaxCpu = 0;
}

// Marks two kinds of missing figure differently. No sample in the period gives -1 and LevelError;
// samples without a limit give ratio 0 and LevelUnknown, which EvaluateResourceHealth does not
// hold against the agent.
PeriodSnapshot PeriodAccumulator::Snapshot(LevelThresholds t) const {
  PeriodSnapshot s;
  // The history maxima are set outside the count checks, so they stay meaningful in an empty
  // period.
  s.MaxRssBytes = static_cast<double>(historyMaxRss);
  s.MaxCpuPct = historyMaxCpu;
  if (countRss == 0) {
    s.AvgRssBytes = -1;
    s.PeriodMaxRssBytes = -1;
    s.MemRatio = -1;
    s.AvgCgroupUsageBytes = -1;
    s.MemLevel = LevelError;
  } else {
    s.AvgRssBytes = static_cast<double>(sumRss) / static_cast<double>(countRss);
    s.PeriodMaxRssBytes = static_cast<double>(periodMaxRss);
    s.AvgCgroupUsageBytes = static_cast<double>(sumCgroupUsage) / static_cast<double>(countRss);
    if (memLimit.Bytes > 0) {
      // The level follows the period's average, not its peak: samples of 900 and 1000 against a
      // limit of 1000 give 0.95.
      s.MemRatio = s.AvgRssBytes / static_cast<double>(memLimit.Bytes);
      s.MemLevel = EvaluateLevel(s.MemRatio, t);
    } else {
      s.MemRatio = 0;
      s.MemLevel = LevelUnknown;
    }
  }
  if (countCpu == 0) {
    s.AvgCpuPct = -1;
    s.PeriodMaxCpuPct = -1;
    s.CpuRatio = -1;
    s.CpuLevel = LevelError;
  } else {
    s.AvgCpuPct = sumCpu / static_cast<double>(countCpu);
    s.PeriodMaxCpuPct = periodMaxCpu;
    if (cpuLimits.QuotaPct > 0) {
      // Both sides are in percent of one processor: an average of 10 under a quota of 200 is a
      // ratio of 0.05.
      s.CpuRatio = s.AvgCpuPct / cpuLimits.QuotaPct;
      s.CpuLevel = EvaluateLevel(s.CpuRatio, t);
    } else {
      s.CpuRatio = 0;
      s.CpuLevel = LevelUnknown;
    }
  }
  return s;
}

// Joins the reasons with commas in the order they were added, as in "mem_error,mem_read_error"; an
// empty list becomes "none", so the metric carries text when healthy too.
std::string HealthResult::Reason() const {
  if (Reasons.empty()) {
    return "none";
  }
  std::string out;
  for (const auto& r : Reasons) {
    if (!out.empty()) {
      out += ',';
    }
    out += r;
  }
  return out;
}

HealthResult EvaluateResourceHealth(const PeriodSnapshot& s, int64_t memReadErrors, int64_t cpuReadErrors) {
  HealthResult h;
  if (s.MemLevel == LevelWarn) {
    h.Reasons.emplace_back("mem_warn");
  } else if (s.MemLevel == LevelError) {
    h.Reasons.emplace_back("mem_error");
  } else if (s.MemLevel == LevelCritical) {
    h.Reasons.emplace_back("mem_critical");
  }
  // The counts are of consecutive failures, so a failure followed by a good read leaves no trace
  // here. One failed read at the end of a period with earlier samples gives mem_read_error without
  // mem_error.
  if (memReadErrors > 0) {
    h.Reasons.emplace_back("mem_read_error");
  }
  if (cpuReadErrors > 0) {
    h.Reasons.emplace_back("cpu_read_error");
  }
  h.Healthy = h.Reasons.empty();
  return h;
}

// Both metrics are added every time, healthy or not; g owns them, and the pointers only serve to
// fill them in.
pb::MetricGroup buildHealthMetricGroup(const HealthResult& h) {
  pb::MetricGroup g;
  g.set_name(std::string(HealthGroupName));
  pb::Metric* healthy = g.add_metrics();
  healthy->set_name("lumo_agent_self_resource_healthy");
  healthy->set_num_value(h.Value());
  pb::Metric* reason = g.add_metrics();
  reason->set_name("lumo_agent_self_unhealthy_reason");
  reason->set_str_value(h.Reason());
  return g;
}

// acc_ takes its limits from the member reader_, since the parameter has been moved from by then.
// That works because reader_ is declared before acc_ in the class. The limits are read once, here,
// and not refreshed.
linuxMonitor::linuxMonitor(snapshotConfig conf, std::shared_ptr<api::Push> pusher, log::LoggerPtr logger,
                           std::unique_ptr<CgroupReader> reader, Clock& clock)
    : conf_(conf),
      pusher_(std::move(pusher)),
      logger_(std::move(logger)),
      reader_(std::move(reader)),
      acc_(reader_->MemoryLimit(), reader_->CpuLimits()),
      clock_(clock) {}

// Stop may return while the task is still in a push. The join then waits for it without a time
// limit, since the task uses this object's members through a raw pointer.
linuxMonitor::~linuxMonitor() {
  Stop();
  if (task_.joinable()) {
    task_.join();
  }
}

// Stop cancels the derived context, leaving the caller's own one alone. The promise gives Stop
// something it can wait on for a limited time, which a thread join does not offer. ctx_ is set
// before the thread starts, so runLoop can read it without the lock.
void linuxMonitor::startTask(const ContextPtr& ctx) {
  std::lock_guard lock(taskMu_);
  ctx_ = Context::WithCancel(ctx);
  std::promise<void> ended;
  taskEnded_ = ended.get_future().share();
  stopWaited_ = false;
  task_ = std::jthread([this, ended = std::move(ended)](std::stop_token stop) mutable {
    run(stop);
    ended.set_value();
  });
}

void linuxMonitor::run(std::stop_token stop) {
  RunGuarded([&] { runLoop(stop); },
             [&](const std::string& what, const std::string& stack) {
               logger_->Errorf("self_monitor panic: {};stack:{}", what, stack);
             });
}

// Keeps the two due times and the periods they were built from as locals; only the settings are
// shared and need mu_.
void linuxMonitor::runLoop(std::stop_token stop) {
  int64_t samplePeriod = 0;
  int64_t reportPeriod = 0;
  {
    std::lock_guard lock(mu_);
    samplePeriod = conf_.sampleIntervalSec;
    reportPeriod = conf_.reportIntervalSec;
  }
  MonoTime start = clock_.Monotonic();
  MonoTime nextSample = start + periodOf(samplePeriod);
  MonoTime nextReport = start + periodOf(reportPeriod);
  while (!stop.stop_requested() && !ctx_->Done()) {
    MonoTime now = clock_.Monotonic();
    MonoTime next = std::min(nextSample, nextReport);
    if (next > now && !clock_.SleepFor(next - now, stop)) {
      return;
    }
    // Checked again after the sleep, so that a context that ended meanwhile brings no further
    // sample or report.
    if (stop.stop_requested() || ctx_->Done()) {
      return;
    }
    now = clock_.Monotonic();
    // A sample due at the same time as a report comes first, so the report includes it.
    if (now >= nextSample) {
      int64_t period = 0;
      {
        std::lock_guard lock(mu_);
        applyPendingLocked();
        period = conf_.sampleIntervalSec;
      }
      // Compared with the loop's own copy, not with what was just applied: when the sample branch
      // takes the pending settings, the report branch still sees its changed period when it next
      // fires. A changed period starts a new grid at now, so going from 10 s to 5 s at 70 s puts
      // the next sample at 75 s.
      if (period != samplePeriod) {
        samplePeriod = period;
        nextSample = now + periodOf(period);
      } else {
        nextSample = nextTick(nextSample, periodOf(period), now);
      }
      // The next due time is set before the work, so the time a sample takes does not shift the
      // schedule.
      doSample();
    }
    if (now >= nextReport) {
      int64_t period = 0;
      {
        std::lock_guard lock(mu_);
        applyPendingLocked();
        period = conf_.reportIntervalSec;
      }
      if (period != reportPeriod) {
        reportPeriod = period;
        nextReport = now + periodOf(period);
      } else {
        nextReport = nextTick(nextReport, periodOf(period), now);
      }
      doReport({});
    }
  }
}

// Called at each sample and report tick, before the period is read. Several updates between two
// ticks collapse into the last one.
void linuxMonitor::applyPendingLocked() {
  if (!pendingConf_) {
    return;
  }
  conf_ = *pendingConf_;
  pendingConf_.reset();
  logger_->Infof("self_monitor: config reloaded sample={}s report={}s warn={:.2f} critical={:.2f}",
                 conf_.sampleIntervalSec, conf_.reportIntervalSec, conf_.warnRatio, conf_.criticalRatio);
}

// lastAlert belongs to the caller, which zeroes it with the count after a good read. An unbroken
// run of failures is reported at 5, 15, 25 and so on.
void linuxMonitor::alertLocked(std::string_view what, int64_t count, int64_t& lastAlert) {
  bool first = count == consecutiveErrorFirstAlert;
  bool repeat = count > consecutiveErrorFirstAlert && count - lastAlert >= consecutiveErrorRepeatStep;
  if (first || repeat) {
    logger_->Errorf("self_monitor: cgroup {} read failed {} consecutive times!", what, count);
    lastAlert = count;
  }
}

// Memory and CPU are read independently, so a failure of one does not cost the other its sample.
void linuxMonitor::doSample() {
  bool urgent = false;
  {
    std::lock_guard lock(mu_);
    auto mem = reader_->ReadMemory();
    if (!mem) {
      logger_->Errorf("self_monitor: read memory failed: {}", mem.error());
      memConsecutiveReadErrors_++;
      alertLocked("mem", memConsecutiveReadErrors_, lastMemErrorAlertCount_);
    } else {
      memConsecutiveReadErrors_ = 0;
      lastMemErrorAlertCount_ = 0;
      acc_.AddMemSample(*mem);
      Level level = LevelUnknown;
      if (acc_.memLimit.Bytes > 0) {
        // Urgency is judged on this one reading rather than on the average, so a sudden rise is
        // not diluted by earlier low samples.
        double ratio = static_cast<double>(mem->Anon) / static_cast<double>(acc_.memLimit.Bytes);
        level = EvaluateLevel(ratio, {conf_.warnRatio, conf_.criticalRatio});
      }
      urgent = level == LevelCritical;
    }

    auto cpu = reader_->ReadCpuUsageMicro();
    if (!cpu) {
      logger_->Errorf("self_monitor: read cpu failed: {}", cpu.error());
      cpuConsecutiveReadErrors_++;
      alertLocked("cpu", cpuConsecutiveReadErrors_, lastCpuErrorAlertCount_);
    } else {
      cpuConsecutiveReadErrors_ = 0;
      lastCpuErrorAlertCount_ = 0;
      CpuSample current{*cpu, clock_.Now(), clock_.Monotonic(), true};
      // The first reading has nothing to be compared with and only becomes the baseline. A failed
      // read or a rejected delta leaves the baseline in place, so the next valid percentage covers
      // the whole gap.
      if (!cpuBaseline_.Valid) {
        cpuBaseline_ = current;
      } else if (auto pct = CpuDeltaPct(cpuBaseline_, current)) {
        acc_.AddCpuSample(*pct);
        cpuBaseline_ = current;
      } else {
        logger_->Debugf("self_monitor: cpu sample invalid (elapsed=0 or wraparound), skipping");
      }
    }
  }
  // Done after the lock is released, because maybeUrgentReport takes mu_ itself and the mutex is
  // not recursive.
  if (urgent) {
    maybeUrgentReport();
  }
}

void linuxMonitor::maybeUrgentReport() {
  {
    std::lock_guard lock(mu_);
    MonoTime now = clock_.Monotonic();
    if (lastUrgentReportAt_ && now - *lastUrgentReportAt_ < urgentReportDebounce) {
      return;
    }
    // Stamped before the push, so a failed urgent push also counts for the debounce. Exactly 10 s
    // later another is allowed.
    lastUrgentReportAt_ = now;
  }
  doReport({{"urgent", "true"}});
}

// Copies what it needs under mu_ and works on the copies, so a slow push holds up neither
// UpdateConfig nor PrintSummary.
void linuxMonitor::doReport(const Tags& extraTags) {
  PeriodSnapshot snap;
  int64_t memErrors = 0;
  int64_t cpuErrors = 0;
  bool debug = false;
  {
    std::lock_guard lock(mu_);
    snap = acc_.Snapshot({conf_.warnRatio, conf_.criticalRatio});
    memErrors = memConsecutiveReadErrors_;
    cpuErrors = cpuConsecutiveReadErrors_;
    debug = conf_.debug;
    // Under the same lock as the snapshot: a sample landing between the two would otherwise be
    // wiped without being reported.
    acc_.ResetPeriod();
  }
  if (debug && logger_->Enabled(log::LevelDebug)) {
    logger_->Debugf(
        "self_monitor snapshot: lumo_agent_self_avg_rss_bytes={:.0f} "
        "lumo_agent_self_period_max_rss_bytes={:.0f} "
        "lumo_agent_self_max_rss_bytes={:.0f} lumo_agent_self_avg_cgroup_usage_bytes={:.0f} "
        "lumo_agent_self_mem_usage_ratio={:.6f} lumo_agent_self_avg_cpu_pct={:.6f} "
        "lumo_agent_self_period_max_cpu_pct={:.6f} lumo_agent_self_max_cpu_pct={:.6f} "
        "lumo_agent_self_cpu_usage_ratio={:.6f} lumo_agent_self_mem_level={} lumo_agent_self_cpu_level={} "
        "lumo_agent_self_mem_consecutive_read_errors={:.0f} "
        "lumo_agent_self_cpu_consecutive_read_errors={:.0f}",
        snap.AvgRssBytes, snap.PeriodMaxRssBytes, snap.MaxRssBytes, snap.AvgCgroupUsageBytes, snap.MemRatio,
        snap.AvgCpuPct, snap.PeriodMaxCpuPct, snap.MaxCpuPct, snap.CpuRatio, snap.MemLevel, snap.CpuLevel,
        static_cast<double>(memErrors), static_cast<double>(cpuErrors));
  }
  HealthResult health = EvaluateResourceHealth(snap, memErrors, cpuErrors);
  // Stored before the push, so LastReport has the figures even when there is no pusher or the push
  // fails. The limits can be read without mu_ because they do not change after construction.
  lastReport_.Store(std::make_shared<const Report>(Report{clock_.Now(), snap, health, memErrors, cpuErrors,
                                                          acc_.memLimit.Bytes, acc_.cpuLimits.QuotaPct}));
  if (pusher_ == nullptr) {
    return;
  }
  // A failed push is logged and not retried; its period has already been cleared.
  if (auto st = pusher_->PushSelfMonitor(api::PushData(buildHealthMetricGroup(health)), extraTags); !st) {
    logger_->Infof("self_monitor: push failed: {}", st.error());
  }
}

// Only parks the settings, so the reload task never touches the timers. The enable flag is carried
// along but not consulted after Start.
void linuxMonitor::UpdateConfig(const config::Config& conf) {
  std::lock_guard lock(mu_);
  pendingConf_ = newSnapshotConfig(conf);
}

// Holds taskMu_ throughout, so a concurrent second Stop waits for the first and then finds
// stopWaited_ set. A monitor whose task was never started returns at the joinable check.
void linuxMonitor::Stop() {
  std::lock_guard lock(taskMu_);
  if (ctx_ != nullptr) {
    ctx_->Cancel();
  }
  if (!task_.joinable()) {
    return;
  }
  task_.request_stop();
  // A task inside a push is not waited for beyond stopTaskWait, and only by the first Stop:
  // the shutdown must end in time whatever the host agent does.
  if (!stopWaited_) {
    stopWaited_ = true;
    (void)taskEnded_.wait_for(stopTaskWait);
  }
  // Joins only a task that has finished its work, so the join is brief; otherwise it is left to a
  // later Stop or the destructor.
  if (taskEnded_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    task_.join();
  }
}

// The monitor must be owned by a shared_ptr, or shared_from_this throws. The stop source serves as
// a completion signal: when the report ends it cuts the sleep short, and SleepFor returns true
// only if the full 2 s went by.
void linuxMonitor::Shutdown() {
  Stop();
  // The final report runs on its own thread so a hanging push cannot hold up the shutdown; the
  // thread keeps the monitor alive until it ends (or the process exits).
  auto done = std::make_shared<std::stop_source>();
  std::thread([self = shared_from_this(), done] {
    self->doReport({{"shutdown", "true"}});
    done->request_stop();
  }).detach();
  if (clock_.SleepFor(shutdownPushTimeout, done->get_token())) {
    logger_->Infof("self_monitor: shutdown push timed out after {}", FormatDuration(shutdownPushTimeout));
  }
}

// Uses the history maxima, which periodic reports do not clear. 1048576 bytes make one MB here, so
// 524288 prints as 0.50.
void linuxMonitor::PrintSummary() {
  uint64_t maxRss = 0;
  double maxCpu = 0;
  int64_t memErrors = 0;
  int64_t cpuErrors = 0;
  {
    std::lock_guard lock(mu_);
    maxRss = acc_.historyMaxRss;
    maxCpu = acc_.historyMaxCpu;
    memErrors = memConsecutiveReadErrors_;
    cpuErrors = cpuConsecutiveReadErrors_;
  }
  logger_->Infof(
      "self_monitor summary: MaxRSS={:.2f}MB MaxCPU={:.2f}% mem_consecutive_read_errors={} "
      "cpu_consecutive_read_errors={}",
      static_cast<double>(maxRss) / 1048576, maxCpu, memErrors, cpuErrors);
}

// Settings still waiting for a tick are not included.
snapshotConfig linuxMonitor::currentConfig() {
  std::lock_guard lock(mu_);
  return conf_;
}

PeriodAccumulator linuxMonitor::accumulator() {
  std::lock_guard lock(mu_);
  return acc_;
}

// The checks run from cheapest to last needed: when disabled, no reader is created at all. A
// missing pusher is only logged, since sampling and LastReport work without it.
MonitorPtr Start(const ContextPtr& ctx, const config::Config& conf, const config::GlobalEntityPtr& entity,
                 std::shared_ptr<api::Push> pusher, const StartOptions& options) {
  log::LoggerPtr logger = entity->Logger();
  snapshotConfig settings = newSnapshotConfig(conf);
  if (!settings.enable) {
    logger->Infof("self_monitor: disabled by config (self_monitor.enable=false)");
    return std::make_shared<noopMonitor>();
  }
  if (pusher == nullptr) {
    logger->Infof(
        "self_monitor: no pusher configured (pusher.push=false or init failed), remote push disabled");
  }
  auto reader = options.newReader();
  if (!reader) {
    logger->Errorf("self_monitor: cgroup init failed, monitor will NOT start: {}", reader.error());
    return std::make_shared<noopMonitor>();
  }
  // When the cgroup is not the agent's alone, or its limits cannot be read (a container), the
  // usage is the process's own and the line says so.
  std::string scope;
  // Unreadable limits take precedence, so the line gives one explanation even when other processes
  // share the cgroup.
  if (std::string why = (*reader)->LimitsUnreadable(); !why.empty()) {
    scope = fmt::format(" measuring=process (cgroup limits unreadable: {})", why);
  } else if (int others = (*reader)->OtherProcesses(); others > 0) {
    scope = fmt::format(" measuring=process (the cgroup holds {} other process{})", others,
                        others == 1 ? "" : "es");
  }
  // Logged while *reader is still owned here; it is moved into the monitor just below.
  logger->Infof("self_monitor: started; cgroup=v{} memLimit={} cpuLimit={} sample={}s report={}s{}",
                static_cast<int>((*reader)->Version()), FormatMemLimit((*reader)->MemoryLimit()),
                FormatCpuLimits((*reader)->CpuLimits()), settings.sampleIntervalSec,
                settings.reportIntervalSec, scope);
  // Kept by reference, so the clock must outlive the monitor.
  Clock& clock = *options.clock;
  auto monitor =
      std::make_shared<linuxMonitor>(settings, std::move(pusher), logger, std::move(*reader), clock);
  monitor->startTask(ctx != nullptr ? ctx : Context::Background(clock));
  return monitor;
}

}  // namespace lumo::selfmonitor
