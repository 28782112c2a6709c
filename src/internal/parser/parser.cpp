/*
 * Turns the configuration into round settings and carries a finished round through to its sinks. A
 * section of the configuration is first reduced to a level, a granularity, a delay cap and
 * per-interval thresholds, which creation and reload both install. Each new round then takes its
 * strategy, delay cap and ring log manager from what is installed at that moment. At the round's
 * end a counted, detached task computes the report, delivers it, flushes the ring log and calls
 * the observer, while waiting for idle means waiting for that count to reach zero. The settings
 * are read under a shared lock held only long enough to copy them.
 */
#include "internal/parser/parser.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "internal/ringlog/manager.h"
#include "internal/utils/format.h"
#include "internal/utils/guard.h"

namespace lumo::parser {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// The parser section, or an empty one with the defaults of the configuration keys.
const config::Parser& parserSection(const config::Config& config) {
  // Applies only when the section is absent; a section that is present is returned as it stands,
  // with no default filled in. The result refers either to this static or into config, so it must
  // not outlive config.
  static const config::Parser defaults = [] {
    config::Parser p;
    p.Level = std::string(models::LevelDefault);
    p.SendThresholdMs = 200;
    p.RecvThresholdMs = 10;
    return p;
  }();
  return config.Parser ? *config.Parser : defaults;
}

std::string levelOf(const config::Parser& p) {
  return p.Level.empty() ? std::string(models::LevelDefault) : p.Level;
}

// A delay cap of zero or less becomes DefaultPercentileMaxDelays, so 0 and -1 both store up to
// 16,000,000 delays.
Conf confFromSection(const config::Parser& p, bool atCreation) {
  Conf c;
  c.level = levelOf(p);
  if (atCreation) {
    c.granularity = std::string(p.Granularity == models::GranularityPod ? models::GranularityPod
                                                                        : models::GranularityHost);
  } else {
    // A reload keeps any non-empty value as written, while creation folds everything except pod
    // into host. Rounds come out the same, as the aggregator treats every value but the exact pod
    // as host; the difference shows only in getGranularity.
    c.granularity = p.Granularity.empty() ? std::string(models::GranularityHost) : p.Granularity;
  }
  c.percentileMaxDelays = p.PercentileMaxDelays > 0 ? p.PercentileMaxDelays : DefaultPercentileMaxDelays;
  return c;
}

bool delayExportOn(const config::Config& config) {
  return config.DelayExport && config.DelayExport->IsEnabled();
}

Error validationError(const Error& cause) {
  return Wrapf(cause, "parser config validation failed: {}", cause);
}

}  // namespace

Status ValidateLevel(std::string_view level) {
  if (models::IsValidLevel(level)) {
    return {};
  }
  return std::unexpected(Errorf("invalid parser.level: {}, valid values are: default, all", level));
}

// Every interval of the table gets one of two limits, chosen by its side. With the defaults above,
// 10 ms gives 10000 on the receive side and 200 ms gives 200000 on the other intervals.
stats::ThresholdMap stageThresholdsUsFromConf(const config::Config& config) {
  const config::Parser& p = parserSection(config);
  const float sendUs = p.SendThresholdMs * 1000.0f;
  const float recvUs = p.RecvThresholdMs * 1000.0f;
  stats::ThresholdMap thresholds;
  for (const models::IntervalInfo& interval : models::IntervalTable) {
    thresholds.Set(interval.Id, interval.Threshold == models::ThresholdSide::Recv ? recvUs : sendUs);
  }
  return thresholds;
}

Parser::Parser(ParserOptions options)
    : clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      ringWriterFactory_(std::move(options.ringWriterFactory)),
      resultSink_(std::move(options.resultSink)),
      pushSink_(std::move(options.pushSink)),
      roundObserver_(std::move(options.roundObserver)) {}

Parser::~Parser() {
  // Finalize tasks use this object's logger, clock and sinks, so they must end before the members
  // are destroyed.
  WaitIdle();
}

