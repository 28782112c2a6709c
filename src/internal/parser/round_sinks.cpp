/*
 * Carries a finished RoundReport to the result file and to the host agent. Both classes reduce the
 * configuration to plain values under mu_, and the work then takes copies of them, so no file or
 * network call runs while mu_ is held. On the file side, Write and RecordStat take recordMu_ first
 * and reach mu_ through beginRound's getters; nothing takes the two in the opposite order. A
 * RoundAppend that is dropped without Commit leaves the round out of the file. On the push side,
 * Push builds the metric groups and sends them through PushLUMOData, which makes a new pusher for
 * the data it is given.
 */
#include "internal/parser/round_sinks.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/api/push_parts.h"
#include "internal/utils/format.h"

namespace lumo::parser {
namespace {

using SysTime = std::chrono::system_clock::time_point;

std::string outputDirOf(const config::Config& conf) {
  return conf.Parser && !conf.Parser->OutputDir.empty() ? conf.Parser->OutputDir
                                                        : std::string(DefaultOutputDir);
}

// An absent section and a configured 0 both give the default of 50, so 0 does not mean "no limit".
// A negative value passes through unchanged and is turned into "never rotate" by
// getResultMaxSizeBytes.
int64_t resultMaxSizeMBOf(const config::Config& conf) {
  const int64_t mb = conf.Parser ? conf.Parser->ResultMaxSizeMB : 0;
  return mb == 0 ? DefaultResultMaxSizeMB : mb;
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
  // Parents come first, by recursion: for "/a/b/c" with only "/a" present, the calls go down to
  // "/a", which passes the stat, and then "/a/b" and "/a/b/c" are made on the way back. A slash at
  // index 0 ends the descent, as the root needs no creating.
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(path.substr(0, slash), mode); !parent) {
      return parent;
    }
  }
  // EEXIST counts as success because another thread or process may create the directory between
  // the stat above and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(SysError("mkdir", path, errno));
  }
  return {};
}

// Normalising is purely textual and does not touch the file system: "/opt/lumo_agent/" and
// "/opt/lumo_agent" both give "/opt/lumo_agent/result".
std::string resultPath(const std::string& dir) {
  return (std::filesystem::path(dir) / ResultFileName).lexically_normal().string();
}

// A default-constructed time, the clock's epoch, stands for "not set" in the report.
std::optional<SysTime> timeIfSet(SysTime t) {
  return t == SysTime{} ? std::nullopt : std::optional<SysTime>(t);
}

}  // namespace

ResultFile::ResultFile(const config::Config& conf, config::GlobalEntityPtr entity, Clock& clock)
    : outputDir_(outputDirOf(conf)),
      resultMaxSizeMB_(resultMaxSizeMBOf(conf)),
      entity_(std::move(entity)),
      clock_(clock) {
  // Goes through the member entity_, since the parameter of that name has already been moved from.
  PrepareResultFile(resultPath(outputDir_), *entity_->Logger());
}

void ResultFile::UpdateConfig(const config::Config& conf) {
  std::unique_lock lock(mu_);
  outputDir_ = outputDirOf(conf);
  resultMaxSizeMB_ = resultMaxSizeMBOf(conf);
}

std::string ResultFile::getOutputDir() const {
  std::shared_lock lock(mu_);
  return outputDir_;
}

int64_t ResultFile::getResultMaxSizeBytes() const {
  constexpr int64_t kMB = 1048576;
  std::shared_lock lock(mu_);
  const int64_t mb = resultMaxSizeMB_;
  if (mb < 0) {
    return 0;
  }
  // Saturates instead of overflowing: 50 gives 52428800, while anything above 8796093022207 MB
  // would not fit in int64_t once multiplied and gives the largest value.
  return mb > std::numeric_limits<int64_t>::max() / kMB ? std::numeric_limits<int64_t>::max() : mb * kMB;
}

