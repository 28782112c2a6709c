// The config group: the configuration file exists, parses, and holds complete resource limits,
// a valid level and positive thresholds. Except for the parse, every value is read with the
// line-based getConfSectionValue, so a flow-style file parses but reads as empty.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "config/config_file.h"
#include "internal/checker/checker.h"
#include "internal/checker/checks.h"
#include "internal/checker/conf_text.h"
#include "internal/checker/sys.h"
#include "internal/checker/web_config_check.h"
#include "internal/models/models.h"

namespace lumo::checker {
namespace {

using models::CheckItem;

// The value or "" when the file cannot be read.
std::string confValue(const std::string& confFile, std::string_view section, std::string_view key) {
  // An unreadable file looks like a missing key from here on, so the value checks report "not
  // configured" for it. The read error itself is reported by checkConfParseable.
  auto v = getConfSectionValue(confFile, section, key);
  return v ? *v : std::string();
}

// A number that reads as a finite 32-bit float: optional sign, then decimal digits with an
// optional fraction and exponent. inf, nan and finite values beyond the float range do not
// read: the agent refuses them too.
std::optional<float> parseFloat32(std::string_view s) {
  // body is only used to check the syntax without the sign; the conversion below works on s, so
  // the sign still counts.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    body.remove_prefix(1);
  }
  size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" read while "." and a lone sign do
  // not.
  size_t digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
    i++, digits++;
  }
  if (i < body.size() && body[i] == '.') {
    i++;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
      i++, digits++;
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    i++;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      i++;
    }
    size_t expDigits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
      i++, expDigits++;
    }
    // An exponent mark needs at least one digit after it: "1e5" reads, "1e" and "1e+" do not.
    if (expDigits == 0) {
      return std::nullopt;
    }
  }
  // The whole text must be used up. For "10ms" the scan stops at index 2 of 4, so the unit makes
  // the value invalid instead of being ignored.
  if (i != body.size()) {
    return std::nullopt;
  }
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  std::string text(s);
  double d = std::strtod(text.c_str(), nullptr);
  // The range is judged after narrowing: 1e40 is finite as a double but infinite as a float, so it
  // is refused, while 3.4e38 still fits. A tiny value such as 1e-50 narrows to 0 and is then
  // refused by the caller's test for a positive number.
  float f = static_cast<float>(d);
  if (std::isinf(f)) {
    return std::nullopt;
  }
  return f;
}

// At most one issue for the threshold key of section, "" when the value is fine.
std::string thresholdIssue(const std::string& confFile, std::string_view section, const std::string& key) {
  // The tests run from missing to unreadable to not positive, so a key yields the first that
  // applies. The messages quote the text as configured, not the parsed number.
  std::string value(TrimSpace(confValue(confFile, section, key)));
  if (value.empty()) {
    return fmt::format("{} 未配置", key);
  }
  auto f = parseFloat32(value);
  if (!f) {
    return fmt::format("{} 值无效: {}", key, value);
  }
  if (*f <= 0) {
    return fmt::format("{} 必须大于0, 当前值: {}", key, value);
  }
  return "";
}

std::vector<std::string> thresholdIssues(const std::string& confFile, std::string_view section,
                                         const std::vector<std::string>& keys) {
  // Issues keep the order of keys, which makes the joined message predictable.
  std::vector<std::string> issues;
  for (const auto& key : keys) {
    if (auto issue = thresholdIssue(confFile, section, key); !issue.empty()) {
      issues.push_back(std::move(issue));
    }
  }
  return issues;
}

}  // namespace

std::string configuredLevel(const std::string& confFile) {
  // An absent or empty level, or an unreadable file, becomes the default level. Any other text is
  // returned unchanged and unchecked, so callers may receive an invalid level such as "ALL";
  // judging it is left to checkLevel.
  std::string level(TrimSpace(confValue(confFile, "parser", "level")));
  return level.empty() ? std::string(models::LevelDefault) : level;
}

// The same two keys are required whatever the level. Their order here is the order of the issues
// in the message of checkThresholdConfig.
std::vector<std::string> getRequiredThresholds(const std::string& /*level*/) {
  return {"send_threshold_ms", "recv_threshold_ms"};
}

CheckItem checkConfFileExist(const std::string& confFile) {
  CheckItem item{"config.file.exist", models::ErrCodeOK, "", {}};
  auto st = statPath(confFile);
  // Every stat failure gets the same code; only the message tells an absent file from one that
  // could not be looked up.
  if (!st) {
    item.ErrCode = models::ErrCodeConfigFileNotExist;
    item.Message = isNotExist(st.error()) ? fmt::format("配置文件不存在: {}", confFile)
                                          : fmt::format("访问配置文件失败: {}", st.error());
    return item;
  }
  item.Message = fmt::format("配置文件存在: {}", confFile);
  return item;
}

CheckItem checkConfParseable(const std::string& confFile) {
  // The item starts out as failed, so each early return below only has to set its message. Success
  // is set at the very end, once the sections have been found.
  CheckItem item{"config.file.parse", models::ErrCodeConfigParseFailed, "", {}};
  auto content = config::ReadConfigFile(confFile);
  if (!content) {
    item.Message = fmt::format("读取配置文件失败: {}", content.error());
    return item;
  }
  auto root = config::ParseConfigYAML(*content);
  if (!root) {
    item.Message = fmt::format("配置文件 YAML 格式错误: {}", root.error());
    return item;
  }
  // Only the names of the top-level keys are collected. A section with an empty value, as in
  // "parser:", counts as present, and an empty document leaves the set empty so that all the
  // required names are reported.
  std::set<std::string> present;
  if (root->IsMap()) {
    for (const auto& kv : *root) {
      if (kv.first.IsScalar()) {
        present.insert(kv.first.Scalar());
      }
    }
  } else if (!root->IsNull()) {
    // Mark counts lines from zero, so one is added to give the line number an editor shows.
    item.Message =
        fmt::format("配置文件 YAML 格式错误: yaml: line {}: the top level is not a mapping of sections",
                    root->Mark().line + 1);
    return item;
  }
  std::vector<std::string> missing;
  for (const char* section : {"global", "collector", "parser", "pusher", "resource_limit"}) {
    if (!present.contains(section)) {
      missing.emplace_back(section);
    }
  }
  if (!missing.empty()) {
    item.Message = fmt::format("配置文件缺少必要 section: {}", joinStrings(missing, ", "));
    return item;
  }
  item.ErrCode = models::ErrCodeOK;
  item.Message = "配置文件格式正常（YAML 解析成功，包含所有必要 section）";
  return item;
}

