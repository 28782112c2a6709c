// The agent's process-wide wiring: what the reload task hands each new configuration to.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/collector/collector.h"
#include "internal/exporter/exporter.h"
#include "internal/kernelstatus/collector.h"
#include "internal/parser/parser.h"
#include "internal/selfmonitor/monitor.h"
#include "internal/utils/clock.h"
#include "internal/utils/version.h"

namespace lumo::agent {

inline constexpr const char* AgentVersionText = Version;
inline constexpr std::chrono::seconds ReloadInterval{30};

// The components that follow configuration reloads. Each guards its own settings; the reload
// task holds no lock while calling them.
struct Components {
  config::GlobalEntityPtr entity;
  collector::Collector* collector = nullptr;
  parser::Parser* parser = nullptr;
  // Filled by the main thread once the kernel status collector exists; may be empty.
  std::atomic<std::shared_ptr<kernelstatus::Collector>> kernelStatus;
  selfmonitor::MonitorPtr monitor;
  exporter::Exporter* exporter = nullptr;  // null while exporter.listen is not set
};

// One reload: loads the file and hands the new record to every component, the global entity
// first so a changed logger is in place before the others log. A file that fails to load
// changes nothing.
void ReloadOnce(const std::string& configPath, Components& components);

// Every ReloadInterval, ReloadOnce, until stop is requested.
void RunReloadTask(std::stop_token stop, Clock& clock, const std::string& configPath, Components& components);

}  // namespace lumo::agent
