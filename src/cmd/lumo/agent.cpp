/*
 * Assembles the agent's collector, parser, sinks, monitor and exporter, starts their background
 * tasks, and carries configuration reloads to them. Build creates the parts in dependency order
 * without starting the round loop; Start then launches the monitor, the reload task, the loop and
 * the endpoint. A reload runs on its own thread: RunReloadTask sleeps, ReloadOnce loads and checks
 * the file, and Agent::Reload hands the result to each part. The tasks are detached and several
 * use the Agent through its pointer, so it has to outlive them. Shutdown flushes the queued slow
 * records before the teardown actions run.
 */
#include "cmd/lumo/agent.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>

#include "cmd/lumo/debug_server.h"
#include "cmd/lumo/periodic_check.h"
#include "internal/api/kelp_pusher.h"
#include "internal/checker/web_config_check.h"
#include "internal/pipeline/pipeline.h"
#include "internal/utils/guard.h"
#include "internal/utils/safe_open.h"

namespace lumo::agent {

namespace {

void logResolved(log::Logger& logger, const config::Resolved& r) {
  logger.Warnf("warning: configuration {}", r.Message);
}

// Starts a task that lives until the process ends; nothing waits for it at shutdown.
template <class Body>
void startTask(Body body) {
  // The thread owns the moved body, but whatever the body captures by pointer or reference has to
  // outlive the thread.
  std::thread(std::move(body)).detach();
}

// startTask inside a failure guard: a fault is logged as "<name> recover panic: ..." with the
// stack and ends only this task.
template <class Body>
void startGuardedTask(std::string_view name, config::GlobalEntityPtr entity, Body body) {
  // The name is captured as a view, not a copy, so it must point to text that lasts as long as the
  // task, as a string literal does.
  startTask([name, entity = std::move(entity), body = std::move(body)] {
    RunGuarded(body, [&](const std::string& what, const std::string& stack) {
      entity->Logger()->Errorf("{} recover panic: {};stack:{}", name, what, stack);
    });
  });
}

}  // namespace

void LogStartNotes(const config::Config& conf, const std::string& configPath, ReloadState& state) {
  auto logger = state.entity->Logger();
  // Ignored keys are most often typos; say so once, with where they are.
  for (const auto& key : conf.UnknownKeys) {
    logger->Warnf("warning: unknown configuration key {} (line {} of {}) is ignored", key.Path, key.Line,
                  configPath);
  }
  for (const auto& r : conf.Resolutions) {
    logResolved(*logger, r);
  }
  // ReloadOnce compares against this list, so a resolution already logged here is not repeated at
  // the first reload.
  state.resolutions = conf.Resolutions;
  // The callback keeps its own copy of the entity pointer and asks it for the logger at each
  // notice, so it does not depend on the local logger above.
  api::ProcessHostAgentWatch().SetNotice([entity = state.entity](bool problem, const std::string& text) {
    if (problem) {
      entity->Logger()->Errorf("{}", text);
    } else {
      entity->Logger()->Infof("{}", text);
    }
  });
}

void WarnAboutOpenOutputDirs(const config::Config& conf, log::Logger& logger) {
  // A set, because the results, the export and the log may share a directory, which should be
  // warned about once.
  std::set<std::string> dirs;
  auto add = [&](const std::string& dir) {
    // Normalizing makes different spellings meet: "/var/./log" and "/var/log" become one entry. An
    // empty path stands for the working directory.
    dirs.insert(std::filesystem::absolute(dir.empty() ? "." : dir).lexically_normal().string());
  };
  add(conf.Parser && !conf.Parser->OutputDir.empty() ? conf.Parser->OutputDir
                                                     : std::string(parser::DefaultOutputDir));
  if (conf.DelayExport && conf.DelayExport->IsEnabled()) {
    add(conf.DelayExport->OutputDir);
  }
  if (conf.Global && conf.Global->Log && conf.Global->Log->EnableFile) {
    // A bare file name such as "agent.log" has an empty parent path, which add turns into the
    // working directory.
    add(std::filesystem::path(conf.Global->Log->FilePath).parent_path().string());
  }
  for (const std::string& dir : dirs) {
    if (std::string why = utils::OthersCanChangeDir(dir); !why.empty()) {
      logger.Warnf(
          "output directory {} can be changed by other users: {}; files the agent writes there could be "
          "planted or replaced",
          dir, why);
    }
  }
}

// This only warns and never holds up the endpoint: startEndpoint calls it after the endpoint has
// started.
void WarnAboutOpenWebConfigKey(const std::string& webConfigFile, log::Logger& logger) {
  if (webConfigFile.empty()) {
    return;
  }
  auto files = checker::ReadWebConfigFiles(webConfigFile);
  if (!files) {
    return;  // the endpoint's own loader has accepted it; nothing to add
  }
  if (std::string open = checker::KeyOpenToEveryone(files->keyFile); !open.empty()) {
    logger.Warnf(
        "warning: exporter web config {}: TLS key {} is readable by every user ({}); make it readable "
        "by the agent only (chmod 600)",
        webConfigFile, files->keyFile, open);
  }
}

// Loading and the log check both come before the first change, so a file that fails either one
// leaves the running settings and the remembered resolutions as they were.
void ReloadOnce(const std::string& configPath, ReloadState& state, const ApplyConfig& apply) {
  auto loaded = config::LoadConfig(configPath);
  if (!loaded) {
    state.entity->Logger()->Errorf("reload config failed: {}", loaded.error());
    return;
  }
  if (auto st = config::CheckLogSettings(*loaded->Global); !st) {
    state.entity->Logger()->Errorf("reload config failed: load global entity failed: {}", st.error());
    return;
  }
  state.entity->UpdateConfig(*loaded->Global);
  for (const auto& r : loaded->Resolutions) {
    // Only the preceding load is compared. A resolution that stays is logged once, while one that
    // disappears and later returns is logged again.
    if (std::find(state.resolutions.begin(), state.resolutions.end(), r) == state.resolutions.end()) {
      logResolved(*state.entity->Logger(), r);
    }
  }
  state.resolutions = loaded->Resolutions;
  if (apply) {
    apply(*loaded);
  }
  state.entity->Logger()->Debugf(
      "config hot reloaded and updated to collector/parser/self_monitor/kernelstatus");
}

// The stop source serves as a one-shot flag that can also wake a sleeper. Repeated requests before
// the next Take merge into one reload.
void ReloadRequests::Request() {
  std::lock_guard lock(mu_);
  pending_.request_stop();
}

std::stop_token ReloadRequests::Pending() {
  std::lock_guard lock(mu_);
  return pending_.get_token();
}

void ReloadRequests::Take() {
  std::lock_guard lock(mu_);
  // A stop source cannot be reset, so a used one is replaced. An unused one must stay, or tokens
  // already handed out by Pending would miss the next request.
  if (pending_.stop_requested()) {
    pending_ = std::stop_source();
  }
}

void RunReloadTask(std::stop_token stop, Clock& clock, const std::string& configPath, ReloadState& state,
                   const ApplyConfig& apply) {
  while (!stop.stop_requested()) {
    {
      // The period's sleep ends early on stop or on a reload request.
      std::stop_source wake;
      // If the token is already stopped, the callback runs at once in its constructor, so a stop
      // or request made before this point still cuts the sleep short. Both callbacks are declared
      // after wake and so are destroyed before it.
      std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
      std::stop_callback onRequest(state.reloadNow.Pending(), [&wake] { wake.request_stop(); });
      (void)clock.SleepFor(ReloadInterval, wake.get_token());
    }
    if (stop.stop_requested()) {
      return;
    }
    // Cleared before the file is read: a request that arrives during the reload stays pending and
    // causes another pass. Clearing afterwards would lose it, although the file may have changed
    // after it was read.
    state.reloadNow.Take();
    ReloadOnce(configPath, state, apply);
  }
}

Agent::Agent(std::string configPath, config::Config conf, config::GlobalEntityPtr entity)
    : configPath_(std::move(configPath)), conf_(std::move(conf)), state_{.entity = std::move(entity)} {}

Result<std::unique_ptr<Agent>> Agent::Build(std::string configPath, config::Config conf,
                                            config::GlobalEntityPtr entity) {
  std::unique_ptr<Agent> agent(new Agent(std::move(configPath), std::move(conf), std::move(entity)));
  Agent& a = *agent;
  const config::GlobalEntityPtr& e = a.state_.entity;

  // The start logger is closed last.
  a.teardown_->closeStartLogger = OnExit([startLogger = e->Logger()] { (void)startLogger->Close(); });
  e->Logger()->Infof("lumo {} starting, configuration {}", AgentVersionText, a.configPath_);
  LogStartNotes(a.conf_, a.configPath_, a.state_);

  auto collector = collector::NewCollector(a.conf_, e);
  if (!collector) {
    return std::unexpected(Errorf("new collector failed: {}", collector.error()));
  }
  a.collector_ = std::move(*collector);
  // Needs collector_ to be set, because newExporter reads its source and keeps its raw pointer. It
  // must also precede the parser, whose options take the exporter's round observer.
  a.exporter_ = a.newExporter();
  // The round's sinks, in the order each round reaches them.
  a.resultFile_ = std::make_unique<parser::ResultFile>(a.conf_, e, SystemClock());
  a.roundPusher_ = std::make_unique<parser::RoundPusher>(a.conf_, e);
  parser::ParserOptions parserOptions{.resultSink = a.resultFile_->Sink(),
                                      .pushSink = a.roundPusher_->Sink()};
  if (a.exporter_) {
    parserOptions.roundObserver = a.exporter_->RoundObserver();
  }
  auto parser = parser::NewParser(a.conf_, e, std::move(parserOptions));
  if (!parser) {
    return std::unexpected(Errorf("new parser failed: {}", parser.error()));
  }
  a.parser_ = std::move(*parser);

  e->Logger()->Debugf("pid: {}", getpid());
  WarnAboutOpenOutputDirs(a.conf_, *e->Logger());

  // The self-monitor's pusher, when pushing is configured.
  if (a.conf_.PushEnabled()) {
    auto pusher = api::NewPusher(a.conf_.Pusher->Method);
    // A failure here is logged but does not fail Build; the monitor is then started without a new
    // pusher.
    if (pusher) {
      a.selfMonitorPusher_ = std::move(*pusher);
    } else {
      e->Logger()->Errorf("init pusher for self_monitor failed: {}", pusher.error());
    }
  }

  // The context of the long-running components.
  a.context_ = Context::WithCancel(Context::Background());
  a.teardown_->cancelContext = OnExit([context = a.context_] { context->Cancel(); });

  // Kernel status counters.
  a.kernelStatus_ = kernelstatus::NewCollector(std::make_shared<const config::Config>(a.conf_), e);
  // The reader is installed before Start launches the kernel status task. Without one, the
  // collector keeps its default status source.
  if (auto readCounters = a.collector_->CounterReader()) {
    a.kernelStatus_->UseStatusSource(std::move(readCounters));
    e->Logger()->Infof("kernelstatus: counters from the record source {}", a.collector_->Source()->Name());
  }
  return agent;
}

// Returns null when no listen address is configured, so users of exporter_ check it first.
std::unique_ptr<exporter::Exporter> Agent::newExporter() {
  if (!conf_.Exporter || conf_.Exporter->Listen.empty()) {
    return nullptr;
  }
  // Read by scrapes only, which begin once the endpoint serves: the monitor is started by then.
  exporter::Sources sources;
  // Captures this instead of the pointer, because kernelStatus_ and monitor_ are filled in after
  // the exporter is built; until then the callbacks report null.
  sources.kernelStatus = [this] { return kernelStatus_ ? kernelStatus_->LastStatus() : nullptr; };
  sources.selfMonitor = [this] { return monitor_ ? monitor_->LastReport() : nullptr; };
  sources.collectionPaused = [c = collector_.get()] { return c->GetStopCollect(); };
  sources.sourceProblem = [c = collector_.get()]() -> std::string {
    if (c->Source() != nullptr) {
      return {};  // the probes are attached for the agent's lifetime
    }
    // A listing error gives its own message, an empty listing names the watched directory, and an
    // empty string means there is no problem.
    auto files = c->ListFiles();
    if (!files) {
      return files.error().message();
    }
    return files->empty() ? fmt::format("no record files in {}", c->getWatchDir()) : std::string();
  };
  exporter::Options options{.version = AgentVersionText, .processMetrics = true};
  if (const auto* source = collector_->Source()) {
    for (auto& [interval, method] : source->StageMethods()) {
      options.stageMethods.push_back({interval, method});
    }
  }
  return std::make_unique<exporter::Exporter>(conf_, std::move(sources), std::move(options));
}

Result<std::unique_ptr<exporter::AgentEndpoint>> Agent::startEndpoint() {
  const exporter::Exporter& metrics = *exporter_;
  // The render and health callbacks hold a reference to the exporter, so it must outlive the
  // endpoint.
  auto endpoint = exporter::AgentEndpoint::Start(
      *conf_.Exporter, [&metrics](exporter::Format format) { return metrics.Render(format); }, state_.entity);
  if (endpoint) {
    (*endpoint)->SetHealth({.healthy = [&metrics] { return metrics.Liveness(); },
                            .ready = [&metrics] { return metrics.Readiness(); }});
    WarnAboutOpenWebConfigKey(conf_.Exporter->WebConfigFile, *state_.entity->Logger());
  }
  return endpoint;
}

Status Agent::Start() {
  const config::GlobalEntityPtr& e = state_.entity;
  // The reload task starts right after the monitor, whose ticks take its settings: a reload is
  // seen at the monitor's next tick.
  monitor_ = selfmonitor::Start(context_, conf_, e, selfMonitorPusher_);
  // The action holds its own copy of the monitor pointer. Stop comes before the summary is
  // printed.
  teardown_->stopMonitor = OnExit([monitor = monitor_] {
    monitor->Stop();
    monitor->PrintSummary();
  });
  startTask([this] {
    // The empty stop token can never be stopped, so this loop runs until the process ends.
    RunReloadTask({}, SystemClock(), configPath_, state_, [this](config::Config& conf) { Reload(conf); });
  });

  // The round loop; it ends only on a fatal failure, which its guard logs.
  startGuardedTask("pipeline", e, [this] {
    // However the loop ends, the exporter reports collection as stopped from then on.
    OnExit markStopped([metrics = exporter_.get()] {
      if (metrics != nullptr) {
        metrics->MarkCollectionStopped();
      }
    });
    pipeline::Run(*collector_, *parser_);
  });

  startGuardedTask("kernelstatus", e, [kernelStatus = kernelStatus_] { kernelStatus->Run({}); });

  // Profiling server, debug mode only (read at start).
  if (conf_.Global->Debug) {
    // Although e is a reference to a member, this capture copies the pointer itself, so the task
    // holds its own.
    startTask([e] {
      e->Logger()->Infof("Starting pprof server on {}:{}", DebugServerHost, DebugServerPort);
      if (auto st = ServeDebug(DebugServerHost, DebugServerPort); !st) {
        e->Logger()->Errorf("pprof server failed: {}", st.error());
      }
    });
  }

  // The Prometheus endpoint; an address that cannot be bound is logged and leaves the agent running.
  if (exporter_) {
    auto endpoint = startEndpoint();
    if (!endpoint) {
      teardown_.reset();
      return std::unexpected(Errorf("start metrics exporter failed: {}", endpoint.error()));
    }
    endpoint_ = std::move(*endpoint);
  }

  // The path and configuration are copied for the detached task. It keeps the settings from the
  // start, since Reload does not touch this copy.
  startTask([configPath = configPath_, e, conf = conf_] { runPeriodicCheck(configPath, e, conf, {}); });
  return {};
}

// Runs on the reload task's thread while the round loop is working. A part that refuses the new
// settings is logged and the others are still updated.
void Agent::Reload(config::Config& conf) {
  const config::GlobalEntityPtr& e = state_.entity;
  if (auto st = collector_->UpdateConfig(conf, e); !st) {
    e->Logger()->Errorf("update collector config failed: {}", st.error());
  }
  if (auto st = parser_->UpdateConfig(conf, e); !st) {
    e->Logger()->Errorf("update parser config failed: {}", st.error());
  } else {
    // The sinks follow the parser: they take the new settings only when it accepted them, so the
    // two do not drift apart.
    resultFile_->UpdateConfig(conf);
    roundPusher_->UpdateConfig(conf);
  }
  // Gets a shared copy of its own, because conf belongs to ReloadOnce and is gone when that
  // returns.
  kernelStatus_->UpdateConfig(std::make_shared<const config::Config>(conf), e);
  monitor_->UpdateConfig(conf);
  if (exporter_) {
    exporter_->UpdateConfig(conf);
  }
  if (endpoint_) {
    // When the new file has no exporter section, the running endpoint is given a default one.
    endpoint_->UpdateConfig(conf.Exporter.value_or(config::Exporter{}));
  }
}

// Call only after Start, which sets monitor_.
void Agent::Shutdown() {
  monitor_->Shutdown();
  // Slow records queued since the last round's flush would be lost with the process.
  if (auto manager = parser_->RingLogManager()) {
    if (auto st = manager->Flush(); !st) {
      state_.entity->Logger()->Errorf("flush ring log at shutdown failed: {}", st.error());
    }
  }
  // Comes last because the teardown closes the start logger, and a failed flush above still has to
  // be logged.
  teardown_.reset();
}

}  // namespace lumo::agent
