// The agent's process-wide wiring: the Agent that builds, starts, reloads and ends every
// component, and the reload task that hands it each new configuration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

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
#include "internal/utils/context.h"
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

// What the reload task keeps between reloads: the global entity (a changed logger is in place
// before anything else logs), the settings the last applied configuration's rules replaced, and
// the requests for a reload now. Reload task only after start, but for reloadNow.
struct ReloadState {
  config::GlobalEntityPtr entity;
  config::ResolvedList resolutions;
  ReloadRequests reloadNow;
};

// Hands a loaded and validated configuration to the components after the global entity; the
// collector may complete it (as at start) before the others take it.
using ApplyConfig = std::function<void(config::Config&)>;

// What the start tells about the loaded configuration, as warnings: each ignored key with its
// line, and each setting the rules replaced. Also routes the pushes' notices about the host
// agent (missing, back) to the entity's logger, and remembers the replaced settings in state so
// that a reload tells only new ones.
void LogStartNotes(const config::Config& conf, const std::string& configPath, ReloadState& state);

// One reload: loads the file and hands the new record to the global entity first, so a changed
// logger is in place before the others log, then to apply. The load validates as the start does
// (config::LoadConfig), so a file the next start would refuse changes nothing here either: an
// ERROR says why and the running settings stay. Settings the rules replaced that the last applied
// file did not have are logged as warnings.
void ReloadOnce(const std::string& configPath, ReloadState& state, const ApplyConfig& apply = {});

// Logs a warning for each directory the agent writes into (the result directory, the ring
// file's directory when the export is on, the log file's directory) that users other than
// root and the agent could change: files could be planted or replaced there.
void WarnAboutOpenOutputDirs(const config::Config& conf, log::Logger& logger);

// Logs a warning when the TLS key that the web configuration file names is readable by every
// user; nothing when no file is set or it names no key.
void WarnAboutOpenWebConfigKey(const std::string& webConfigFile, log::Logger& logger);

// Every ReloadInterval, and at once on state.reloadNow, ReloadOnce, until stop is requested. A
// request arriving while a reload runs gives one more reload right after it, so the file as it
// was at the request is always read.
void RunReloadTask(std::stop_token stop, Clock& clock, const std::string& configPath, ReloadState& state,
                   const ApplyConfig& apply = {});

// Runs a step when destroyed, once; an empty one does nothing.
class OnExit {
 public:
  OnExit() = default;
  explicit OnExit(std::function<void()> step) : step_(std::move(step)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  OnExit& operator=(OnExit&& other) noexcept {
    step_ = std::exchange(other.step_, nullptr);
    return *this;
  }
  ~OnExit() {
    if (step_) {
      step_();
    }
  }

 private:
  std::function<void()> step_;
};

// The agent's composition root. Build makes every component before any task starts, in the
// order of the members below; Start starts the tasks (the self-monitor's among them) and the
// metrics endpoint; the reload task hands each new configuration to Reload; Shutdown ends the
// agent. Once started, the Agent lives until the process ends: its tasks are never joined.
//
// Teardown is member order. The effects the end undoes (the monitor stopped and its summary
// logged, the components' context cancelled, the start logger closed, in that order) are the
// members of Teardown: Shutdown runs them, and so does a Start that fails, and the destruction
// of an Agent whose Build failed, after the components made so far.
class Agent {
 public:
  // Logs the start line and the start notes, then makes the collector, the exporter (when
  // exporter.listen is set), the result file and the push (the round's sinks), the parser, the
  // self-monitor's pusher and context, and the kernel status collector. Errors, as the start
  // prints them: "new collector failed: ...", "new parser failed: ...".
  [[nodiscard]] static Result<std::unique_ptr<Agent>> Build(std::string configPath, config::Config conf,
                                                            config::GlobalEntityPtr entity);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the self-monitor, the reload task, the round loop, the kernel status counters, the
  // profiling server (in debug mode), the metrics endpoint and the periodic self-check. Once
  // only. The error "start metrics exporter failed: ..." (a web configuration file that does not
  // load) comes after Teardown; the tasks started run on until the process ends.
  [[nodiscard]] Status Start();
  // Hands a loaded configuration to every component; called by the reload task after the
  // global entity took it.
  void Reload(config::Config& conf);
  // A reload at once instead of at the end of the period (SIGHUP); any thread.
  void RequestReload() { state_.reloadNow.Request(); }
  // The monitor's final report, the flush of the slow records queued since the last round, then
  // Teardown. The caller ends the process.
  void Shutdown();

 private:
  Agent(std::string configPath, config::Config conf, config::GlobalEntityPtr entity);
  // The Prometheus exporter, when exporter.listen is set (read at start only); null otherwise.
  // It reads what the collector, the monitor and the kernel status collector publish.
  std::unique_ptr<exporter::Exporter> newExporter();
  // The exporter's endpoint, serving the exporter's figures followed by the process_* families
  // and its liveness and readiness at /-/healthy and /-/ready. The error of a web configuration
  // file that does not load.
  Result<std::unique_ptr<exporter::AgentEndpoint>> startEndpoint();

  struct Teardown {
    OnExit closeStartLogger;
    OnExit cancelContext;
    OnExit stopMonitor;  // Stop, then PrintSummary
  };

  const std::string configPath_;
  config::Config conf_;
  ReloadState state_;
  std::optional<Teardown> teardown_{std::in_place};
  std::unique_ptr<collector::Collector> collector_;
  std::unique_ptr<exporter::Exporter> exporter_;
  std::unique_ptr<parser::ResultFile> resultFile_;
  std::unique_ptr<parser::RoundPusher> roundPusher_;
  std::unique_ptr<parser::Parser> parser_;
  std::shared_ptr<api::Push> selfMonitorPusher_;
  ContextPtr context_;
  selfmonitor::MonitorPtr monitor_;  // from Start
  std::shared_ptr<kernelstatus::Collector> kernelStatus_;
  std::unique_ptr<exporter::AgentEndpoint> endpoint_;  // from Start; null while exporter.listen is not set
};

}  // namespace lumo::agent