Result<std::unique_ptr<Parser>> NewParser(const config::Config& config, config::GlobalEntityPtr entity,
                                          ParserOptions options) {
  if (!entity) {
    return std::unexpected(Error("parser: global entity is nil"));
  }
  const config::Parser& section = parserSection(config);
  Conf conf = confFromSection(section, /*atCreation=*/true);
  if (auto st = ValidateLevel(conf.level); !st) {
    return std::unexpected(validationError(st.error()));
  }
  // The constructor is private, which std::make_unique could not call; this function is a friend.
  std::unique_ptr<Parser> parser(new Parser(std::move(options)));
  // A private copy, so the caller's config need not live on. No lock is taken because no other
  // thread has the Parser yet.
  parser->globalConf_ = std::make_shared<const config::Config>(config);
  parser->conf_ = std::move(conf);
  parser->entity_ = std::move(entity);
  parser->strategyFactory_ =
      StrategyFactory{std::make_shared<const stats::ThresholdMap>(stageThresholdsUsFromConf(config)),
                      section.EnablePercentile, parser->roundObserver_ != nullptr};
  // Comes after entity_ is set, since Logger() reads it.
  if (delayExportOn(config)) {
    RingLogManagerPtr manager =
        ringlog::NewRingLogManager(config, parser->Logger(), *parser->clock_, parser->ringWriterFactory_);
    parser->ringLogManager_.store(manager);
    const config::DelayExport& de = *config.DelayExport;
    // A manager that could not open its file has logged why and stays off.
    if (manager->IsEnabled()) {
      parser->Logger()->Infof("ring log enabled, send_threshold={:.3f}ms recv_threshold={:.3f}ms, quota={}MB",
                              de.SendExceedThresholdMs, de.RecvExceedThresholdMs, de.DiskQuotaMB);
    }
  }
  return parser;
}

Status Parser::UpdateConfig(const config::Config& config, config::GlobalEntityPtr entity) {
  const config::Parser& section = parserSection(config);
  // Checked before anything is assigned, so a rejected reload leaves every setting as it was.
  if (auto st = ValidateLevel(levelOf(section)); !st) {
    return std::unexpected(validationError(st.error()));
  }
  // Built before the lock is taken, to keep the exclusive section down to assignments.
  auto thresholds = std::make_shared<const stats::ThresholdMap>(stageThresholdsUsFromConf(config));
  log::LoggerPtr logger;
  {
    std::unique_lock lock(mu_);
    globalConf_ = std::make_shared<const config::Config>(config);
    conf_ = confFromSection(section, /*atCreation=*/false);
    // A null entity keeps the current one, so entity_ stays non-null after NewParser and Logger()
    // can dereference it.
    if (entity) {
      entity_ = std::move(entity);
    }
    strategyFactory_ =
        StrategyFactory{std::move(thresholds), section.EnablePercentile, roundObserver_ != nullptr};
    logger = entity_->Logger();
  }
  // Only this task replaces the manager, so it is safe to do without the lock.
  if (RingLogManagerPtr manager = ringLogManager_.load()) {
    // An existing manager gets the new configuration even when that turns the export off, because
    // it is never removed.
    manager->UpdateConfig(config);
  } else if (delayExportOn(config)) {
    // A round already under way keeps the null manager it was created with; the next round picks
    // this one up.
    ringLogManager_.store(ringlog::NewRingLogManager(config, logger, *clock_, ringWriterFactory_));
  }
  return {};
}

std::string Parser::getLevel() const {
  std::shared_lock lock(mu_);
  return conf_.level;
}

std::string Parser::getGranularity() const {
  std::shared_lock lock(mu_);
  return conf_.granularity;
}

int64_t Parser::getPercentileMaxDelays() const {
  std::shared_lock lock(mu_);
  return conf_.percentileMaxDelays;
}

stats::ThresholdMap Parser::GetStagesTimeoutThreshold() const {
  std::shared_ptr<const config::Config> config;
  {
    std::shared_lock lock(mu_);
    // Holding the shared pointer keeps this configuration alive if a reload replaces it while the
    // map is computed.
    config = globalConf_;
  }
  return stageThresholdsUsFromConf(*config);
}

log::LoggerPtr Parser::Logger() const {
  std::shared_lock lock(mu_);
  return entity_->Logger();
}

std::pair<std::unique_ptr<DeltaAggregator>, std::shared_ptr<ProcessStrategy>> Parser::NewRoundAggregator() {
  // getLevel takes mu_ itself, so it is called before the lock below, and getGranularity after it:
  // one thread must not lock a shared_mutex twice.
  std::string level = getLevel();
  if (!models::IsValidLevel(level)) {
    level = std::string(models::LevelDefault);
  }
  std::shared_ptr<ProcessStrategy> strategy;
  {
    std::shared_lock lock(mu_);
    strategy = strategyFactory_.CreateStrategy(level);
  }
  auto aggregator = std::make_unique<DeltaAggregator>(strategy, getGranularity(), ringLogManager_.load(),
                                                      getPercentileMaxDelays());
  return {std::move(aggregator), std::move(strategy)};
}

