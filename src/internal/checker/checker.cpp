/*
 * Runs the check groups picked by a scope name, then filters their joined items by the skip
 * patterns. The groups finish before a pattern is looked at, so skipping hides an item without
 * saving its work. What survives lands in the result's item list and, as it applies, in its error
 * and report lists.
 */
#include "internal/checker/checker.h"

#include <iostream>

#include <fmt/format.h>

namespace lumo::checker {

bool skipMatches(const std::string& name, const std::string& pattern) {
  if (pattern.empty()) {
    return false;
  }
  // The dots pin where a match starts, and the last form leaves its end open: "res" selects
  // "agent.result.exist", while "agen" and "elp" both miss "agent.kelp".
  return name == pattern || name.starts_with(pattern + ".") || name.find("." + pattern) != std::string::npos;
}

models::CheckResult RunCheck(const models::CheckScope& scope, const std::string& confFile,
                             const std::vector<std::string>& skip, const Options& opts) {
  std::string conf = confFile;
  if (conf.empty()) {
    std::ostream& out = opts.noticeOut != nullptr ? *opts.noticeOut : std::cout;
    out << fmt::format("[提示] 未指定配置文件，使用默认路径: {}\n", opts.defaultConfFile);
    conf = opts.defaultConfFile;
  }

  models::CheckResult result;
  result.Scope = scope;
  std::vector<models::CheckItem> items;
  auto append = [&items](std::vector<models::CheckItem> group) {
    for (auto& item : group) {
      items.push_back(std::move(item));
    }
  };
  if (scope == models::CheckScopeAgent) {
    append(CheckAgent(conf, opts));
  } else if (scope == models::CheckScopeConfig) {
    append(CheckConfig(conf, opts));
  } else if (scope == models::CheckScopeModule) {
    append(CheckModule(conf, opts));
  } else {
    append(CheckModule(conf, opts));
    append(CheckAgent(conf, opts));
    append(CheckConfig(conf, opts));
  }

  for (auto& item : items) {
    bool skipped = false;
    for (const auto& pattern : skip) {
      if (skipMatches(item.Name, pattern)) {
        skipped = true;
        break;
      }
    }
    if (skipped) {
      continue;
    }
    if (item.ErrCode != models::ErrCodeOK) {
      result.Errors.push_back(item);
    }
    if (!item.ReportData.empty()) {
      result.Reports.push_back(item);
    }
    // The move comes last because the error and report lists copy the item, and one item can enter
    // both.
    result.Items.push_back(std::move(item));
  }
  return result;
}

}  // namespace lumo::checker
