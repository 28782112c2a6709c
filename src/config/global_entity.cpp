/*
 * Turns the log section of a configuration into a logger and keeps that logger current across
 * reloads. Loading checks the settings, makes the logger and only then the entity, so a failure
 * leaves no half-built object. An update compares the new settings with the last applied ones,
 * then leaves the logger alone, adjusts it or swaps in a new one.
 */
#include "config/global_entity.h"

namespace lumo::config {
namespace {

const Log& logSection(const Global& global) {
  // Static because a reference to it is returned and must outlive the call.
  static const Log empty;
  return global.Log ? *global.Log : empty;
}

}  // namespace

log::Config buildLogConfig(const Log& l) {
  log::Config c;
  // An out-of-range level becomes -1 instead of losing its high bits, which would turn 4294967297
  // into 1.
  c.Level = static_cast<int>(l.Level < INT32_MIN || l.Level > INT32_MAX ? -1 : l.Level);
  c.EnableStdout = l.EnableStdout;
  c.EnableFile = l.EnableFile;
  c.FilePath = l.FilePath;
  c.MaxFileSizeMB = l.MaxFileSizeMB;
  c.MaxFileBackups = l.MaxFileBackups;
  c.RingBufferSize = l.RingBufferSize;
  c.FlushInterval = std::chrono::milliseconds(l.FlushInterval);
  c.FlushBatchSize = l.FlushBatchSize;
  c.AsyncWrite = l.GetAsyncWrite();
  return c;
}

Status CheckLogSettings(const Global& global) {
  const Log& l = logSection(global);
  if (l.EnableFile && l.FilePath.empty()) {
    return std::unexpected(Error("file path is empty"));
  }
  return {};
}

Result<GlobalEntityPtr> LoadGlobalEntity(const Global& global) {
  if (auto st = CheckLogSettings(global); !st) {
    return std::unexpected(st.error());
  }
  log::Config conf = buildLogConfig(logSection(global));
  auto logger = log::NewLogger(conf);
  if (!logger) {
    return std::unexpected(logger.error());
  }
  GlobalEntityPtr entity(new GlobalEntity());
  entity->debug_ = global.Debug;
  entity->debugLogIntervalSec_ = global.DebugLogIntervalSec;
  entity->lastLogConf_ = conf;
  entity->logger_.store(*logger);
  return entity;
}

void GlobalEntity::UpdateConfig(const Global& global) {
  std::lock_guard lock(mu_);
  debug_ = global.Debug;
  debugLogIntervalSec_ = global.DebugLogIntervalSec;
  log::Config next = buildLogConfig(logSection(global));
  if (next == lastLogConf_) {
    return;
  }
  auto current = logger_.load();
  if (current && !current->NeedRecreate(next)) {
    current->UpdateConfig(next);
    lastLogConf_ = next;
    return;
  }
  auto fresh = log::NewLogger(next);
  if (!fresh) {
    // lastLogConf_ still holds the old settings here, so the same configuration counts as a change
    // at the next call.
    return;
  }
  logger_.store(*fresh);
  lastLogConf_ = next;
}

}  // namespace lumo::config
