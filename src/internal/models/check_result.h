// Results of the self-check: one CheckItem per examined thing, gathered into a CheckResult
// for one scope. Shared by the checker, the check tool and the agent's periodic self-check.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::models {

// A group of check items: "module", "agent" or "config"; any other text selects all three.
using CheckScope = std::string;

inline constexpr std::string_view CheckScopeAll = "all";
inline constexpr std::string_view CheckScopeModule = "module";
inline constexpr std::string_view CheckScopeAgent = "agent";
inline constexpr std::string_view CheckScopeConfig = "config";

// Error codes of the check items. 1xx: kernel module, 2xx: agent, 3xx: configuration.
inline constexpr int ErrCodeOK = 0;

inline constexpr int ErrCodeModuleNotLoaded = 101;
inline constexpr int ErrCodeEnableLUMONotNormal = 102;
inline constexpr int ErrCodeRuleMismatch = 104;
inline constexpr int ErrCodePortInvalid = 105;  // reserved: no item reports it
inline constexpr int ErrCodeDebugfsStatusMissing = 106;
inline constexpr int ErrCodeDebugfsStatusKeysMissing = 107;
inline constexpr int ErrCodeMonitorModeNotAvailable = 108;
inline constexpr int ErrCodeAtomicWrtNotAvailable = 109;
// The eBPF record source (collector.source: ebpf) in place of the module.
inline constexpr int ErrCodeEbpfBtfUnreadable = 110;
inline constexpr int ErrCodeEbpfCgroupInvalid = 111;
inline constexpr int ErrCodeEbpfProbesNotAttached = 112;
// The send path sees only a container's cgroup: its cgroup namespace is not the host's.
inline constexpr int ErrCodeEbpfCgroupNotHost = 113;

inline constexpr int ErrCodeAgentNotRunning = 201;
inline constexpr int ErrCodeResultFileNotExist = 202;
inline constexpr int ErrCodeResultStale = 203;
inline constexpr int ErrCodeResultZeroDelay = 204;
inline constexpr int ErrCodeKelpNotRunning = 205;
inline constexpr int ErrCodeResultInvalid = 206;
// The agent's latest round is not in the result file: its append failed (models/result_state.h).
inline constexpr int ErrCodeResultWriteFailed = 207;

inline constexpr int ErrCodeConfigFileNotExist = 301;
inline constexpr int ErrCodeConfigParseFailed = 302;
inline constexpr int ErrCodeResourceLimitNotSet = 303;
inline constexpr int ErrCodeConfigIncomplete = 304;
inline constexpr int ErrCodeThresholdNotSet = 305;
inline constexpr int ErrCodeModeOrLevelInvalid = 306;
inline constexpr int ErrCodeWebConfigInvalid = 307;  // does not load, or a file it names is unreadable
inline constexpr int ErrCodeWebConfigKeyOpen = 308;  // the TLS key is readable by every user

struct CheckItem {
  std::string Name;  // dotted, first part "module", "agent" or "config"
  int ErrCode = ErrCodeOK;
  std::string Message;  // set whether the item passed or not
  // Values reported upstream even when the item passed; empty when there are none.
  std::map<std::string, std::string> ReportData;

  bool operator==(const CheckItem&) const = default;
};

struct CheckResult {
  CheckScope Scope;                // exactly as given to RunCheck
  std::vector<CheckItem> Items;    // every item that ran and was not skipped, in run order
  std::vector<CheckItem> Errors;   // the items of Items with a non-zero code, same order
  std::vector<CheckItem> Reports;  // the items of Items with report data, same order

  bool HasError() const { return !Errors.empty(); }

  // Every entry of every item of Reports; for a key in several items the later one wins.
  std::map<std::string, std::string> GetReportData() const;

  // Exactly the keys "module", "agent" and "config", each with the codes of Errors that fall
  // in its range (100-199, 200-299, 300-399), in order. The scope goes by code alone: a code
  // outside 100-399 counts as "agent", and agent.resource_limit's 303 counts as "config".
  std::map<std::string, std::vector<int64_t>> ScopeErrCodesMap() const;
};

}  // namespace lumo::models
