#include "config/config.h"

#include <cmath>
#include <iostream>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/config_file.h"
#include "internal/models/models.h"
#include "internal/utils/format.h"

namespace lumo::config {
namespace {

// A value in the file that does not fit its field.
struct DecodeError {
  std::string message;
};

std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a sequence";
    default: return Quote(n.Scalar());
  }
}

template <class T>
const char* typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else {
    return "string";
  }
}

// ---- keys the file holds that nothing reads ----
//
// The decode below marks every (mapping, key) pair it looks at, through scalar(),
// optionalScalar() and section(); afterwards every key of the file that was not looked at is
// reported as unknown. A new key therefore needs no list of its own: decoding it through those
// helpers makes it known. Keys that other programs read from this file and the decode does not
// belong in keysReadElsewhere.

// "section.key" paths read by other readers of the file (the checks), not by the agent.
constexpr std::string_view keysReadElsewhere[] = {
    "resource_limit.cpu_cores",
    "resource_limit.cpu_usage_limit",
    "resource_limit.memory_limit",
};

// The (mapping, key) pairs one decode looked at; installed for the time of that decode. A
// mapping is known by where it starts in the text, the same whichever handle reaches it.
struct SeenKeys {
  std::vector<std::pair<int, std::string>> pairs;

  bool contains(const YAML::Node& map, const std::string& key) const {
    const int pos = map.Mark().pos;
    for (const auto& [p, k] : pairs) {
      if (p == pos && k == key) {
        return true;
      }
    }
    return false;
  }
};
thread_local SeenKeys* seenKeys = nullptr;

struct SeenKeysScope {
  explicit SeenKeysScope(SeenKeys* seen) { seenKeys = seen; }
  ~SeenKeysScope() { seenKeys = nullptr; }
  SeenKeysScope(const SeenKeysScope&) = delete;
  SeenKeysScope& operator=(const SeenKeysScope&) = delete;
};

void markSeen(const YAML::Node& parent, const char* key) {
  if (seenKeys != nullptr) {
    seenKeys->pairs.emplace_back(parent.Mark().pos, key);
  }
}

bool readElsewhere(const std::string& path) {
  for (std::string_view known : keysReadElsewhere) {
    if (known == path ||
        (known.starts_with(path) && known.size() > path.size() && known[path.size()] == '.')) {
      return true;
    }
  }
  return false;
}

void collectUnknownKeys(const YAML::Node& node, const std::string& path, const SeenKeys& seen,
                        std::vector<UnknownKey>* out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
      const std::string child = path.empty() ? key : path + "." + key;
      if (seen.contains(node, key) || readElsewhere(child)) {
        collectUnknownKeys(kv.second, child, seen, out);
      } else {
        out->push_back(UnknownKey{child, kv.first.Mark().line + 1});
      }
    }
  } else if (node.IsSequence()) {
    for (size_t i = 0; i < node.size(); i++) {
      collectUnknownKeys(node[i], fmt::format("{}[{}]", path, i), seen, out);
    }
  }
}

// Absent or null: the field keeps its zero value.
bool present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

template <class T>
void scalar(const YAML::Node& parent, const char* key, T* out) {
  markSeen(parent, key);
  const YAML::Node n = parent[key];
  if (!present(n)) {
    return;
  }
  auto fail = [&] {
    throw DecodeError{fmt::format("line {}: cannot unmarshal {} into {} ({})", n.Mark().line + 1, describe(n),
                                  typeName<T>(), key)};
  };
  if (!n.IsScalar()) {
    fail();
  }
  try {
    if constexpr (std::is_same_v<T, float>) {
      *out = static_cast<float>(n.as<double>());
    } else {
      *out = n.as<T>();
    }
  } catch (const YAML::BadConversion&) {
    fail();
  }
}

template <class T>
void optionalScalar(const YAML::Node& parent, const char* key, std::optional<T>* out) {
  if (!present(parent[key])) {
    return;
  }
  T v{};
  scalar(parent, key, &v);
  *out = v;
}

