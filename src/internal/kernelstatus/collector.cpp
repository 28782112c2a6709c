/*
 * Turns kernel counters into one metric group per aligned interval. Run sleeps to each boundary
 * and calls tickOnce, which takes the counters from the status file through ParseStatus, or hands
 * over to tickSource when a record source is set. Both paths settle the failure state, publish a
 * snapshot and then give the group to pushGroup, so readers of the snapshot get counters even when
 * pushing is off or fails. Settings are fetched again through the locked getters, so a reload
 * shows up without restarting the loop.
 */
#include "internal/kernelstatus/collector.h"

#include <ctime>

#include "internal/utils/format.h"
#include "internal/utils/time_grid.h"

namespace lumo::kernelstatus {

Collector::Collector(ConfigPtr conf, config::GlobalEntityPtr entity, std::string statusPath, Clock& clock)
    : conf_(std::move(conf)), entity_(std::move(entity)), statusPath_(std::move(statusPath)), clock_(clock) {}

std::shared_ptr<Collector> NewCollector(ConfigPtr conf, config::GlobalEntityPtr entity,
                                        std::string statusPath, Clock& clock) {
  return std::make_shared<Collector>(std::move(conf), std::move(entity), std::move(statusPath), clock);
}

void Collector::UpdateConfig(ConfigPtr conf, config::GlobalEntityPtr entity) {
  // Both references change under one exclusive lock, but each getter locks for itself, so a reload
  // in the middle of a tick can give its later steps the new settings.
  std::unique_lock lock(mu_);
  conf_ = std::move(conf);
  entity_ = std::move(entity);
}

std::chrono::minutes Collector::getInterval() const {
  std::shared_lock lock(mu_);
  // Zero and negative values fall back too, so the result is at least one minute.
  if (conf_ == nullptr || !conf_->Collector || conf_->Collector->IntervalMin <= 0) {
    return std::chrono::minutes(DefaultIntervalMin);
  }
  return std::chrono::minutes(conf_->Collector->IntervalMin);
}

std::pair<bool, std::string> Collector::getPusherConf() const {
  std::shared_lock lock(mu_);
  if (conf_ == nullptr || !conf_->Pusher) {
    return {false, ""};
  }
  return {conf_->Pusher->Push, conf_->Pusher->Method};
}

bool Collector::getEnableAllMetrics() const {
  std::shared_lock lock(mu_);
  return conf_ != nullptr && conf_->Kernel && conf_->Kernel->EnableAllMetrics;
}

log::LoggerPtr Collector::getLogger() const {
  std::shared_lock lock(mu_);
  return entity_->Logger();
}

void Collector::Run(std::stop_token stop) {
  std::chrono::minutes interval = getInterval();
  // Under a record source that reports its own counters the status file is never read.
  getLogger()->Infof("kernelstatus: started, interval={} (aligned to boundary), {}", FormatDuration(interval),
                     statusSource_ ? std::string("counters from the record source") : "path=" + statusPath_);
  while (true) {
    // Counted from the present time, not from the last boundary, so boundaries missed during a
    // long tick are not made up.
    SysTime next = utils::NextAlignedBoundary(clock_.Now(), interval);
    bool stopped = false;
    // A wake-up a little before the boundary waits again, so one boundary never ticks twice.
    do {
      stopped = !clock_.SleepUntil(next, stop);
    } while (!stopped && clock_.Now() < next);
    // A stop during the wait leaves at once, without a last tick.
    if (stopped) {
      break;
    }
    tickOnce();
    std::chrono::minutes now = getInterval();
    if (now != interval) {
      getLogger()->Infof("kernelstatus: interval changed {} -> {}", FormatDuration(interval),
                         FormatDuration(now));
      interval = now;
    }
  }
  getLogger()->Infof("kernelstatus: stopped (ctx done)");
}

void Collector::tickOnce() {
  log::LoggerPtr logger = getLogger();
  if (statusSource_) {
    tickSource(*logger);
    return;
  }
  auto file = StatusFile::Open(statusPath_);
  if (!file) {
    handleReadFailure(*logger, file.error());
    return;
  }
  // A successful open ends a run of failures; a parse error below does not start a new one.
  handleReadSuccess(*logger);

  // The switch is read once and the same list serves the parse and the group, so a reload in
  // between cannot make them disagree.
  std::span<const std::string_view> keys = KnownKeys(getEnableAllMetrics());
  StatusParseResult parsed = ParseStatus(*file, keys, logger.get());
  // Counters parsed before the error are dropped with it, and the last snapshot stays published.
  if (parsed.err) {
    logger->Infof("kernelstatus: read/parse error: {}", *parsed.err);
    return;
  }
  if (parsed.metrics.empty()) {
    logger->Infof("kernelstatus: parsed 0 known keys, skip push (skipped_lines={})", parsed.skipped);
    return;
  }
  pb::MetricGroup group = buildMetricGroup(parsed.metrics, keys);
  // The group and the count must be taken before publish moves the map away.
  const size_t count = parsed.metrics.size();
  publish(std::move(parsed.metrics), false);
  pushGroup(*logger, std::move(group), count, parsed.skipped);
}

void Collector::tickSource(log::Logger& logger) {
  auto counters = statusSource_();
  if (!counters) {
    handleReadFailure(logger, counters.error());
    return;
  }
  handleReadSuccess(logger);
  if (counters->empty()) {
    logger.Infof("kernelstatus: the record source reported no counters, skip push");
    return;
  }
  pb::MetricGroup group;
  group.set_name(std::string(MetricGroupName));
  StatusValues values;
  for (const models::SourceCounter& c : *counters) {
    pb::Metric* m = group.add_metrics();
    m->set_name(c.Name);
    m->set_num_value(static_cast<double>(c.Value));
    // A name that occurs twice gives two metrics in the group but one entry here, holding the
    // later value.
    values[c.Name] = c.Value;
  }
  const size_t count = values.size();
  publish(std::move(values), true);
  pushGroup(logger, std::move(group), count, 0);
}

void Collector::pushGroup(log::Logger& logger, pb::MetricGroup group, size_t parsed, int64_t skipped) {
  auto [push, method] = getPusherConf();
  if (!push) {
    logger.Debugf("kernelstatus: push disabled, parsed {} keys (skipped_lines={})", parsed, skipped);
    return;
  }
  auto pusher = pusherFactory(method);
  if (!pusher) {
    logger.Errorf("kernelstatus: create pusher failed (method={}): {}", method, pusher.error());
    return;
  }
  // A failed push is only logged; the next tick reads fresh counters instead of repeating this
  // group.
  if (auto st = (*pusher)->PushLUMOData(api::PushData(std::move(group))); !st) {
    logger.Errorf("kernelstatus: push failed: {}", st.error());
  }
}

void Collector::publish(StatusValues values, bool fromRecordSource) {
  // A new object for each read, because readers may still hold the one before.
  auto snapshot = std::make_shared<StatusSnapshot>();
  snapshot->At = clock_.Now();
  snapshot->Values = std::move(values);
  snapshot->FromRecordSource = fromRecordSource;
  if (auto previous = last_.Load()) {
    snapshot->PreviousAt = previous->At;
    // Copies only the earlier values, not the earlier snapshot, so snapshots do not chain together
    // and pile up.
    snapshot->Previous = previous->Values;
  }
  last_.Store(std::move(snapshot));
}

void Collector::handleReadSuccess(log::Logger& logger) {
  // Before the first read lastReadOK_ is false with a count of 0, so a first success logs nothing.
  if (!lastReadOK_ && consecutiveFailCnt_ > 0) {
    logger.Infof("kernelstatus: file readable again after {} consecutive failures", consecutiveFailCnt_);
  }
  lastReadOK_ = true;
  consecutiveFailCnt_ = 0;
}

std::string Collector::readFrom() const {
  return statusSource_ ? std::string("read the record source's counters") : "open " + statusPath_;
}

void Collector::handleReadFailure(log::Logger& logger, const Error& err) {
  // Taken before the increment: three failures in a row see 0, 1 and 2, giving one INFO line and
  // then DEBUG lines with consecutive=2 and 3.
  int64_t previous = consecutiveFailCnt_;
  consecutiveFailCnt_++;
  if (lastReadOK_ || previous == 0) {
    logger.Infof("kernelstatus: {} failed: {} (will retry on next tick)", readFrom(), err);
  } else {
    logger.Debugf("kernelstatus: {} failed (consecutive={}): {}", readFrom(), consecutiveFailCnt_, err);
  }
  lastReadOK_ = false;
}

pb::MetricGroup Collector::buildMetricGroup(const StatusValues& metrics,
                                            std::span<const std::string_view> keys) const {
  pb::MetricGroup group;
  group.set_name(std::string(MetricGroupName));
  // Walking the list, not the map, fixes the order; a key the file lacked is left out and not sent
  // as 0.
  for (std::string_view key : keys) {
    auto it = metrics.find(key);
    if (it == metrics.end()) {
      continue;
    }
    pb::Metric* m = group.add_metrics();
    m->set_name(std::string(key));
    m->set_num_value(static_cast<double>(it->second));
  }
  return group;
}

}  // namespace lumo::kernelstatus
