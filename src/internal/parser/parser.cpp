#include "internal/parser/parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "internal/api/push_parts.h"
#include "internal/parser/result_output.h"
#include "internal/ringlog/manager.h"
#include "internal/utils/format.h"
#include "internal/utils/guard.h"

namespace lumo::parser {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// The parser section, or an empty one with the defaults of the configuration keys.
const config::Parser& parserSection(const config::Config& config) {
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

Conf confFromSection(const config::Parser& p, bool atCreation) {
  Conf c;
  c.level = levelOf(p);
  if (atCreation) {
    c.granularity = std::string(p.Granularity == models::GranularityPod ? models::GranularityPod
                                                                        : models::GranularityHost);
  } else {
    c.granularity = p.Granularity.empty() ? std::string(models::GranularityHost) : p.Granularity;
  }
  c.outputDir = p.OutputDir.empty() ? std::string(DefaultOutputDir) : p.OutputDir;
  c.resultMaxSizeMB = p.ResultMaxSizeMB == 0 ? DefaultResultMaxSizeMB : p.ResultMaxSizeMB;
  c.percentileMaxDelays = p.PercentileMaxDelays > 0 ? p.PercentileMaxDelays : DefaultPercentileMaxDelays;
  return c;
}

bool delayExportOn(const config::Config& config) {
  return config.DelayExport && config.DelayExport->IsEnabled();
}

Error validationError(const Error& cause) {
  return Wrapf(cause, "parser config validation failed: {}", cause);
}

// Creates dir and its missing parents with mode (before the umask).
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status{} : std::unexpected(SysError("mkdir", dir, ENOTDIR));
  }
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(path.substr(0, slash), mode); !parent) {
      return parent;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(SysError("mkdir", path, errno));
  }
  return {};
}

std::string resultPath(const std::string& dir) {
  return (std::filesystem::path(dir) / ResultFileName).lexically_normal().string();
}

std::optional<SysTime> timeIfSet(SysTime t) {
  return t == SysTime{} ? std::nullopt : std::optional<SysTime>(t);
}

}  // namespace