// A section that is present must be a mapping; absent or null means no section.
bool section(const YAML::Node& parent, const char* key, YAML::Node* out) {
  markSeen(parent, key);
  const YAML::Node n = parent[key];
  if (!present(n)) {
    return false;
  }
  if (!n.IsMap()) {
    throw DecodeError{
        fmt::format("line {}: cannot unmarshal {} into the {} section", n.Mark().line + 1, describe(n), key)};
  }
  // reset() rebinds the handle; assigning would write this section's content into the node
  // the handle held before (the previous section), changing the parsed tree.
  out->reset(n);
  return true;
}

Config decode(const YAML::Node& root) {
  Config c;
  YAML::Node s;
  if (section(root, "global", &s)) {
    auto& g = c.Global.emplace();
    scalar(s, "env", &g.Env);
    scalar(s, "debug", &g.Debug);
    scalar(s, "debug_log_interval_sec", &g.DebugLogIntervalSec);
    YAML::Node l;
    if (section(s, "log", &l)) {
      auto& log = g.Log.emplace();
      scalar(l, "level", &log.Level);
      scalar(l, "enable_stdout", &log.EnableStdout);
      scalar(l, "enable_file", &log.EnableFile);
      scalar(l, "file_path", &log.FilePath);
      scalar(l, "max_file_size_mb", &log.MaxFileSizeMB);
      scalar(l, "max_file_backups", &log.MaxFileBackups);
      scalar(l, "ring_buffer_size", &log.RingBufferSize);
      scalar(l, "flush_interval_ms", &log.FlushInterval);
      scalar(l, "flush_batch_size", &log.FlushBatchSize);
      optionalScalar(l, "async_write", &log.AsyncWrite);
    }
  }
  if (section(root, "collector", &s)) {
    auto& x = c.Collector.emplace();
    scalar(s, "interval_min", &x.IntervalMin);
    scalar(s, "blocks_per_cycle", &x.BlocksPerCycle);
    scalar(s, "stop_collect", &x.StopCollect);
    scalar(s, "watch_dir", &x.WatchDir);
    scalar(s, "source", &x.Source);
    YAML::Node e;
    if (section(s, "ebpf", &e)) {
      scalar(e, "cgroup_path", &x.EbpfCgroupPath);
      scalar(e, "ringbuf_kb", &x.EbpfRingBufferKB);
      scalar(e, "send_path", &x.EbpfSendPath);
    }
  }
  if (section(root, "parser", &s)) {
    auto& x = c.Parser.emplace();
    scalar(s, "level", &x.Level);
    scalar(s, "granularity", &x.Granularity);
    scalar(s, "output_dir", &x.OutputDir);
    scalar(s, "send_threshold_ms", &x.SendThresholdMs);
    scalar(s, "recv_threshold_ms", &x.RecvThresholdMs);
    scalar(s, "result_max_size_mb", &x.ResultMaxSizeMB);
    scalar(s, "enable_percentile", &x.EnablePercentile);
    scalar(s, "percentile_max_delays", &x.PercentileMaxDelays);
  }
  if (section(root, "pusher", &s)) {
    auto& x = c.Pusher.emplace();
    scalar(s, "push", &x.Push);
    scalar(s, "method", &x.Method);
  }
  if (section(root, "self_monitor", &s)) {
    auto& x = c.SelfMonitor.emplace();
    optionalScalar(s, "enable", &x.Enable);
    scalar(s, "sample_interval_sec", &x.SampleIntervalSec);
    scalar(s, "warn_ratio", &x.WarnRatio);
    scalar(s, "critical_ratio", &x.CriticalRatio);
  }
  if (section(root, "delay_export", &s)) {
    auto& x = c.DelayExport.emplace();
    optionalScalar(s, "enabled", &x.Enabled);
    scalar(s, "output_dir", &x.OutputDir);
    scalar(s, "disk_quota_mb", &x.DiskQuotaMB);
    scalar(s, "send_exceed_threshold_ms", &x.SendExceedThresholdMs);
    scalar(s, "recv_exceed_threshold_ms", &x.RecvExceedThresholdMs);
  }
  if (section(root, "kernel", &s)) {
    auto& x = c.Kernel.emplace();
    markSeen(s, "rules");
    const YAML::Node rules = s["rules"];
    if (present(rules)) {
      if (!rules.IsSequence()) {
        throw DecodeError{fmt::format("line {}: cannot unmarshal {} into the rules list", rules.Mark().line + 1,
                                      describe(rules))};
      }
      for (const auto& r : rules) {
        KernelRule rule;
        if (present(r)) {
          if (!r.IsMap()) {
            throw DecodeError{
                fmt::format("line {}: cannot unmarshal {} into a rule", r.Mark().line + 1, describe(r))};
          }
          scalar(r, "dir", &rule.Dir);
          scalar(r, "family", &rule.Family);
          scalar(r, "src_ip", &rule.SrcIP);
          scalar(r, "dst_ip", &rule.DstIP);
          scalar(r, "src_ports", &rule.SrcPorts);
          scalar(r, "dst_ports", &rule.DstPorts);
        }
        x.Rules.push_back(rule);
      }
    }
    optionalScalar(s, "atomic_wrt", &x.AtomicWrt);
    scalar(s, "enable_all_metrics", &x.EnableAllMetrics);
  }
  if (section(root, "exporter", &s)) {
    auto& x = c.Exporter.emplace();
    scalar(s, "listen", &x.Listen);
    scalar(s, "max_source_ips", &x.MaxSourceIPs);
    markSeen(s, "buckets");
    for (const auto& b : s["buckets"]) {
      x.Buckets.push_back(b.as<double>());
    }
    scalar(s, "web_config_file", &x.WebConfigFile);
  }
  return c;
}

