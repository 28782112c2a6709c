// The module group: the kernel module is loaded and enabled, holds the configured capture
// rules, publishes a complete status file, and exposes its monitor and atomic write modes.
#include <yaml-cpp/yaml.h>

#include <set>

#include "config/config_file.h"
#include "internal/checker/checker.h"
#include "internal/checker/checks.h"
#include "internal/checker/conf_text.h"
#include "internal/checker/sys.h"
#include "internal/kernelstatus/status_parser.h"
#include "internal/models/models.h"

namespace lumo::checker {
namespace {

using models::CheckItem;

// The value of a module parameter: sysctl first, then its parameter file.
std::optional<std::string> moduleParam(const std::string& sysctlKey, const std::string& paramFile) {
  // A successful sysctl call wins even when it prints nothing: the empty text is returned and the
  // parameter file is not read.
  if (auto [value, found] = getSysctlValue(sysctlKey); found) {
    return value;
  }
  auto content = utils::ReadWholeFile(paramFile);
  if (!content) {
    return std::nullopt;
  }
  return std::string(TrimSpace(*content));
}

// A missing key, a null, a list or a map all read as empty text, so callers need no separate test
// for them. The node is const, so looking up an absent key does not add it.
std::string scalarText(const YAML::Node& node, const char* key) {
  const YAML::Node v = node[key];
  return v.IsDefined() && v.IsScalar() ? v.Scalar() : std::string();
}

// The length is clamped to the vector's size, since an iterator past the end would be undefined
// behaviour for short lists.
std::vector<lumoctlRule> firstRules(const std::vector<lumoctlRule>& rules) {
  return {rules.begin(),
          rules.begin() + static_cast<std::ptrdiff_t>(std::min(rules.size(), ruleDiffPreviewLimit))};
}

// One configured rule expanded into a rule per (source port, destination port) pair; a rule
// whose five values are all empty adds nothing.
void appendExpandedRule(const YAML::Node& node, std::vector<lumoctlRule>* rules) {
  std::string dir = scalarText(node, "dir");
  std::string srcIP = scalarText(node, "src_ip");
  std::string dstIP = scalarText(node, "dst_ip");
  std::string srcPorts = scalarText(node, "src_ports");
  std::string dstPorts = scalarText(node, "dst_ports");
  // This test has to come before the normalizing below: normalizeDir turns an empty direction into
  // "both", after which an all-empty rule could no longer be recognized.
  if (dir.empty() && srcIP.empty() && dstIP.empty() && srcPorts.empty() && dstPorts.empty()) {
    return;
  }
  std::string d = normalizeDir(dir);
  std::string src = normalizeCIDR(srcIP);
  std::string dst = normalizeCIDR(dstIP);
  // splitOrEmpty returns at least one element, so an empty port list still runs its loop once.
  // Source ports "80,443" with no destination ports give two rules, (80, "") and (443, ""), while
  // two ports on each side give four.
  for (const auto& sport : splitOrEmpty(srcPorts)) {
    for (const auto& dport : splitOrEmpty(dstPorts)) {
      rules->push_back(lumoctlRule{d, src, dst, sport, dport});
    }
  }
}

}  // namespace

std::string lumoctlRule::String() const {
  // Doubled braces are fmt's escape for literal ones, so a rule prints as {dir=out src= dst=
  // sport=80 dport=}.
  return fmt::format("{{dir={} src={} dst={} sport={} dport={}}}", dir, srcIP, dstIP, sport, dport);
}

std::string formatRules(const std::vector<lumoctlRule>& rules) {
  std::string out = "[";
  for (size_t i = 0; i < rules.size(); i++) {
    if (i > 0) {
      out += ' ';
    }
    out += rules[i].String();
  }
  return out + "]";
}

// The flag tells whether the command succeeded, not whether it printed something. A successful
// call with no output gives an empty value and true, which callers treat differently from a failed
// call.
std::pair<std::string, bool> getSysctlValue(const std::string& key) {
  auto res = runOutput({"sysctl", "-n", key});
  if (res.err) {
    return {"", false};
  }
  return {std::string(TrimSpace(res.out)), true};
}

std::string normalizeCIDR(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Text that already has a prefix is kept as written, and empty text stays empty, which stands
  // for any address in a rule. Nothing here verifies that the text is an address.
  if (t.empty() || t.find('/') != std::string_view::npos) {
    return std::string(t);
  }
  return std::string(t) + (t.find(':') != std::string_view::npos ? "/128" : "/32");
}

std::vector<std::string> splitOrEmpty(std::string_view text) {
  std::vector<std::string> out;
  std::string_view t = TrimSpace(text);
  while (!t.empty()) {
    size_t comma = t.find(',');
    // Without a further comma the length is npos, and substr takes the rest of the text as the
    // last piece. For " 80, ,443 ," the pieces are "80", "", "443", and the empty one is dropped.
    std::string_view piece = TrimSpace(t.substr(0, comma));
    if (!piece.empty()) {
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    t.remove_prefix(comma + 1);
  }
  // One empty element stands for any port. An empty vector would make the nested loops in
  // appendExpandedRule drop the whole rule.
  if (out.empty()) {
    out.emplace_back();
  }
  return out;
}

std::string normalizeAny(std::string_view v) {
  // Maps the word used in the listing to the empty text used for an unset value in the
  // configuration, so that the two compare equal. The match is exact and case-sensitive.
  return v == "any" ? std::string() : std::string(v);
}

std::string normalizeDir(std::string_view v) {
  std::string_view t = TrimSpace(v);
  // Only the configured side passes through here, and letter case is kept. A listed "BOTH"
  // therefore differs from a configured rule with no direction.
  return t.empty() ? std::string("both") : std::string(t);
}

std::string getExpectedMonitorMode(std::string_view level) {
  // The comparison is case-sensitive: "all" gives "1", and any other level, "ALL" included, gives
  // "0".
  return level == models::LevelAll ? "1" : "0";
}

std::vector<lumoctlRule> parseLumoctlRules(std::string_view output) {
  std::vector<lumoctlRule> rules;
  bool inData = false;
  size_t start = 0;
  // start may equal the size after a final newline, or when the output is empty. substr and find
  // accept that position, the line comes out empty, and the loop leaves through the break below.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line =
        TrimSpace(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) {
      // Rows count only once a line starting with idx has been seen, so text printed before the
      // table is ignored.
      if (line.starts_with("idx")) {
        inData = true;
      } else if (inData) {
        auto f = Fields(line);
        // Fields 1 and 3 to 6 are direction, source, destination and the two ports; field 2, the
        // family, is not compared. The row "0 out ipv4 any any 80 any" gives direction out, source
        // port 80 and empty values elsewhere. Shorter rows are skipped, as the indexes below need
        // seven fields.
        if (f.size() >= 7) {
          // normalizeAny must run first: normalizeCIDR would otherwise turn "any" into "any/32",
          // which no configured rule matches.
          rules.push_back(lumoctlRule{std::string(f[1]), normalizeCIDR(normalizeAny(f[3])),
                                      normalizeCIDR(normalizeAny(f[4])), normalizeAny(f[5]),
                                      normalizeAny(f[6])});
        }
      }
    }
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  return rules;
}

std::vector<lumoctlRule> expandConfigRulesFromText(std::string_view yamlText) {
  std::vector<lumoctlRule> rules;
  try {
    const YAML::Node root = YAML::Load(std::string(yamlText));
    // An empty document loads as null rather than a map and so has no rules. The type is tested at
    // each level before going deeper, and a level of the wrong kind ends with an empty list.
    if (!root.IsMap()) {
      return rules;
    }
    const YAML::Node kernel = root["kernel"];
    if (!kernel.IsDefined() || !kernel.IsMap()) {
      return rules;
    }
    const YAML::Node list = kernel["rules"];
    if (!list.IsDefined() || !list.IsSequence()) {
      return rules;
    }
    for (const auto& node : list) {
      if (node.IsMap()) {
        appendExpandedRule(node, &rules);
      }
    }
  } catch (const YAML::Exception&) {
    // A file that does not parse holds no rules we can read.
  }
  return rules;
}

std::vector<lumoctlRule> expandConfigRules(const std::string& confFile) {
  auto content = config::ReadConfigFile(confFile);
  // An unreadable file gives the same result as one without rules, so checkRulesViaLumoctl then
  // counts every listed rule as extra.
  if (!content) {
    return {};
  }
  return expandConfigRulesFromText(*content);
}

CheckItem checkModuleLoaded() {
  // The item starts out as a failure, and only the branch that finds the module changes the code.
  // A failed lsmod therefore keeps the same code and differs in its message.
  CheckItem item{"module.loaded", models::ErrCodeModuleNotLoaded, "", {}};
  auto res = runOutput({"lsmod"});
  if (res.err) {
    item.Message = fmt::format("执行 lsmod 失败: {}", *res.err);
  } else if (res.out.find("lumo") != std::string::npos) {
    item.ErrCode = models::ErrCodeOK;
    item.Message = "lumo 模块已加载";
  } else {
    item.Message = "lumo 模块未加载（lsmod | grep lumo 无输出）";
  }
  return item;
}

CheckItem checkEnableLUMO() {
  auto [value, found] = getSysctlValue("net.lumo.enable_lumo");
  if (!found) {
    return {"module.enable_lumo",
            models::ErrCodeEnableLUMONotNormal,
            "获取 enable_lumo 失败（sysctl net.lumo.enable_lumo 无输出）",
            {}};
  }
  // getSysctlValue has trimmed the value, so the output "2\n" matches. An empty value from a
  // successful call ends up in the last return, not in the lookup failure above.
  if (value == "2") {
    return {"module.enable_lumo", models::ErrCodeOK, fmt::format("enable_lumo={}（正常）", value), {}};
  }
  return {"module.enable_lumo",
          models::ErrCodeEnableLUMONotNormal,
          fmt::format("enable_lumo={}，期望值为 2（正常运行中）", value),
          {}};
}

std::vector<CheckItem> checkRulesViaLumoctl(const std::string& confFile) {
  CheckItem item{"module.rule", models::ErrCodeRuleMismatch, "", {}};
  auto res = runOutput({"lumoctl", "list"});
  if (res.err) {
    item.Message = fmt::format("lumoctl list 执行失败: {}", *res.err);
    return {item};
  }
  auto actual = parseLumoctlRules(res.out);
  auto expected = expandConfigRules(confFile);
  if (actual.empty() && expected.empty()) {
    item.ErrCode = models::ErrCodeOK;
    item.Message = "规则一致: 配置无规则，lumoctl 无规则";
    return {item};
  }
  // Comparing as sets makes order and repeats irrelevant: two identical configured rules match a
  // single listed one. The loops below still walk the vectors, so differences are reported in
  // their original order.
  const std::set<lumoctlRule> actualSet(actual.begin(), actual.end());
  const std::set<lumoctlRule> expectedSet(expected.begin(), expected.end());
  std::vector<lumoctlRule> missing;
  std::vector<lumoctlRule> extra;
  for (const auto& r : expected) {
    if (!actualSet.contains(r)) {
      missing.push_back(r);
    }
  }
  for (const auto& r : actual) {
    if (!expectedSet.contains(r)) {
      extra.push_back(r);
    }
  }
  if (missing.empty() && extra.empty()) {
    item.ErrCode = models::ErrCodeOK;
    item.Message = fmt::format("规则一致: {} 条规则匹配", actual.size());
    return {item};
  }
  // The totals count the full lists, while each preview is cut to ruleDiffPreviewLimit. With a
  // limit of three, five missing rules are counted as 5 and the first three are printed.
  item.Message = fmt::format("规则不一致: 期望 {} 条, 实际 {} 条", expected.size(), actual.size());
  if (!missing.empty()) {
    auto shown = firstRules(missing);
    item.Message += fmt::format(", 缺失 {} 条(前{}: {})", missing.size(), shown.size(), formatRules(shown));
  }
  if (!extra.empty()) {
    auto shown = firstRules(extra);
    item.Message += fmt::format(", 多余 {} 条(前{}: {})", extra.size(), shown.size(), formatRules(shown));
  }
  return {item};
}

CheckItem checkDebugfsStatusFile(const Options& opts) {
  CheckItem item{"module.debugfs_status", models::ErrCodeDebugfsStatusMissing, "", {}};
  // Only the path's metadata is consulted here; the content is judged by checkDebugfsStatusKeys.
  auto st = statPath(opts.statusPath);
  if (!st) {
    item.Message = fmt::format("debugfs status 不存在或不可读: {}", st.error());
  } else if (S_ISDIR(st->st_mode)) {
    item.Message = fmt::format("debugfs status 路径是目录而非文件: {}", opts.statusPath);
  } else {
    item.ErrCode = models::ErrCodeOK;
    item.Message = fmt::format("debugfs status 可读: {}", opts.statusPath);
  }
  return item;
}

CheckItem checkDebugfsStatusKeys(const Options& opts) {
  CheckItem item{"module.debugfs_status_keys", models::ErrCodeOK, "", {}};
  auto file = kernelstatus::StatusFile::Open(opts.statusPath);
  // The code stays OK when the file cannot be opened, so one absent file counts as one failure,
  // raised by checkDebugfsStatusFile. A failed read is handled the same way below.
  if (!file) {
    item.Message = "skipped: file not readable (covered by module.debugfs_status)";
    return item;
  }
  const auto& keys = kernelstatus::AllKnownKeys;
  auto parsed = kernelstatus::ParseStatus(*file, keys, nullptr);
  if (parsed.err) {
    item.Message = fmt::format("skipped: module.debugfs_status read failed ({})", *parsed.err);
    return item;
  }
  std::vector<std::string> missing;
  // Walking the known keys, not the parsed ones, fixes the order of the missing names and leaves
  // unknown keys in the file without effect.
  for (auto key : keys) {
    if (!parsed.metrics.contains(key)) {
      missing.emplace_back(key);
    }
  }
  if (missing.empty()) {
    item.Message = fmt::format("debugfs status all {} keys present", keys.size());
    return item;
  }
  std::vector<std::string> preview(
      missing.begin(),
      missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), missingKeyPreviewLimit)));
  item.ErrCode = models::ErrCodeDebugfsStatusKeysMissing;
  // The ellipsis appears only when names were cut. With a limit of five, five missing keys are all
  // shown without it, and six show five names followed by "...".
  item.Message =
      fmt::format("debugfs status missing {}/{} keys: [{}{}]", missing.size(), keys.size(),
                  joinStrings(preview, ", "), missing.size() > missingKeyPreviewLimit ? ", ..." : "");
  return item;
}

