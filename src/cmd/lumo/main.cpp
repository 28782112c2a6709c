// lumo: the in-host TCP latency agent.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/lumo/agent.h"
#include "cmd/lumo/debug_server.h"
#include "cmd/lumo/instance_lock.h"
#include "cmd/lumo/periodic_check.h"
#include "config/config.h"
#include "config/global_entity.h"
#include "internal/api/push.h"
#include "internal/collector/collector.h"
#include "internal/exporter/exporter.h"
#include "internal/exporter/server.h"
#include "internal/kernelstatus/collector.h"
#include "internal/parser/parser.h"
#include "internal/pipeline/pipeline.h"
#include "internal/selfmonitor/monitor.h"
#include "internal/utils/context.h"
#include "internal/utils/flags.h"
#include "internal/utils/format.h"
#include "internal/utils/guard.h"

namespace lumo::agent {
namespace {

// Clean-up steps run in reverse order of registration, at shutdown and when a later start step fails.
class CleanupStack {
 public:
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void RunAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  // Tasks still running (rounds, finalisation, reload) end with the process.
  _exit(status);
}

// Starts a task that lives until the process ends; nothing waits for it at shutdown.
template <class Body>
void startTask(Body body) {
  std::thread(std::move(body)).detach();
}

// startTask inside a failure guard: a fault is logged as "<name> recover panic: ..." with the
// stack and ends only this task.
template <class Body>
void startGuardedTask(std::string_view name, config::GlobalEntityPtr entity, Body body) {
  startTask([name, entity = std::move(entity), body = std::move(body)] {
    RunGuarded(body, [&](const std::string& what, const std::string& stack) {
      entity->Logger()->Errorf("{} recover panic: {};stack:{}", name, what, stack);
    });
  });
}

// The whole shutdown, from the stop signal to the exit, ends within this bound: below the unit's
// TimeoutStopSec, after which the service manager would kill the agent.
constexpr std::chrono::seconds kShutdownBound{5};

// The descriptor limit's soft value raised to the hard one: sockets of the debug server, the
// record files, logs and pushes share it, and the usual soft default of 1024 is small beside
// the hard limit a service gets.
void raiseDescriptorLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Ends the process if the shutdown sequence has not finished within kShutdownBound (a step
// waiting on something that hangs). The logger gets a last moment to write; whatever hangs
// may hold it or the stdio locks, so nothing here waits for them.
void armShutdownDeadline(config::GlobalEntityPtr entity) {
  constexpr auto kLastWrite = std::chrono::milliseconds(500);
  startTask([entity = std::move(entity), kLastWrite] {
    std::this_thread::sleep_for(kShutdownBound - kLastWrite);
    startTask([entity] {
      entity->Logger()->Errorf("shutdown not finished within {}, exiting", FormatDuration(kShutdownBound));
      entity->Logger()->Flush();
    });
    std::this_thread::sleep_for(kLastWrite);
    _exit(0);
  });
}

[[noreturn]] void fatal(CleanupStack& cleanup, const std::string& message) {
  std::cerr << message << std::endl;
  cleanup.RunAll();
  exitProcess(2);
}

int run(int argc, char** argv) {
  // The push status lines go through stdio while log lines are written to the descriptor
  // directly: line buffering keeps them in order and in the journal as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // 1. Command line.
  std::string configPath;
  FlagSet flags("lumo", std::cerr);
  flags.String("conf", &configPath, "../config/conf.yaml", "application config file path");
  flags.Version(std::string("lumo ") + AgentVersionText, std::cout);
  flags.SetUsage([&flags] {
    std::cout << "extending ts user cmdline tool\nusage : lumo_agent [ Options ]\nOptions:" << std::endl;
    std::cerr << flags.Defaults();
  });
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kError:
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }

  InstallFatalSignalStackDump();
  // A reader gone from standard output (a restarted logging pipeline) makes a write fail with
  // EPIPE, handled like any failed write, instead of killing the agent.
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  // SIGTERM and SIGINT (stop) and SIGHUP (reload now) are taken by the main thread only: block
  // them before any other thread starts. Programs the agent runs get the default mask back.
  sigset_t waitSet;
  sigemptyset(&waitSet);
  sigaddset(&waitSet, SIGTERM);
  sigaddset(&waitSet, SIGINT);
  sigaddset(&waitSet, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &waitSet, nullptr);

  CleanupStack cleanup;

  // 2.-4. Version, configuration, global entity.
  api::SetAgentVersion(AgentVersionText);
  auto loaded = config::LoadConfig(configPath);
  if (!loaded) {
    fatal(cleanup, fmt::format("load config failed: {}", loaded.error()));
  }
  config::Config globalConf = std::move(*loaded);
  // Before anything is opened, attached or written: a second agent on the same files stops here.
  auto instanceLock = InstanceLock::Acquire(InstanceLockTargets(globalConf));
  if (!instanceLock) {
    fatal(cleanup, fmt::format("start failed: {}", instanceLock.error()));
  }
  auto entity = config::LoadGlobalEntity(*globalConf.Global);
  if (!entity) {
    fatal(cleanup, fmt::format("load global entity failed: {}", entity.error()));
  }
  config::GlobalEntityPtr globalEntity = *entity;

  // 5. The start logger is closed last.
  log::LoggerPtr startLogger = globalEntity->Logger();
  cleanup.Push([startLogger] { (void)startLogger->Close(); });
  startLogger->Infof("lumo {} starting, configuration {}", AgentVersionText, configPath);
  Components components;
  components.entity = globalEntity;
  LogStartNotes(globalConf, configPath, components);

  // 6.-7. Collector and parser.
  auto collector = collector::NewCollector(globalConf, globalEntity);
  if (!collector) {
    fatal(cleanup, fmt::format("new collector failed: {}", collector.error()));
  }
  parser::ParserOptions parserOptions;
  std::unique_ptr<exporter::Exporter> metrics =
      NewAgentExporter(globalConf, **collector, components, parserOptions);
  // The round's sinks, in the order each round reaches them: the result file, the push, the exporter.
  parser::ResultFile resultFile(globalConf, globalEntity, SystemClock());
  parser::RoundPusher roundPusher(globalConf, globalEntity);
  parserOptions.resultSink = resultFile.Sink();
  parserOptions.pushSink = roundPusher.Sink();
  auto parser = parser::NewParser(globalConf, globalEntity, std::move(parserOptions));
  if (!parser) {
    fatal(cleanup, fmt::format("new parser failed: {}", parser.error()));
  }

  globalEntity->Logger()->Debugf("pid: {}", getpid());
  WarnAboutOpenOutputDirs(globalConf, *globalEntity->Logger());

  // 9. The self-monitor's pusher, when pushing is configured.
  std::shared_ptr<api::Push> selfMonitorPusher;
  if (globalConf.PushEnabled()) {
    auto pusher = api::NewPusher(globalConf.Pusher->Method);
    if (pusher) {
      selfMonitorPusher = std::move(*pusher);
    } else {
      globalEntity->Logger()->Errorf("init pusher for self_monitor failed: {}", pusher.error());
    }
  }

  // 10. The context of the long-running components.
  auto context = Context::WithCancel(Context::Background());
  cleanup.Push([context] { context->Cancel(); });

  // 12. Resource monitor: Stop runs before PrintSummary.
  components.entity = globalEntity;
  components.collector = collector->get();
  components.parser = parser->get();
  components.resultFile = &resultFile;
  components.roundPusher = &roundPusher;
  components.monitor = selfmonitor::Start(context, globalConf, globalEntity, selfMonitorPusher);
  cleanup.Push([monitor = components.monitor] { monitor->PrintSummary(); });
  cleanup.Push([monitor = components.monitor] { monitor->Stop(); });

  // 13. Configuration reload.
  startTask([&] { RunReloadTask({}, SystemClock(), configPath, components); });

  // 14. The round loop; it ends only on a fatal failure, which its guard logs.
  startGuardedTask("pipeline", globalEntity, [&collector, &parser, &metrics] {
    // However the loop ends, the exporter reports collection as stopped from then on.
    struct MarkStopped {
      exporter::Exporter* metrics;
      ~MarkStopped() {
        if (metrics != nullptr) {
          metrics->MarkCollectionStopped();
        }
      }
    } markStopped{metrics.get()};
    pipeline::Run(**collector, **parser);
  });

  // 15. Kernel status counters.
  auto kernelStatus =
      kernelstatus::NewCollector(std::make_shared<const config::Config>(globalConf), globalEntity);
  if (auto readCounters = (*collector)->CounterReader()) {
    kernelStatus->UseStatusSource(std::move(readCounters));
    globalEntity->Logger()->Infof("kernelstatus: counters from the record source {}",
                                  (*collector)->Source()->Name());
  }
  components.kernelStatus.store(kernelStatus);
  startGuardedTask("kernelstatus", globalEntity, [kernelStatus] { kernelStatus->Run({}); });

  // 16. Profiling server, debug mode only (read at start).
  if (globalConf.Global->Debug) {
    startTask([globalEntity] {
      globalEntity->Logger()->Infof("Starting pprof server on {}:{}", DebugServerHost, DebugServerPort);
      if (auto st = ServeDebug(DebugServerHost, DebugServerPort); !st) {
        globalEntity->Logger()->Errorf("pprof server failed: {}", st.error());
      }
    });
  }

  // The Prometheus endpoint; an address that cannot be bound is logged and leaves the agent running.
  std::unique_ptr<exporter::AgentEndpoint> endpoint;
  if (metrics) {
    auto started = StartAgentEndpoint(globalConf, *metrics, components);
    if (!started) {
      fatal(cleanup, fmt::format("start metrics exporter failed: {}", started.error()));
    }
    endpoint = std::move(*started);
  }

  // 17. Periodic self-check.
  startTask(
      [configPath, globalEntity, globalConf] { runPeriodicCheck(configPath, globalEntity, globalConf, {}); });

  // 18. Wait for SIGTERM or SIGINT; SIGHUP reloads the configuration through the reload task.
  int sig = 0;
  for (;;) {
    if (sigwait(&waitSet, &sig) != 0) {
      continue;
    }
    if (sig != SIGHUP) {
      break;
    }
    globalEntity->Logger()->Infof("SIGHUP received, reloading config");
    components.reloadNow.Request();
  }
  armShutdownDeadline(globalEntity);
  globalEntity->Logger()->Infof("{} received, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
  components.monitor->Shutdown();
  // Slow records queued since the last round's flush would be lost with the process.
  if (auto manager = (*parser)->RingLogManager()) {
    if (auto st = manager->Flush(); !st) {
      globalEntity->Logger()->Errorf("flush ring log at shutdown failed: {}", st.error());
    }
  }
  cleanup.RunAll();
  // A logger that replaced the start logger on a reload holds the lines logged since.
  (void)globalEntity->Logger()->Close();
  exitProcess(0);
}

}  // namespace
}  // namespace lumo::agent

int main(int argc, char** argv) {
  return lumo::agent::run(argc, argv);
}
