// What the resource monitor publishes at each report: the period's condensed figures and the
// health derived from them, for readers outside the monitor (the Prometheus exporter).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/clock.h"

namespace lumo::selfmonitor {

// "normal", "warn", "critical", "unknown" (no limit known), "error" (no sample in the period).
using Level = std::string_view;
inline constexpr Level LevelNormal = "normal";
inline constexpr Level LevelWarn = "warn";
inline constexpr Level LevelCritical = "critical";
inline constexpr Level LevelUnknown = "unknown";
inline constexpr Level LevelError = "error";

struct PeriodSnapshot {
  double AvgRssBytes = 0;
  double PeriodMaxRssBytes = 0;
  double MaxRssBytes = 0;
  double MemRatio = 0;
  Level MemLevel = LevelUnknown;
  double AvgCgroupUsageBytes = 0;
  double AvgCpuPct = 0;
  double PeriodMaxCpuPct = 0;
  double MaxCpuPct = 0;
  double CpuRatio = 0;
  Level CpuLevel = LevelUnknown;
};

struct HealthResult {
  bool Healthy = true;
  std::vector<std::string> Reasons;

  double Value() const { return Healthy ? 1 : 0; }
  // The reasons joined by ",", or "none".
  std::string Reason() const;
};

// One report, immutable once published.
struct Report {
  SysTime At;
  PeriodSnapshot Period;
  HealthResult Health;
  int64_t MemReadErrors = 0;
  int64_t CpuReadErrors = 0;
  uint64_t MemLimitBytes = 0;  // 0: no memory limit
  double CpuQuotaPct = 0;      // 0: no CPU limit; percent of one processor
};

}  // namespace lumo::selfmonitor
