// The agent's periodic self-check: a first check a few collection intervals after start, then
// one every 12 hours counted from the end of the previous check. Each run logs its findings
// through the entity's current logger (prefix "[self-check] ") and pushes a summary.
//
// Runs on a task of its own; checks never overlap. The configuration given at start fixes the
// first delay and the push settings for the life of the task; the checks themselves re-read
// the configuration file on every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/api/push.h"
#include "internal/checker/checker.h"
#include "internal/models/check_result.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo::agent {

// Built-in settings, not configurable.
struct selfCheckConfig {
  bool enabled = true;
  std::chrono::nanoseconds interval = std::chrono::hours(12);  // end of one check to start of the next
  int64_t firstCheckCycles = 3;                                // collection intervals before the first
};

inline selfCheckConfig defaultSelfCheckConfig() {
  return {};
}

// Makes a pusher from pusher.method.
using CheckPusherFactory = std::function<Result<api::PushPtr>(const std::string& method)>;
// Runs every check item against the configuration file.
using CheckRunner = std::function<models::CheckResult(const std::string& confFile)>;

// What the self-check waits on, runs and pushes through; tests replace each part.
struct PeriodicCheckDeps {
  Clock* clock = nullptr;            // null: the system clock
  CheckPusherFactory pusherFactory;  // empty: api::NewPusher
  CheckRunner runCheck;              // empty: checker::RunCheck("all", confFile, {}, checkOptions)
  checker::Options checkOptions;
  selfCheckConfig settings = defaultSelfCheckConfig();
};

// The task body: logs the start line, waits firstCheckCycles × collector.interval_min minutes
// (1 when not positive), then runs doSelfCheck and waits settings.interval, until stop is
// requested (in the agent it never is). Returns at once when the self-check is disabled.
void runPeriodicCheck(const std::string& confFile, config::GlobalEntityPtr entity, config::Config conf,
                      std::stop_token stop = {}, PeriodicCheckDeps deps = {});

// One run: every check item, the findings logged, the summary pushed. A fault inside the run
// is logged ("[self-check] 自检 panic: ...") and ends only this run.
void doSelfCheck(const std::string& confFile, const config::GlobalEntityPtr& entity,
                 const config::Config& conf, const PeriodicCheckDeps& deps = {});

// Pushes one result through a pusher of pusher.method; does nothing and succeeds when the
// configuration has no pusher section or pusher.push is false.
[[nodiscard]] Status pushCheckResult(const config::Config& conf,
                                     const std::map<std::string, std::vector<int64_t>>& scopeErrCodes,
                                     const std::map<std::string, std::string>& reportData,
                                     const CheckPusherFactory& pusherFactory = {});

}  // namespace lumo::agent