CheckItem checkMonitorMode(const std::string& confFile, const Options& opts) {
  CheckItem item{"module.monitor_mode", models::ErrCodeOK, "", {}};
  auto actual = moduleParam("net.lumo.monitor_mode", opts.moduleParamDir + "/monitor_mode");
  // Without a value there is nothing to compare, so this is the only failing outcome, and it
  // carries no report data.
  if (!actual) {
    item.ErrCode = models::ErrCodeMonitorModeNotAvailable;
    item.Message = "monitor_mode 参数不可用（内核模块可能不支持）";
    return item;
  }
  std::string level = configuredLevel(confFile);
  std::string expected = getExpectedMonitorMode(level);
  item.ReportData = {{"actual_monitor_mode", *actual}, {"expected_monitor_mode", expected}};
  // A mismatch reaches the host agent through the report data only; the item still passes.
  if (*actual == expected) {
    item.Message = fmt::format("monitor_mode={} (level={})", *actual, level);
  } else {
    item.Message =
        fmt::format("monitor_mode 不一致: actual={}, expected={} (level={})", *actual, expected, level);
  }
  return item;
}

CheckItem checkAtomicWrt(const Options& opts) {
  auto value = moduleParam("net.lumo.atomic_wrt", opts.moduleParamDir + "/atomic_wrt");
  if (!value) {
    return {"module.atomic_wrt",
            models::ErrCodeAtomicWrtNotAvailable,
            "atomic_wrt 参数不可用（内核模块可能不支持）",
            {}};
  }
  // Any value passes and is handed on in the report data; only its absence is an error.
  return {
      "module.atomic_wrt", models::ErrCodeOK, fmt::format("atomic_wrt={}", *value), {{"atomic_wrt", *value}}};
}

std::vector<CheckItem> CheckModule(const std::string& confFile, const Options& opts) {
  // The eBPF items replace the whole module group. configuredSource has already settled an auto
  // setting by this point, so only its result is tested.
  if (configuredSource(confFile) == "ebpf") {
    return CheckEbpfSource(confFile, opts);
  }
  std::vector<CheckItem> items;
  // No item stops the ones after it: with the module absent, each check still adds its own result.
  // The order is part of the result, as the tests compare whole lists.
  items.push_back(checkModuleLoaded());
  items.push_back(checkEnableLUMO());
  for (auto& item : checkRulesViaLumoctl(confFile)) {
    items.push_back(std::move(item));
  }
  items.push_back(checkDebugfsStatusFile(opts));
  items.push_back(checkDebugfsStatusKeys(opts));
  items.push_back(checkMonitorMode(confFile, opts));
  items.push_back(checkAtomicWrt(opts));
  return items;
}

}  // namespace lumo::checker
