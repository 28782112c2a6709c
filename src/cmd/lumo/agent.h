// The agent's process-wide wiring: what the reload task hands each new configuration to.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/collector/collector.h"
#include "internal/exporter/exporter.h"
#include "internal/exporter/server.h"
#include "internal/kernelstatus/collector.h"
#include "internal/parser/parser.h"
#include "internal/parser/round_sinks.h"
#include "internal/selfmonitor/monitor.h"
#include "internal/utils/clock.h"
#include "internal/utils/version.h"

namespace lumo::agent {

inline constexpr const char* AgentVersionText = Version;
inline constexpr std::chrono::seconds ReloadInterval{30};

// Asks the reload task for a reload now (SIGHUP) instead of at the end of its period.
// Thread-safe. Requests made before the task takes one are merged into that one.
class ReloadRequests {
 public:
  void Request();
  // A token that fires at the next Request, or has fired already when one is pending.
  std::stop_token Pending();
  // Takes the pending request, if any, so that a later Request fires again.
  void Take();

 private:
  std::mutex mu_;
  std::stop_source pending_;
};

// The components that follow configuration reloads. Each guards its own settings; the reload
// task holds no lock while calling them.
struct Components {
  config::GlobalEntityPtr entity;
  collector::Collector* collector = nullptr;
  parser::Parser* parser = nullptr;
  parser::ResultFile* resultFile = nullptr;
  parser::RoundPusher* roundPusher = nullptr;
  // Filled by the main thread once the kernel status collector exists; may be empty.
  std::atomic<std::shared_ptr<kernelstatus::Collector>> kernelStatus;
  selfmonitor::MonitorPtr monitor;
  ReloadRequests reloadNow;
  exporter::Exporter* exporter = nullptr;                   // null while exporter.listen is not set
  std::atomic<exporter::AgentEndpoint*> endpoint{nullptr};  // set once the endpoint serves
  // The settings the last applied configuration's rules replaced; reload task only after start.
  config::ResolvedList resolutions;
};

// What the start tells about the loaded configuration, as warnings: each ignored key with its
// line, and each setting the rules replaced. Also routes the pushes' notices about the host
// agent (missing, back) to the entity's logger, and remembers the replaced settings in
// components so that a reload tells only new ones.
void LogStartNotes(const config::Config& conf, const std::string& configPath, Components& components);

// The Prometheus exporter, when exporter.listen is set (read at start only); null otherwise. It
// follows every finished round through parserOptions' round observer and reads what the kernel
// status collector and the monitor publish through components, which must outlive it; it is
// also components.exporter, so reloads reach it.
[[nodiscard]] std::unique_ptr<exporter::Exporter> NewAgentExporter(const config::Config& conf,
                                                                   collector::Collector& collector,
                                                                   Components& components,
                                                                   parser::ParserOptions& parserOptions);

// The exporter's endpoint, serving the exporter's figures followed by the process_* families and
// its liveness and readiness at /-/healthy and /-/ready,
// and components.endpoint from then on. The error of a web configuration file that does not load.
[[nodiscard]] Result<std::unique_ptr<exporter::AgentEndpoint>> StartAgentEndpoint(
    const config::Config& conf, const exporter::Exporter& metrics, Components& components);

// One reload: loads the file and hands the new record to every component, the global entity
// first so a changed logger is in place before the others log. The load validates as the start
// does (config::LoadConfig), so a file the next start would refuse changes nothing here either:
// an ERROR says why and the running settings stay. Settings the rules replaced that the last
// applied file did not have are logged as warnings.
void ReloadOnce(const std::string& configPath, Components& components);

// Logs a warning for each directory the agent writes into (the result directory, the ring
// file's directory when the export is on, the log file's directory) that users other than
// root and the agent could change: files could be planted or replaced there.
void WarnAboutOpenOutputDirs(const config::Config& conf, log::Logger& logger);

// Logs a warning when the TLS key that the web configuration file names is readable by every
// user; nothing when no file is set or it names no key.
void WarnAboutOpenWebConfigKey(const std::string& webConfigFile, log::Logger& logger);

// Every ReloadInterval, and at once on components.reloadNow, ReloadOnce, until stop is
// requested. A request arriving while a reload runs gives one more reload right after it, so
// the file as it was at the request is always read.
void RunReloadTask(std::stop_token stop, Clock& clock, const std::string& configPath, Components& components);

}  // namespace lumo::agent