void ResultFile::Write(const RoundReport& report) {
  if (report.Keys.empty()) {
    return;
  }
  constexpr std::string_view kDataType = "STATS";
  const log::LoggerPtr logger = entity_->Logger();
  if (report.Approximated > 0) {
    logger->Infof(
        "[{}] percentiles approximated (within 1%) from {} delays: the round stored its limit of {} delays "
        "(parser.percentile_max_delays)",
        kDataType, report.Approximated, report.StoredDelayCap);
  }
  if (!report.Pod) {
    for (const RoundKeyResult& key : report.Keys) {
      const std::string text = ResultBlockText(key);
      logger->Infof("[{}] {}", kDataType, text);
      // Each host block is a round of its own in the file, so one that fails does not take the
      // others with it. RecordStat locks recordMu_ itself, which is why this branch must not hold
      // it.
      RecordStat(fmt::format("[{}]\n{} {}", kDataType, FormatRFC3339(clock_.Now()), text));
    }
    return;
  }
  logger->Infof("[{}] Pod级别统计: 共 {} 个 source_ip", kDataType, report.Keys.size());
  // The round goes to the result file whole or not at all (see RoundAppend), in batches of
  // whole blocks so that memory stays at one batch however many addresses the round holds.
  constexpr size_t kBatchBytes = 1 << 20;
  // Held until the whole pod round is written. The mutex is not recursive, so this branch calls
  // beginRound directly; calling RecordStat from here would lock it a second time.
  std::lock_guard serialize(recordMu_);
  std::unique_ptr<RoundAppend> round = beginRound();
  std::string batch;
  for (const RoundKeyResult& key : report.Keys) {
    const std::string text = ResultBlockText(key);
    logger->Infof("[{}][{}] {}", kDataType, key.SourceIP, text);
    // Without an open round the loop still goes on, so that the remaining blocks reach the log.
    if (!round) {
      continue;
    }
    fmt::format_to(std::back_inserter(batch), "[{}][{}]\n{} {}", kDataType, key.SourceIP,
                   FormatRFC3339(clock_.Now()), text);
    // Tested after a whole block was added, so a batch may exceed 1 MiB by up to one block.
    if (batch.size() >= kBatchBytes) {
      if (!round->Write(batch)) {
        round.reset();
      }
      batch.clear();
    }
  }
  // Writes the blocks gathered since the last full batch, which may be none, and commits only if
  // no earlier batch failed.
  if (round && round->Write(batch)) {
    round->Commit();
  }
}

std::unique_ptr<RoundAppend> ResultFile::beginRound() {
  const std::string dir = getOutputDir();
  if (auto st = mkdirAll(dir, 0755); !st) {
    entity_->Logger()->Errorf("failed to create dir {}: {}", dir, st.error());
    return nullptr;
  }
  return RoundAppend::Begin(resultPath(dir), getResultMaxSizeBytes(), clock_.Now(), *entity_->Logger());
}

void ResultFile::RecordStat(std::string_view text) {
  std::lock_guard serialize(recordMu_);
  if (auto round = beginRound(); round && round->Write(text)) {
    round->Commit();
  }
}

RoundPusher::RoundPusher(const config::Config& conf, config::GlobalEntityPtr entity, PusherFactory factory,
                         size_t partBytes)
    : entity_(std::move(entity)),
      factory_(factory ? std::move(factory) : PusherFactory(api::NewPusher)),
      partBytes_(partBytes) {
  UpdateConfig(conf);
}

void RoundPusher::UpdateConfig(const config::Config& conf) {
  std::unique_lock lock(mu_);
  push_ = conf.Pusher && conf.Pusher->Push;
  method_ = conf.Pusher ? conf.Pusher->Method : std::string();
}

// Both values are copied under one lock, so a reload cannot pair the old push flag with the new
// method.
std::pair<bool, std::string> RoundPusher::settings() const {
  std::shared_lock lock(mu_);
  return {push_, method_};
}

void RoundPusher::Push(const RoundReport& report) {
  if (!settings().first || report.Keys.empty()) {
    return;
  }
  const log::LoggerPtr logger = entity_->Logger();
  const std::optional<SysTime> roundStart = timeIfSet(report.RoundStart);
  const std::optional<SysTime> roundEnd = timeIfSet(report.RoundEnd);
  // Once a push failed every attempt the host agent is gone: the round's other parts are not
  // tried, so a pod round does not spend minutes failing part after part.
  bool pushFailed = false;
  int notPushed = 0;
  // With five parts of which the second fails, the first is sent, the second logs its error and
  // the last three are only counted in notPushed.
  auto push = [&](api::PushList part) {
    if (pushFailed) {
      notPushed++;
      return;
    }
    if (auto st = PushLUMOData(api::PushData(std::move(part))); !st) {
      entity_->Logger()->Errorf("push lumo data failed: {}", st.error());
      pushFailed = true;
    }
  };
  // A single pod address has a non-empty SourceIP and takes the other branch, so its metrics still
  // get the source_ip tag.
  if (report.Keys.size() == 1 && report.Keys[0].SourceIP.empty()) {
    api::PushList one;
    one.emplace_back(AgentMetricGroup(report.Keys[0], roundStart, roundEnd));
    push(std::move(one));
  } else {
    // A pod round's groups go out in parts while they are built (see PushParts); per-address
    // groups are pushed side by side, so every metric carries its address.
    api::PushParts parts(push, partBytes_);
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
    logger->Errorf("push lumo data: {} more part(s) of the round not pushed after a failed push", notPushed);
  }
}

Status RoundPusher::PushLUMOData(const api::PushData& data) {
  // Settings are read again for each part, so a reload in the middle of a round applies to its
  // next part; once push is off, that part is dropped and reported as success.
  auto [on, method] = settings();
  if (!on) {
    return {};
  }
  auto pusher = factory_(method);
  if (!pusher) {
    return std::unexpected(pusher.error());
  }
  return (*pusher)->PushLUMOData(data);
}

}  // namespace lumo::parser
