/*
 * Condenses a CheckResult for its consumers: report entries merge into one map, and error codes
 * are grouped by number into three scopes.
 */
#include "internal/models/check_result.h"

namespace lumo::models {

std::map<std::string, std::string> CheckResult::GetReportData() const {
  std::map<std::string, std::string> out;
  for (const auto& item : Reports) {
    for (const auto& [k, v] : item.ReportData) {
      out[k] = v;
    }
  }
  return out;
}

std::map<std::string, std::vector<int64_t>> CheckResult::ScopeErrCodesMap() const {
  std::map<std::string, std::vector<int64_t>> out{
      {std::string(CheckScopeModule), {}},
      {std::string(CheckScopeAgent), {}},
      {std::string(CheckScopeConfig), {}},
  };
  for (const auto& item : Errors) {
    // Agent is the fallback, so it takes 200-299 without a test of its own, and also strays such
    // as 7 or 400.
    std::string_view scope = CheckScopeAgent;
    if (item.ErrCode >= 100 && item.ErrCode <= 199) {
      scope = CheckScopeModule;
    } else if (item.ErrCode >= 300 && item.ErrCode <= 399) {
      scope = CheckScopeConfig;
    }
    out[std::string(scope)].push_back(item.ErrCode);
  }
  return out;
}

}  // namespace lumo::models
