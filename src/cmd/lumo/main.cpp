// lumo: the in-host TCP latency agent.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cmd/lumo/agent.h"
#include "cmd/lumo/instance_lock.h"
#include "config/config.h"
#include "config/global_entity.h"
#include "internal/api/push.h"
#include "internal/utils/flags.h"
#include "internal/utils/format.h"
#include "internal/utils/guard.h"

namespace lumo::agent {
namespace {

[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  // Tasks still running (rounds, finalisation, reload) end with the process.
  _exit(status);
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
  std::thread([entity = std::move(entity), kLastWrite] {
    std::this_thread::sleep_for(kShutdownBound - kLastWrite);
    std::thread([entity] {
      entity->Logger()->Errorf("shutdown not finished within {}, exiting", FormatDuration(kShutdownBound));
      entity->Logger()->Flush();
    }).detach();
    std::this_thread::sleep_for(kLastWrite);
    _exit(0);
  }).detach();
}

// The configuration file's path from the command line; an exit status when the agent is not
// to run (0 after -h or -version, 2 on an error).
std::variant<std::string, int> parseCommandLine(int argc, char** argv) {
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
  return configPath;
}

// SIGTERM and SIGINT (stop) and SIGHUP (reload now) are taken by the main thread only: blocked
// before any other thread starts. Programs the agent runs get the default mask back.
sigset_t blockStopAndReloadSignals() {
  sigset_t waitSet;
  sigemptyset(&waitSet);
  sigaddset(&waitSet, SIGTERM);
  sigaddset(&waitSet, SIGINT);
  sigaddset(&waitSet, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &waitSet, nullptr);
  return waitSet;
}

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  exitProcess(2);
}

int run(int argc, char** argv) {
  // The push status lines go through stdio while log lines are written to the descriptor
  // directly: line buffering keeps them in order and in the journal as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto parsed = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) {
    return *status;
  }
  const std::string configPath = std::get<std::string>(parsed);

  InstallFatalSignalStackDump();
  // A reader gone from standard output (a restarted logging pipeline) makes a write fail with
  // EPIPE, handled like any failed write, instead of killing the agent.
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  const sigset_t waitSet = blockStopAndReloadSignals();

  api::SetAgentVersion(AgentVersionText);
  auto conf = config::LoadConfig(configPath);
  if (!conf) {
    fatal(fmt::format("load config failed: {}", conf.error()));
  }
  // Before anything is opened, attached or written: a second agent on the same files stops here.
  auto instanceLock = InstanceLock::Acquire(InstanceLockTargets(*conf));
  if (!instanceLock) {
    fatal(fmt::format("start failed: {}", instanceLock.error()));
  }
  auto entity = config::LoadGlobalEntity(*conf->Global);
  if (!entity) {
    fatal(fmt::format("load global entity failed: {}", entity.error()));
  }
  auto agent = Agent::Build(configPath, std::move(*conf), *entity);
  if (!agent) {
    fatal(fmt::format("{}", agent.error()));
  }
  if (auto started = (*agent)->Start(); !started) {
    fatal(fmt::format("{}", started.error()));
  }

  // Wait for SIGTERM or SIGINT; SIGHUP reloads the configuration through the reload task.
  int sig = 0;
  for (;;) {
    if (sigwait(&waitSet, &sig) != 0) {
      continue;
    }
    if (sig != SIGHUP) {
      break;
    }
    (*entity)->Logger()->Infof("SIGHUP received, reloading config");
    (*agent)->RequestReload();
  }
  armShutdownDeadline(*entity);
  (*entity)->Logger()->Infof("{} received, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
  (*agent)->Shutdown();
  // A logger that replaced the start logger on a reload holds the lines logged since.
  (void)(*entity)->Logger()->Close();
  exitProcess(0);
}

}  // namespace
}  // namespace lumo::agent

int main(int argc, char** argv) {
  return lumo::agent::run(argc, argv);
}