// A threshold that is not a finite number (.nan, .inf, or a value beyond the float range
// such as 1e40) would silently switch off exceed counting or the export; refuse it.
Status finiteThreshold(std::string_view key, float value) {
  if (std::isfinite(value)) {
    return {};
  }
  return std::unexpected(Errorf("invalid {}: {}, must be a finite number of milliseconds", key, value));
}

}  // namespace

void Global::ValidateAndSetDefaults() {
  if (Env != "dev" && Env != "prod") {
    Env = "prod";
  }
  if (DebugLogIntervalSec <= 0) {
    DebugLogIntervalSec = 10;
  }
  // Without a log section the logger takes its own defaults.
  if (!Log) {
    Log.emplace();
  }
}

void Collector::ValidateAndSetDefaults() {
  if (IntervalMin < MinCollectorIntervalMin || IntervalMin > MaxCollectorIntervalMin) {
    IntervalMin = DefaultCollectorIntervalMin;
  }
}

Status Parser::ValidateAndSetDefaults() {
  if (Level.empty()) {
    std::cout << "Info: parser.level not configured, using default\n" << std::flush;
    Level = std::string(models::LevelDefault);
  } else if (!models::IsValidLevel(Level)) {
    return std::unexpected(Errorf("invalid parser.level: {}, valid values: {}, {}", Quote(Level),
                                  Quote(models::LevelDefault), Quote(models::LevelAll)));
  }
  if (auto st = finiteThreshold("parser.send_threshold_ms", SendThresholdMs); !st) {
    return st;
  }
  if (auto st = finiteThreshold("parser.recv_threshold_ms", RecvThresholdMs); !st) {
    return st;
  }
  if (SendThresholdMs <= 0) {
    SendThresholdMs = 200;
  }
  if (RecvThresholdMs <= 0) {
    RecvThresholdMs = 10;
  }
  return {};
}

void SelfMonitor::ValidateAndSetDefaults() {
  if (SampleIntervalSec < minSelfMonitorSampleIntervalSec || SampleIntervalSec > maxSelfMonitorSampleIntervalSec) {
    SampleIntervalSec = defaultSelfMonitorSampleIntervalSec;
  }
  if (!(WarnRatio > 0 && WarnRatio < 1)) {
    WarnRatio = 0.8;
  }
  if (!(CriticalRatio > WarnRatio) || CriticalRatio > 1) {
    CriticalRatio = 0.95;
  }
  if (!(WarnRatio < CriticalRatio)) {
    WarnRatio = 0.8;
    CriticalRatio = 0.95;
  }
}

void DelayExport::ValidateAndSetDefaults() {
  if (!Enabled) {
    Enabled = true;
  }
  if (OutputDir.empty()) {
    OutputDir = "/opt/lumo_agent/export";
  }
  if (DiskQuotaMB <= 0) {
    DiskQuotaMB = 128;
  }
  if (DiskQuotaMB > 1024) {
    DiskQuotaMB = 1024;
  }
  if (SendExceedThresholdMs <= 0) {
    SendExceedThresholdMs = 200;
  }
  if (RecvExceedThresholdMs <= 0) {
    RecvExceedThresholdMs = 10;
  }
}