CheckItem checkResourceLimitConfig(const std::string& confFile) {
  CheckItem item{"config.resource_limit", models::ErrCodeOK, "", {}};
  auto read = [&](std::string_view key) {
    // Quotes are trimmed once more because the reader removes only the enclosing pair: "'50'"
    // comes back as '50' and becomes 50 here.
    return std::string(trimChars(confValue(confFile, "resource_limit", key), "\"'"));
  };
  std::string cpuCores = read("cpu_cores");
  std::string cpuUsage = read("cpu_usage_limit");
  std::string memory = read("memory_limit");
  // The two limits are required, and both gaps are reported together. cpu_cores may be absent,
  // which the success message shows as not bound to cores. Only presence is tested here, not the
  // form of the values.
  std::vector<std::string> missing;
  if (cpuUsage.empty()) {
    missing.emplace_back("cpu_usage_limit 未配置");
  }
  if (memory.empty()) {
    missing.emplace_back("memory_limit 未配置");
  }
  if (!missing.empty()) {
    item.ErrCode = models::ErrCodeConfigIncomplete;
    item.Message = fmt::format("资源限制配置不完整: {}", joinStrings(missing, "; "));
    return item;
  }
  item.Message = fmt::format("资源限制配置完整（cpu_cores={}, cpu_usage_limit={}, memory_limit={}）",
                             cpuCores.empty() ? "(未绑核)" : cpuCores, cpuUsage, memory);
  return item;
}

CheckItem checkLevel(const std::string& confFile) {
  std::string level = configuredLevel(confFile);
  // The comparison uses the effective level, so a file that sets none passes with the default.
  if (models::IsValidLevel(level)) {
    return {"config.level", models::ErrCodeOK, fmt::format("parser.level={} 配置合法", level), {}};
  }
  return {"config.level",
          models::ErrCodeModeOrLevelInvalid,
          fmt::format("parser.level={} 不合法, 合法值: default, all", level),
          {}};
}

CheckItem checkThresholdConfig(const std::string& confFile) {
  std::string level = configuredLevel(confFile);
  auto issues = thresholdIssues(confFile, "parser", getRequiredThresholds(level));
  if (!issues.empty()) {
    return {"config.threshold",
            models::ErrCodeThresholdNotSet,
            fmt::format("level={} 下阈值配置异常: {}", level, joinStrings(issues, "; ")),
            {}};
  }
  return {"config.threshold", models::ErrCodeOK, fmt::format("level={} 下所有必要阈值已正确配置", level), {}};
}

CheckItem checkDelayExportThresholdConfig(const std::string& confFile) {
  // Only "false" and "0", in any letter case, skip the check. A missing key or another word, "no"
  // included, leaves the thresholds required.
  std::string enabled(TrimSpace(confValue(confFile, "delay_export", "enabled")));
  for (auto& c : enabled) {
    // tolower is undefined for negative values other than EOF, so a byte above 127 has to pass
    // through unsigned char first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (enabled == "false" || enabled == "0") {
    return {"config.delay_export.threshold", models::ErrCodeOK, "delay_export 已禁用，跳过导出阈值检查", {}};
  }
  auto issues =
      thresholdIssues(confFile, "delay_export", {"send_exceed_threshold_ms", "recv_exceed_threshold_ms"});
  if (!issues.empty()) {
    return {"config.delay_export.threshold",
            models::ErrCodeThresholdNotSet,
            fmt::format("delay_export 导出阈值配置异常: {}", joinStrings(issues, "; ")),
            {}};
  }
  return {"config.delay_export.threshold", models::ErrCodeOK, "delay_export 收发导出阈值已正确配置", {}};
}

CheckItem reportLevel(const std::string& confFile) {
  // Reports the level without judging it, so this item passes even when checkLevel fails on the
  // same text.
  std::string level = configuredLevel(confFile);
  return {"config.level.report",
          models::ErrCodeOK,
          fmt::format("当前采集配置: level={}", level),
          {{"level", level}}};
}

std::vector<CheckItem> CheckConfig(const std::string& confFile, const Options& /*opts*/) {
  // Without a file the remaining checks would only repeat its absence as missing values, so the
  // existence item is returned alone.
  std::vector<CheckItem> items{checkConfFileExist(confFile)};
  if (items.front().ErrCode != models::ErrCodeOK) {
    return items;
  }
  // The line-based reads work on a file that is not valid YAML, so the rest run regardless.
  items.push_back(checkConfParseable(confFile));
  items.push_back(checkResourceLimitConfig(confFile));
  items.push_back(checkLevel(confFile));
  items.push_back(checkThresholdConfig(confFile));
  items.push_back(checkDelayExportThresholdConfig(confFile));
  items.push_back(reportLevel(confFile));
  // The web items are appended after the fixed ones, whose positions therefore do not depend on
  // how many follow.
  for (auto& item : checkWebConfig(confFile)) {
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace lumo::checker