// The summary is logged on the caller's thread, and the aggregator's count is read before
// ownership moves to the task.
void Parser::FinalizeRound(std::unique_ptr<DeltaAggregator> aggregator, RoundStats stats, SysTime roundStart,
                           SysTime roundEnd) {
  Logger()->Infof("================= 数据处理统计 =================");
  Logger()->Infof("Level: {}", getLevel());
  Logger()->Infof("总接收数据块: {}", stats.Received);
  // Guards the percentages against division by zero; an empty round logs just its level and total.
  if (stats.Received > 0) {
    const double received = static_cast<double>(stats.Received);
    Logger()->Infof("有效stage: {} ({:.2f}%)", stats.ValidStage,
                    static_cast<double>(stats.ValidStage) / received * 100);
    Logger()->Infof("  - QuadKey数量: {}", aggregator->QuadCount());
    Logger()->Infof("无效stage: {} ({:.2f}%)", stats.InvalidStage,
                    static_cast<double>(stats.InvalidStage) / received * 100);
  }
  Logger()->Infof("===============================================");

  {
    // Counted before the thread starts, so a WaitIdle called right after this function cannot see
    // zero and return early.
    std::lock_guard lock(running_->mu);
    running_->count++;
  }
  // Shared rather than unique so that the task can be copied: the thread takes a copy, and the
  // original remains for the catch branch if the thread cannot start.
  std::shared_ptr<DeltaAggregator> round(std::move(aggregator));
  std::optional task(
      [this, round = std::move(round), stats, roundStart, roundEnd, running = running_]() mutable {
        RunGuarded([&] { finalizeTask(*round, stats, roundStart, roundEnd); },
                   [this](const std::string& what, const std::string& stack) {
                     Logger()->Errorf("process statistics panic: {};stack:{}", what, stack);
                   });
        round.reset();  // the round's memory is released on this thread, before it counts as done
        // Reached also after a failure that RunGuarded has handled, so a failed round does not
        // leave WaitIdle blocked.
        std::lock_guard lock(running->mu);
        if (--running->count == 0) {
          running->idle.notify_all();
        }
      });
  // In the fallback the task runs to its end on the caller's thread and lowers the count itself,
  // just as a thread would.
  try {
    // The thread gets a copy; the original is dropped at once so the thread holds the only
    // reference to the round.
    std::thread(*task).detach();
    task.reset();
  } catch (const std::system_error& e) {
    // No thread to be had: finalize here rather than lose the round.
    Logger()->Errorf("start finalize task failed: {}", e.what());
    (*task)();
  }
}

// Rounds handed over during the wait extend it: with two tasks running the count goes 2, 1, 0, and
// only 0 wakes the waiter.
void Parser::WaitIdle() {
  std::unique_lock lock(running_->mu);
  running_->idle.wait(lock, [this] { return running_->count == 0; });
}

void Parser::finalizeTask(DeltaAggregator& aggregator, const RoundStats& stats, SysTime roundStart,
                          SysTime roundEnd) {
  const MonoTime start = clock_->Monotonic();
  const bool records = aggregator.LogCount() > 0;
  const MonoTime t = clock_->Monotonic();
  // The exporter is the only reader of the rounds' histograms.
  RoundReport finished =
      records ? aggregator.Finalize(GetStagesTimeoutThreshold(), roundObserver_ != nullptr) : RoundReport{};
  finished.RoundStart = roundStart;
  finished.RoundEnd = roundEnd;
  finished.Stats = stats;
  finished.Pod = aggregator.IsPod();
  // Made const and shared, so a sink may keep the report after its call returns without copying
  // it.
  std::shared_ptr<const RoundReport> report = std::make_shared<const RoundReport>(std::move(finished));
  const auto deliver = [&report](const RoundSink& sink) {
    if (sink) {
      sink(report);
    }
  };
  if (records) {
    deliver(resultSink_);
    const auto logCost = [&] {
      Logger()->Infof("[STATS] cost: {}", FormatDuration(clock_->Monotonic() - t));
    };
    // A pod round's push is part of its statistics' cost; a host round's push follows it.
    if (report->Pod) {
      deliver(pushSink_);
      logCost();
    } else {
      logCost();
      deliver(pushSink_);
    }
  }
  // Loaded afresh, so this may be a manager created after the round began. A failed flush is only
  // logged, and the observer still gets the report.
  if (RingLogManagerPtr manager = ringLogManager_.load(); manager && manager->IsEnabled()) {
    if (auto st = manager->Flush(); !st) {
      Logger()->Errorf("ring log flush failed: {}", st.error());
    }
  }
  if (roundObserver_) {
    roundObserver_(std::move(report));  // the last holder may be the observer
  }
  Logger()->Infof("================= 统计完成 cost: {} =================",
                  FormatDuration(clock_->Monotonic() - start));
}

}  // namespace lumo::parser