void Kernel::ValidateAndSetDefaults() {
  if (!AtomicWrt || *AtomicWrt > 2 || *AtomicWrt < 0) {
    AtomicWrt = 2;
  }
}

Status Exporter::ValidateAndSetDefaults() {
  if (MaxSourceIPs <= 0) {
    MaxSourceIPs = DefaultExporterMaxSourceIPs;
  }
  for (size_t i = 0; i < Buckets.size(); i++) {
    if (Buckets.size() > MaxExporterBuckets || !std::isfinite(Buckets[i]) || Buckets[i] <= 0 ||
        (i > 0 && Buckets[i] <= Buckets[i - 1])) {
      return std::unexpected(
          Errorf("invalid exporter.buckets: at most {} ascending positive seconds", MaxExporterBuckets));
    }
  }
  return {};
}

Status Config::ValidateAndSetDefaults() {
  if (!Global) {
    return std::unexpected(Error("global config is nil"));
  }
  Global->ValidateAndSetDefaults();
  if (DelayExport) {
    if (auto st =
            finiteThreshold("delay_export.send_exceed_threshold_ms", DelayExport->SendExceedThresholdMs);
        !st) {
      return st;
    }
    if (auto st =
            finiteThreshold("delay_export.recv_exceed_threshold_ms", DelayExport->RecvExceedThresholdMs);
        !st) {
      return st;
    }
    DelayExport->ValidateAndSetDefaults();
  }
  if (!Kernel) {
    Kernel.emplace();
  }
  Kernel->ValidateAndSetDefaults();
  if (!Collector) {
    Collector.emplace();
  }
  Collector->ValidateAndSetDefaults();
  if (!Parser) {
    // A file without a parser section runs with the parser defaults.
    Parser.emplace();
    Parser->Level = std::string(models::LevelDefault);
  }
  if (auto st = Parser->ValidateAndSetDefaults(); !st) {
    return st;
  }
  if (!SelfMonitor) {
    SelfMonitor.emplace();
  }
  SelfMonitor->ValidateAndSetDefaults();
  if (Exporter) {
    if (auto st = Exporter->ValidateAndSetDefaults(); !st) {
      return st;
    }
  }
  return {};
}

std::chrono::minutes Config::IntervalDuration() const {
  if (Collector && Collector->IntervalMin > 0) {
    return std::chrono::minutes(Collector->IntervalMin);
  }
  return std::chrono::minutes(1);
}

Result<Config> LoadConfigFromBytes(const std::string& path, std::string_view bytes) {
  if (bytes.empty()) {
    return std::unexpected(Errorf("config file {} is empty", path));
  }
  auto parsed = ParseConfigYAML(bytes);
  if (!parsed) {
    return std::unexpected(Wrapf(parsed.error(), "parse config file {} failed: {}", path, parsed.error()));
  }
  Config c;
  try {
    const YAML::Node& root = *parsed;
    if (!present(root)) {
      return std::unexpected(Errorf("config file {} has no valid content", path));
    }
    if (!root.IsMap()) {
      throw DecodeError{fmt::format("line {}: cannot unmarshal {} into the configuration", root.Mark().line + 1,
                                    describe(root))};
    }
    SeenKeys seen;
    {
      SeenKeysScope scope(&seen);
      c = decode(root);
    }
    collectUnknownKeys(root, "", seen, &c.UnknownKeys);
  } catch (const DecodeError& e) {
    Error cause("yaml: " + e.message);
    return std::unexpected(Wrapf(cause, "parse config file {} failed: {}", path, cause));
  } catch (const YAML::Exception& e) {
    Error cause(e.what());
    return std::unexpected(Wrapf(cause, "parse config file {} failed: {}", path, cause));
  }
  if (auto st = c.ValidateAndSetDefaults(); !st) {
    return std::unexpected(st.error());
  }
  return c;
}

Result<Config> LoadConfig(const std::string& path) {
  auto bytes = ReadConfigFile(path);
  if (!bytes) {
    return std::unexpected(Wrapf(bytes.error(), "read config file {} failed: {}", path, bytes.error()));
  }
  return LoadConfigFromBytes(path, *bytes);
}

}  // namespace lumo::config