Status ValidateLevel(std::string_view level) {
  if (models::IsValidLevel(level)) {
    return {};
  }
  return std::unexpected(Errorf("invalid parser.level: {}, valid values are: default, all", level));
}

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
    : pusherFactory_(options.pusherFactory ? std::move(options.pusherFactory)
                                           : PusherFactory(api::NewPusher)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      ringWriterFactory_(std::move(options.ringWriterFactory)),
      roundObserver_(std::move(options.roundObserver)),
      pushPartBytes_(options.pushPartBytes) {}

Parser::~Parser() {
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
  std::unique_ptr<Parser> parser(new Parser(std::move(options)));
  parser->globalConf_ = std::make_shared<const config::Config>(config);
  parser->conf_ = std::move(conf);
  parser->entity_ = std::move(entity);
  parser->strategyFactory_ =
      StrategyFactory{std::make_shared<const stats::ThresholdMap>(stageThresholdsUsFromConf(config)),
                      section.EnablePercentile, parser->roundObserver_ != nullptr};
  // A round the previous run was cut off in the middle of is taken back before anyone reads it.
  PrepareResultFile(resultPath(parser->conf_.outputDir), *parser->Logger());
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
  if (auto st = ValidateLevel(levelOf(section)); !st) {
    return std::unexpected(validationError(st.error()));
  }
  auto thresholds = std::make_shared<const stats::ThresholdMap>(stageThresholdsUsFromConf(config));
  log::LoggerPtr logger;
  {
    std::unique_lock lock(mu_);
    globalConf_ = std::make_shared<const config::Config>(config);
    conf_ = confFromSection(section, /*atCreation=*/false);
    if (entity) {
      entity_ = std::move(entity);
    }
    strategyFactory_ =
        StrategyFactory{std::move(thresholds), section.EnablePercentile, roundObserver_ != nullptr};
    logger = entity_->Logger();
  }
  // Only this task replaces the manager, so it is safe to do without the lock.
  if (RingLogManagerPtr manager = ringLogManager_.load()) {
    manager->UpdateConfig(config);
  } else if (delayExportOn(config)) {
    ringLogManager_.store(ringlog::NewRingLogManager(config, logger, *clock_, ringWriterFactory_));
  }
  return {};
}

std::string Parser::getLevel() const {
  std::shared_lock lock(mu_);
  return conf_.level;
}

std::string Parser::getOutputDir() const {
  std::shared_lock lock(mu_);
  return conf_.outputDir;
}

std::string Parser::getGranularity() const {
  std::shared_lock lock(mu_);
  return conf_.granularity;
}

int64_t Parser::getResultMaxSizeBytes() const {
  constexpr int64_t kMB = 1048576;
  std::shared_lock lock(mu_);
  const int64_t mb = conf_.resultMaxSizeMB;
  if (mb < 0) {
    return 0;
  }
  return mb > std::numeric_limits<int64_t>::max() / kMB ? std::numeric_limits<int64_t>::max() : mb * kMB;
}

int64_t Parser::getPercentileMaxDelays() const {
  std::shared_lock lock(mu_);
  return conf_.percentileMaxDelays;
}

stats::ThresholdMap Parser::GetStagesTimeoutThreshold() const {
  std::shared_ptr<const config::Config> config;
  {
    std::shared_lock lock(mu_);
    config = globalConf_;
  }
  return stageThresholdsUsFromConf(*config);
}

log::LoggerPtr Parser::Logger() const {
  std::shared_lock lock(mu_);
  return entity_->Logger();
}

std::pair<std::unique_ptr<DeltaAggregator>, std::shared_ptr<ProcessStrategy>> Parser::NewRoundAggregator() {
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

void Parser::FinalizeRound(std::unique_ptr<DeltaAggregator> aggregator, RoundStats stats, SysTime roundStart,
                           SysTime roundEnd) {
  Logger()->Infof("================= 数据处理统计 =================");
  Logger()->Infof("Level: {}", getLevel());
  Logger()->Infof("总接收数据块: {}", stats.Received);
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
    std::lock_guard lock(running_->mu);
    running_->count++;
  }
  std::shared_ptr<DeltaAggregator> round(std::move(aggregator));
  std::optional task(
      [this, round = std::move(round), stats, roundStart, roundEnd, running = running_]() mutable {
        RunGuarded([&] { finalizeTask(*round, stats, roundStart, roundEnd); },
                   [this](const std::string& what, const std::string& stack) {
                     Logger()->Errorf("process statistics panic: {};stack:{}", what, stack);
                   });
        round.reset();  // the round's memory is released on this thread, before it counts as done
        std::lock_guard lock(running->mu);
        if (--running->count == 0) {
          running->idle.notify_all();
        }
      });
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

void Parser::WaitIdle() {
  std::unique_lock lock(running_->mu);
  running_->idle.wait(lock, [this] { return running_->count == 0; });
}

void Parser::finalizeTask(DeltaAggregator& aggregator, const RoundStats& stats, SysTime roundStart,
                          SysTime roundEnd) {
  const MonoTime start = clock_->Monotonic();
  auto report = std::make_shared<RoundReport>();
  if (aggregator.LogCount() > 0) {
    const MonoTime t = clock_->Monotonic();
    // The exporter is the only reader of the rounds' histograms.
    *report = aggregator.Finalize(GetStagesTimeoutThreshold(), roundObserver_ != nullptr);
    writeResults(*report, aggregator.IsPod());
    if (aggregator.IsPod()) {
      pushResults(*report, timeIfSet(roundStart), timeIfSet(roundEnd));
      Logger()->Infof("[STATS] cost: {}", FormatDuration(clock_->Monotonic() - t));
    } else {
      Logger()->Infof("[STATS] cost: {}", FormatDuration(clock_->Monotonic() - t));
      pushResults(*report, timeIfSet(roundStart), timeIfSet(roundEnd));
    }
  }
  report->RoundStart = roundStart;
  report->RoundEnd = roundEnd;
  report->Stats = stats;
  if (RingLogManagerPtr manager = ringLogManager_.load(); manager && manager->IsEnabled()) {
    if (auto st = manager->Flush(); !st) {
      Logger()->Errorf("ring log flush failed: {}", st.error());
    }
  }
  if (roundObserver_) {
    roundObserver_(std::move(report));
  }
  Logger()->Infof("================= 统计完成 cost: {} =================",
                  FormatDuration(clock_->Monotonic() - start));
}

void Parser::writeResults(const RoundReport& report, bool pod) {
  constexpr std::string_view kDataType = "STATS";
  if (report.Approximated > 0) {
    Logger()->Infof(
        "[{}] percentiles approximated (within 1%) from {} delays: the round stored its limit of {} delays "
        "(parser.percentile_max_delays)",
        kDataType, report.Approximated, report.StoredDelayCap);
  }
  if (!pod) {
    for (const RoundKeyResult& key : report.Keys) {
      const std::string text = ResultBlockText(key);
      Logger()->Infof("[{}] {}", kDataType, text);
      RecordStat(fmt::format("[{}]\n{} {}", kDataType, FormatRFC3339(clock_->Now()), text));
    }
    return;
  }
  Logger()->Infof("[{}] Pod级别统计: 共 {} 个 source_ip", kDataType, report.Keys.size());
  // The round goes to the result file whole or not at all (see RoundAppend), in batches of
  // whole blocks so that memory stays at one batch however many addresses the round holds.
  constexpr size_t kBatchBytes = 1 << 20;
  std::lock_guard serialize(recordMu_);
  std::unique_ptr<RoundAppend> round = beginRound();
  std::string batch;
  for (const RoundKeyResult& key : report.Keys) {
    const std::string text = ResultBlockText(key);
    Logger()->Infof("[{}][{}] {}", kDataType, key.SourceIP, text);
    if (!round) {
      continue;
    }
    fmt::format_to(std::back_inserter(batch), "[{}][{}]\n{} {}", kDataType, key.SourceIP,
                   FormatRFC3339(clock_->Now()), text);
    if (batch.size() >= kBatchBytes) {
      if (!round->Write(batch)) {
        round.reset();
      }
      batch.clear();
    }
  }
  if (round && round->Write(batch)) {
    round->Commit();
  }
}

void Parser::pushResults(const RoundReport& report, std::optional<SysTime> roundStart,
                         std::optional<SysTime> roundEnd) {
  if (!pushOn() || report.Keys.empty()) {
    return;
  }
  // Once a push failed every attempt the host agent is gone: the round's other parts are not
  // tried, so a pod round does not spend minutes failing part after part.
  bool pushFailed = false;
  int notPushed = 0;
  auto push = [&](api::PushList part) {
    if (pushFailed) {
      notPushed++;
      return;
    }
    if (auto st = PushLUMOData(api::PushData(std::move(part))); !st) {
      Logger()->Errorf("push lumo data failed: {}", st.error());
      pushFailed = true;
    }
  };
  if (report.Keys.size() == 1 && report.Keys[0].SourceIP.empty()) {
    api::PushList one;
    one.emplace_back(AgentMetricGroup(report.Keys[0], roundStart, roundEnd));
    push(std::move(one));
  } else {
    // A pod round's groups go out in parts while they are built (see PushParts); per-address
    // groups are pushed side by side, so every metric carries its address.
    api::PushParts parts(push, pushPartBytes_);
    for (const RoundKeyResult& key : report.Keys) {
      pb::MetricGroup group = AgentMetricGroup(key, roundStart, roundEnd);
      for (pb::Metric& m : *group.mutable_metrics()) {
        (*m.mutable_tags())["source_ip"] = key.SourceIP;
      }
      parts.Add(std::move(group));
    }
    parts.Flush();
  }
  if (notPushed > 0) {
    Logger()->Errorf("push lumo data: {} more part(s) of the round not pushed after a failed push",
                     notPushed);
  }
}

std::unique_ptr<RoundAppend> Parser::beginRound() {
  const std::string dir = getOutputDir();
  if (auto st = mkdirAll(dir, 0755); !st) {
    Logger()->Errorf("failed to create dir {}: {}", dir, st.error());
    return nullptr;
  }
  return RoundAppend::Begin(resultPath(dir), getResultMaxSizeBytes(), clock_->Now(), *Logger());
}

void Parser::RecordStat(std::string_view text) {
  std::lock_guard serialize(recordMu_);
  if (auto round = beginRound(); round && round->Write(text)) {
    round->Commit();
  }
}

bool Parser::pushOn() const {
  std::shared_lock lock(mu_);
  // An absent pusher section reads as push: false.
  return globalConf_->Pusher && globalConf_->Pusher->Push;
}

Status Parser::PushLUMOData(const api::PushData& data) {
  std::shared_ptr<const config::Config> config;
  {
    std::shared_lock lock(mu_);
    config = globalConf_;
  }
  if (!config->Pusher || !config->Pusher->Push) {
    return {};
  }
  auto pusher = pusherFactory_(config->Pusher->Method);
  if (!pusher) {
    return std::unexpected(pusher.error());
  }
  return (*pusher)->PushLUMOData(data);
}

}  // namespace lumo::parser
