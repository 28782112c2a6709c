/*
 * Waits out a first delay, then alternates one guarded check run with one interval wait until a
 * wait reports a stop. A run gets a result from the checker, logs its findings and hands two maps
 * derived from it to the push step. Clock, checker and pusher factory come from one deps object,
 * and the real ones stand in for empty fields.
 */
#include "cmd/lumo/periodic_check.h"

#include "internal/utils/format.h"
#include "internal/utils/guard.h"
#include "internal/utils/log/logger.h"

namespace lumo::agent {

Status pushCheckResult(const config::Config& conf,
                       const std::map<std::string, std::vector<int64_t>>& scopeErrCodes,
                       const std::map<std::string, std::string>& reportData,
                       const CheckPusherFactory& pusherFactory) {
  if (!conf.PushEnabled()) {
    return {};
  }
  auto pusher = pusherFactory ? pusherFactory(conf.Pusher->Method) : api::NewPusher(conf.Pusher->Method);
  // A construction error becomes this function's own status, so the caller logs a rejected method
  // and a failed push the same way.
  if (!pusher) {
    return std::unexpected(pusher.error());
  }
  return (*pusher)->PushCheckResult(scopeErrCodes, reportData);
}

void doSelfCheck(const std::string& confFile, const config::GlobalEntityPtr& entity,
                 const config::Config& conf, const PeriodicCheckDeps& deps) {
  // An exception from the run ends up as text in the second lambda. Without the guard it would
  // leave the loop in runPeriodicCheck and end all later checks too.
  RunGuarded(
      [&] {
        entity->Logger()->Infof("[self-check] 开始执行自检...");
        models::CheckResult result = deps.runCheck
                                         ? deps.runCheck(confFile)
                                         : checker::RunCheck("all", confFile, {}, deps.checkOptions);
        if (result.HasError()) {
          auto logger = entity->Logger();
          logger->Errorf("[self-check] 自检发现 {} 个问题:", result.Errors.size());
          for (const auto& item : result.Errors) {
            logger->Errorf("[self-check]   [errcode={}] {}: {}", item.ErrCode, item.Name, item.Message);
          }
        } else {
          entity->Logger()->Infof("[self-check] 自检通过，共 {} 项全部正常", result.Items.size());
        }

        auto scopeErrCodes = result.ScopeErrCodesMap();
        auto reportData = result.GetReportData();
        // The findings are in the log by now, so a failed push costs only the line with the two
        // maps.
        if (auto pushed = pushCheckResult(conf, scopeErrCodes, reportData, deps.pusherFactory); !pushed) {
          entity->Logger()->Errorf("[self-check] 上报自检结果失败: {}", pushed.error());
          return;
        }
        // Written also when pushing is off: the log then is the only record of the codes.
        entity->Logger()->Infof("[self-check] 自检结果已上报，错误码: {}, 上报信息: {}",
                                FormatMap(scopeErrCodes), FormatMap(reportData));
      },
      [&](const std::string& what, const std::string& /*stack*/) {
        entity->Logger()->Errorf("[self-check] 自检 panic: {}", what);
      });
}

void runPeriodicCheck(const std::string& confFile, config::GlobalEntityPtr entity, config::Config conf,
                      std::stop_token stop, PeriodicCheckDeps deps) {
  const selfCheckConfig& settings = deps.settings;
  if (!settings.enabled) {
    return;
  }
  Clock& clock = deps.clock != nullptr ? *deps.clock : SystemClock();
  // A missing collector section, zero and a negative value all become 1. An interval of 5 gives a
  // first delay of 3 × 5 = 15 minutes, an interval of 0 gives 3.
  int64_t intervalMin = conf.Collector && conf.Collector->IntervalMin > 0 ? conf.Collector->IntervalMin : 1;
  auto firstDelay = std::chrono::minutes(settings.firstCheckCycles * intervalMin);
  entity->Logger()->Infof(
      "[self-check] 定时自检已启动，首次检查将在 {} 后执行（{}个采集周期×{}min），周期 {:.0f} 小时",
      FormatDuration(firstDelay), settings.firstCheckCycles, intervalMin,
      std::chrono::duration<double, std::ratio<3600>>(settings.interval).count());
  // SleepFor returns false when stop was requested, so a stop during the first delay ends the task
  // without a check.
  if (!clock.SleepFor(firstDelay, stop)) {
    return;
  }
  for (;;) {
    doSelfCheck(confFile, entity, conf, deps);
    // The next check counts from the end of this one.
    if (!clock.SleepFor(settings.interval, stop)) {
      return;
    }
  }
}

}  // namespace lumo::agent
