// The individual check items and the helpers behind them. Callers use checker.h; this header
// is for the checker's own sources, its tests and its fuzz targets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/checker/cgroup_limits.h"
#include "internal/checker/checker.h"
#include "internal/checker/result_file.h"
#include "internal/checker/systemd.h"
#include "internal/models/check_result.h"
#include "internal/models/source_counters.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo::checker {

// ---- configuration items ----

models::CheckItem checkConfFileExist(const std::string& confFile);
models::CheckItem checkConfParseable(const std::string& confFile);
models::CheckItem checkResourceLimitConfig(const std::string& confFile);
models::CheckItem checkLevel(const std::string& confFile);
models::CheckItem checkThresholdConfig(const std::string& confFile);
models::CheckItem checkDelayExportThresholdConfig(const std::string& confFile);
models::CheckItem reportLevel(const std::string& confFile);

// The keys of section parser that the threshold item examines, whatever the level.
std::vector<std::string> getRequiredThresholds(const std::string& level);

// parser.level trimmed, "default" when empty or unreadable.
std::string configuredLevel(const std::string& confFile);

// ---- kernel module items ----

// One capture rule as compared: direction, addresses in prefix notation ("" for any),
// one source and one destination port entry ("" for any).
struct lumoctlRule {
  std::string dir;
  std::string srcIP;
  std::string dstIP;
  std::string sport;
  std::string dport;

  bool operator==(const lumoctlRule&) const = default;
  auto operator<=>(const lumoctlRule&) const = default;
  // "{dir=%s src=%s dst=%s sport=%s dport=%s}"
  std::string String() const;
};

// "[" the rules' text forms separated by spaces "]".
std::string formatRules(const std::vector<lumoctlRule>& rules);

models::CheckItem checkModuleLoaded();
models::CheckItem checkEnableLUMO();
std::vector<models::CheckItem> checkRulesViaLumoctl(const std::string& confFile);
models::CheckItem checkDebugfsStatusFile(const Options& opts);
models::CheckItem checkDebugfsStatusKeys(const Options& opts);
models::CheckItem checkMonitorMode(const std::string& confFile, const Options& opts);
models::CheckItem checkAtomicWrt(const Options& opts);

// `sysctl -n key`: (output trimmed, true), or ("", false) when the command fails.
std::pair<std::string, bool> getSysctlValue(const std::string& key);

// The rows after the "idx" header of `lumoctl list`: fields 2, 4, 5, 6, 7 of rows with at
// least seven white-space separated fields.
std::vector<lumoctlRule> parseLumoctlRules(std::string_view output);
// kernel.rules of the configuration, one rule per (source port, destination port) pair.
std::vector<lumoctlRule> expandConfigRules(const std::string& confFile);
std::vector<lumoctlRule> expandConfigRulesFromText(std::string_view yamlText);
std::string normalizeCIDR(std::string_view text);
std::vector<std::string> splitOrEmpty(std::string_view text);
std::string normalizeAny(std::string_view v);
std::string normalizeDir(std::string_view v);
std::string getExpectedMonitorMode(std::string_view level);

// ---- eBPF source items (collector.source: ebpf) ----

// collector.source of the configuration, "module" when empty or unreadable; "auto" is resolved
// as the agent resolves it at start (config::ChooseSource), on the watch directory as it is now.
std::string configuredSource(const std::string& confFile);
models::CheckItem checkEbpfBtf(const std::string& btfPath);
models::CheckItem checkEbpfCgroup(const std::string& confFile, const std::string& mountinfo,
                                  const std::string& cgroupNamespace = "/proc/self/ns/cgroup");
// The programs of the agent running with confFile loaded and each held by an attachment.
models::CheckItem checkEbpfProbes(const std::string& confFile, const Options& opts);
// The ids of the BPF programs the agents whose configuration is confFile hold (a program's
// descriptor or a link's, from <procDir>/<pid>/fdinfo); nullopt when no such agent runs. An
// agent is a process named lumo; its configuration is its -conf flag, else ../config/conf.yaml,
// resolved in its own root and working directory.
std::optional<std::set<uint32_t>> agentProgramIds(const std::string& confFile, const std::string& procDir);
// The prog_id fields of one descriptor's fdinfo text.
std::vector<uint32_t> fdinfoProgramIds(std::string_view fdinfo);
// The counters of the probes of the agent running with confFile (records per stage, losses),
// read from their map.
models::CheckItem checkEbpfCounters(const std::string& confFile, const Options& opts);
// The item for counters read, or why they could not be read.
models::CheckItem EbpfCountersItem(const Result<models::SourceCounters>& counters);
// The module group's items for the eBPF source.
std::vector<models::CheckItem> CheckEbpfSource(const std::string& confFile, const Options& opts);

inline constexpr size_t missingKeyPreviewLimit = 5;
inline constexpr size_t ruleDiffPreviewLimit = 3;

// ---- agent items ----

models::CheckItem checkAgentService();
models::CheckItem checkKelpExist(const Options& opts);
models::CheckItem checkServiceResourceLimit(const std::string& confFile, const Options& opts);
std::vector<models::CheckItem> checkResultFile(bool agentJustStarted, int64_t intervalSec,
                                               const std::string& resultPath, const Options& opts);

// collector.interval_min as whole minutes, 1 when empty, not an integer or not positive.
int64_t getIntervalMin(const std::string& confFile);
// The result file: "result" in parser.output_dir, or in opts.defaultOutputDir when that is empty;
// a relative directory starts at the agent's working directory (agentWorkingDirectory).
std::string resultFilePath(const std::string& confFile, const Options& opts);
// The mismatch text of the configured cpu_cores against the unit's CPUAffinity; "" when none.
std::string cpuAffinityMismatch(const std::string& cpuCores, const std::string& affinity);

}  // namespace lumo::checker
