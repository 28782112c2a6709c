/*
 * Checks the two summaries of a CheckResult on hand-built results: error codes grouped by scope,
 * and report data merged into one map.
 */
#include "internal/models/check_result.h"

#include <gtest/gtest.h>

namespace lumo::models {
namespace {

// Fills Errors alone, which is all that ScopeErrCodesMap and HasError read.
CheckResult withErrors(std::vector<int> codes) {
  CheckResult r;
  for (int code : codes) {
    r.Errors.push_back(CheckItem{"x", code, "m", {}});
  }
  return r;
}

TEST(ScopeErrCodesMap, CodesLandInTheirScopeByCodeAlone) {
  using Map = std::map<std::string, std::vector<int64_t>>;
  // Codes keep their order from Errors and are not sorted: 101, 104, 201, 305, 102 gives module
  // 101, 104, 102.
  struct Case {
    std::vector<int> codes;
    Map want;
  };
  const Case cases[] = {
      {{}, {{"module", {}}, {"agent", {}}, {"config", {}}}},
      // agent.resource_limit reports 303: it lands under config.
      {{303}, {{"module", {}}, {"agent", {}}, {"config", {303}}}},
      {{101, 104, 201, 305, 102}, {{"module", {101, 104, 102}}, {"agent", {201}}, {"config", {305}}}},
      // Codes outside 100..399 count as agent.
      {{7, 99, 400, -1, 199, 200, 299, 300, 399},
       {{"module", {199}}, {"agent", {7, 99, 400, -1, 200, 299}}, {"config", {300, 399}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.codes));
    CheckResult r = withErrors(c.codes);
    EXPECT_EQ(r.ScopeErrCodesMap(), c.want);
    EXPECT_EQ(r.HasError(), !c.codes.empty());
  }
}

TEST(GetReportData, MergesReportsLaterItemWins) {
  CheckResult r;
  // Both items carry level, so "all" from the second must replace "old", while
  // actual_monitor_mode, present once, stays.
  r.Reports.push_back(
      CheckItem{"module.monitor_mode", 0, "", {{"actual_monitor_mode", "0"}, {"level", "old"}}});
  r.Reports.push_back(CheckItem{"config.level.report", 0, "", {{"level", "all"}}});
  std::map<std::string, std::string> want{{"actual_monitor_mode", "0"}, {"level", "all"}};
  EXPECT_EQ(r.GetReportData(), want);
  EXPECT_TRUE(CheckResult{}.GetReportData().empty());
}

}  // namespace
}  // namespace lumo::models
