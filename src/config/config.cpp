/*
 * Turns the bytes of the YAML file into a validated Config. Loading runs in a fixed order: parse
 * into a node tree, decode the tree into the section structs, walk the same tree for keys the
 * decode did not look at, then validate. The decode and the walk are linked by a thread-local list
 * of (mapping, key) pairs, filled while a scope object is alive. Decoding keeps zero for what is
 * not set, and validation turns zeros into defaults, appending a note when a value that was given
 * is replaced. Misfits in the tree travel as exceptions and become error results at the load
 * function; validation failures are returned as a Status.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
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
  // Holds no "yaml: " prefix and no file path; LoadConfigFromBytes adds both when it catches this.
  std::string message;
};

// Callers rule out absent and null nodes with present() first, so the default branch sees a scalar
// and can quote its text.
std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    default:
      return Quote(n.Scalar());
  }
}

// The type's name as error messages show it. A type without a branch falls through to "string", so
// a field of a new type, say int32_t, needs its own branch here.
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

  // A linear search, which is enough for a file of this size. The same pair may be stored more
  // than once, as when two aliases lead to one mapping; the first match ends the search.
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
// Null outside a decode, which turns markSeen() into a no-op. Being per thread, it keeps decodes
// on different threads from mixing their pairs.
thread_local SeenKeys* seenKeys = nullptr;

// Clears the pointer also when the decode throws, so it cannot outlive the SeenKeys on the
// caller's stack. The destructor sets null, not the earlier value, so scopes must not be nested on
// one thread. Copying is deleted because a copy's end would stop the recording early.
struct SeenKeysScope {
  explicit SeenKeysScope(SeenKeys* seen) { seenKeys = seen; }
  ~SeenKeysScope() { seenKeys = nullptr; }
  SeenKeysScope(const SeenKeysScope&) = delete;
  SeenKeysScope& operator=(const SeenKeysScope&) = delete;
};

// Recording a key the file does not have does no harm: the later walk asks about keys it finds in
// the tree.
void markSeen(const YAML::Node& parent, const char* key) {
  if (seenKeys != nullptr) {
    seenKeys->pairs.emplace_back(parent.Mark().pos, key);
  }
}

// True for a listed path and for the sections above it: "resource_limit" matches because a dot
// follows it in the list, "resource_lim" does not. Without the prefix match the whole section
// would be reported and never descended into.
bool readElsewhere(const std::string& path) {
  for (std::string_view known : keysReadElsewhere) {
    if (known == path ||
        (known.starts_with(path) && known.size() > path.size() && known[path.size()] == '.')) {
      return true;
    }
  }
  return false;
}

// Goes down into known keys and stops at unknown ones, so an unknown section gives one entry, not
// one for each key inside it. Depends on seen having been filled from this same tree, since
// mappings are matched by position.
void collectUnknownKeys(const YAML::Node& node, const std::string& path, const SeenKeys& seen,
                        std::vector<UnknownKey>* out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      // A key that is itself a mapping or sequence has no text to show, so "?" stands for it in
      // the path.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
      const std::string child = path.empty() ? key : path + "." + key;
      if (seen.contains(node, key) || readElsewhere(child)) {
        collectUnknownKeys(kv.second, child, seen, out);
      } else {
        // yaml-cpp counts lines from 0, the report from 1.
        out->push_back(UnknownKey{child, kv.first.Mark().line + 1});
      }
    }
  } else if (node.IsSequence()) {
    // List items add their index, from 0, to the path, which gives "kernel.rules[0].srcip". Items
    // that are plain scalars, such as bucket bounds, match neither branch and add nothing.
    for (size_t i = 0; i < node.size(); i++) {
      collectUnknownKeys(node[i], fmt::format("{}[{}]", path, i), seen, out);
    }
  }
}

// Absent or null: the field keeps its zero value.
bool present(const YAML::Node& n) {
  return n.IsDefined() && !n.IsNull();
}

// Copies one value into its field, or throws DecodeError naming the line, the value, the type and
// the key. An absent or null value leaves *out untouched, so the struct's initial value stays and
// validation can read it as not set.
template <class T>
void scalar(const YAML::Node& parent, const char* key, T* out) {
  // Marked before the presence test, so a key written with an empty value is still known.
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
    // A float is read as a double and then narrowed. That way 1e40 converts here and becomes
    // infinite, and finiteThreshold() refuses it later under its full key name.
    if constexpr (std::is_same_v<T, float>) {
      *out = static_cast<float>(n.as<double>());
    } else {
      *out = n.as<T>();
    }
  } catch (const YAML::BadConversion&) {
    // Replaces yaml-cpp's own exception, whose text does not name the field.
    fail();
  }
}

// Keeps "not given" apart from an explicit false or 0: atomic_wrt: 0 stays 0, while a missing
// atomic_wrt stays empty and later becomes 2. *out is set after scalar() has succeeded, so a bad
// value does not leave a half-made one.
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
  // On false, *out still refers to whatever it held before, so callers may read it only inside the
  // if.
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

// Fills the structs with the values as written; ranges and defaults are left to
// ValidateAndSetDefaults. The handle s is reused for one top-level section after another, so each
// block must finish with it before the next section() call rebinds it. The first value that does
// not fit ends the decode by exception.
Config decode(const YAML::Node& root) {
  Config c;
  YAML::Node s;
  if (section(root, "global", &s)) {
    auto& g = c.Global.emplace();
    scalar(s, "env", &g.Env);
    scalar(s, "debug", &g.Debug);
    scalar(s, "debug_log_interval_sec", &g.DebugLogIntervalSec);
    // A handle of its own, because rebinding s here would lose the global section.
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
    // The nested ebpf mapping has no struct of its own; its keys land in the Ebpf fields of
    // Collector.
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
    // Lists do not go through scalar() or section(), so the key is marked by hand; without this it
    // would be reported as unknown.
    markSeen(s, "rules");
    const YAML::Node rules = s["rules"];
    if (present(rules)) {
      if (!rules.IsSequence()) {
        throw DecodeError{fmt::format("line {}: cannot unmarshal {} into the rules list",
                                      rules.Mark().line + 1, describe(rules))};
      }
      for (const auto& r : rules) {
        // A null item still adds a rule with empty fields, so indexes in Rules match those in the
        // file.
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
    // An absent list gives no iterations. An element that is not a number throws yaml-cpp's
    // BadConversion instead of DecodeError; LoadConfigFromBytes handles that in its second catch.
    // Order and range are checked in Exporter::ValidateAndSetDefaults.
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
  // Has to run before the "<= 0 takes the default" tests: NaN compares false there and would pass
  // as a threshold, and -inf would quietly become the default.
  if (std::isfinite(value)) {
    return {};
  }
  return std::unexpected(Errorf("invalid {}: {}, must be a finite number of milliseconds", key, value));
}

// Records that key's value given was replaced by taken, because of why ("is outside 1..5").
template <class Given, class Taken>
void note(ResolvedList* notes, std::string_view key, const Given& given, std::string_view why,
          const Taken& taken) {
  // Without a list the caller still replaces the value; just the record of it is dropped.
  if (notes == nullptr) {
    return;
  }
  // The given value is quoted when it is text, which makes stray spaces visible; numbers are
  // printed plain. The value taken is never quoted.
  auto text = [](const auto& v) {
    if constexpr (std::is_convertible_v<decltype(v), std::string_view>) {
      return Quote(std::string_view(v));
    } else {
      return fmt::format("{}", v);
    }
  };
  notes->push_back(Resolved{std::string(key), fmt::format("{}", taken),
                            fmt::format("{}: {} {}, using {}", key, text(given), why, taken)});
}

// A negative value where the rule takes the default for anything not positive (0 reads as not set).
void negativeTakesDefault(ResolvedList* notes, std::string_view key, auto value, auto fallback) {
  // Records only; the field is not changed here. Where the caller assigns the default itself, the
  // fallback passed in has to be the same number.
  if (value < 0) {
    note(notes, key, value, "is not positive", fallback);
  }
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a directory counts. A failed stat(), for a missing
  // path or one that may not be searched, counts as not a directory.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Send paths the eBPF source knows; the empty one means auto.
constexpr std::string_view sendPaths[] = {"", "auto", "tstamp", "trace"};

// What the logger makes of global.log (it applies these rules itself; the section keeps the values).
void noteLogRules(const Log& l, ResolvedList* notes) {
  if (l.Level < 0 || l.Level > 3) {
    note(notes, "global.log.level", l.Level, "is outside 0..3", "1 (INFO)");
  }
  // These fallbacks feed the messages alone. They have to be kept equal to the logger's own
  // defaults by hand, or the notes would name values that are not in use.
  negativeTakesDefault(notes, "global.log.max_file_size_mb", l.MaxFileSizeMB, 10);
  negativeTakesDefault(notes, "global.log.max_file_backups", l.MaxFileBackups, 3);
  negativeTakesDefault(notes, "global.log.ring_buffer_size", l.RingBufferSize, 1000);
  negativeTakesDefault(notes, "global.log.flush_interval_ms", l.FlushInterval, 100);
  negativeTakesDefault(notes, "global.log.flush_batch_size", l.FlushBatchSize, 100);
}

}  // namespace

int64_t MaxEbpfRingBufferKB(int64_t cpus) {
  // A count below 1 is taken as 1, since sysconf() returns -1 on failure. With 4 CPUs the result
  // is 65536 * 4 = 262144 KiB.
  return MaxEbpfRingKBPerCPU * std::max<int64_t>(cpus, 1);
}

std::string EffectiveWatchDir(const std::string& watchDir) {
  // Looks at the file system on each call, so the answer can change when the directory appears or
  // goes away between two calls.
  return isDirectory(watchDir) ? watchDir : std::string(DefaultWatchDir);
}

SourceChoice ChooseSource(const Collector& section) {
  // Validation has already refused unknown names, so what is not "auto" is passed on as it stands,
  // with an empty reason.
  if (section.Source != SourceAuto) {
    return {section.Source.empty() ? std::string(SourceModule) : section.Source, ""};
  }
  const std::string dir = EffectiveWatchDir(section.WatchDir);
  std::error_code ec;
  int files = 0;
  // When the directory cannot be opened, ec is set and the iterator equals the end, so the loop is
  // skipped and files stays 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code entryEc;  // an entry gone meanwhile is not a record file
    // The link test is needed because is_regular_file() follows links and would count a link to a
    // file as a record file.
    if (entry.path().filename().string().starts_with(RecordFilePrefix) && !entry.is_symlink(entryEc) &&
        entry.is_regular_file(entryEc)) {
      files++;
    }
  }
  if (files > 0) {
    return {std::string(SourceModule),
            fmt::format("{} record file{} in {}", files, files == 1 ? "" : "s", dir)};
  }
  // Still chooses the probes, but the reason tells a directory that could not be opened from one
  // that holds no record files.
  if (ec) {
    return {std::string(SourceEbpf), fmt::format("no record files: open {}: {}", dir, ErrnoText(ec.value()))};
  }
  return {std::string(SourceEbpf), fmt::format("no record files in {}", dir)};
}

void Global::ValidateAndSetDefaults(ResolvedList* notes) {
  if (Env != "dev" && Env != "prod") {
    // An empty env counts as not set and becomes "prod" without a note; "staging" becomes "prod"
    // with one.
    if (!Env.empty()) {
      note(notes, "global.env", Env, "is not \"dev\" or \"prod\"", "prod");
    }
    Env = "prod";
  }
  if (DebugLogIntervalSec <= 0) {
    negativeTakesDefault(notes, "global.debug_log_interval_sec", DebugLogIntervalSec, 10);
    DebugLogIntervalSec = 10;
  }
  // Without a log section the logger takes its own defaults.
  if (!Log) {
    // Makes the dereference below valid. The new section is all zeros, which noteLogRules() passes
    // over in silence.
    Log.emplace();
  }
  noteLogRules(*Log, notes);
}

// Checks the source first, because the later steps depend on it: watch_dir is looked at unless the
// source is "ebpf", and the eBPF settings only where the probes may run.
Status Collector::ValidateAndSetDefaults(ResolvedList* notes) {
  if (!Source.empty() && Source != SourceModule && Source != SourceEbpf && Source != SourceAuto) {
    return std::unexpected(Errorf("unknown collector.source {} (valid values: {}, {}, {})", Quote(Source),
                                  SourceModule, SourceEbpf, SourceAuto));
  }
  // Out of range means the default, not the nearest bound: 9 becomes 1, not 5. A 0 becomes 1
  // without a note.
  if (IntervalMin < MinCollectorIntervalMin || IntervalMin > MaxCollectorIntervalMin) {
    if (IntervalMin != 0) {
      note(notes, "collector.interval_min", IntervalMin,
           fmt::format("is outside {}..{}", MinCollectorIntervalMin, MaxCollectorIntervalMin),
           DefaultCollectorIntervalMin);
    }
    IntervalMin = DefaultCollectorIntervalMin;
  }
  // Applied by the collector, which keeps its own default.
  negativeTakesDefault(notes, "collector.blocks_per_cycle", BlocksPerCycle, 500000000);
  // Just notes the replacement; WatchDir keeps the value from the file, and EffectiveWatchDir()
  // makes the switch when the directory is used.
  if (Source != SourceEbpf && !WatchDir.empty() && !isDirectory(WatchDir)) {
    note(notes, "collector.watch_dir", WatchDir, "is not a directory", DefaultWatchDir);
  }
  // For the module source a bad send_path or ring size in the file is neither refused nor changed.
  if (!MayUseEbpf()) {
    return {};
  }
  if (std::find(std::begin(sendPaths), std::end(sendPaths), EbpfSendPath) == std::end(sendPaths)) {
    return std::unexpected(Errorf("unknown collector.ebpf.send_path {} (valid values: auto, tstamp, trace)",
                                  Quote(EbpfSendPath)));
  }
  // Negative takes the default and too small takes the minimum: -1 becomes 8192, 100 becomes 256.
  // A 0 reaches the last branch and stays 0, which means the default to whoever reads it.
  if (EbpfRingBufferKB < 0) {
    note(notes, "collector.ebpf.ringbuf_kb", EbpfRingBufferKB, "is not positive", DefaultEbpfRingBufferKB);
    EbpfRingBufferKB = DefaultEbpfRingBufferKB;
  } else if (EbpfRingBufferKB > 0 && EbpfRingBufferKB < MinEbpfRingBufferKB) {
    note(notes, "collector.ebpf.ringbuf_kb", EbpfRingBufferKB, "is below the minimum", MinEbpfRingBufferKB);
    EbpfRingBufferKB = MinEbpfRingBufferKB;
  } else {
    // May be -1 on failure; both the limit and the message then count one CPU. With 2 CPUs the
    // limit is 131072, so 200000 is cut to 131072.
    const int64_t cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int64_t most = MaxEbpfRingBufferKB(cpus);
    if (EbpfRingBufferKB > most) {
      note(notes, "collector.ebpf.ringbuf_kb", EbpfRingBufferKB,
           fmt::format("is above {} KiB for each of the {} CPUs' rings", MaxEbpfRingKBPerCPU,
                       std::max<int64_t>(cpus, 1)),
           most);
      EbpfRingBufferKB = most;
    }
  }
  return {};
}

Status Parser::ValidateAndSetDefaults(ResolvedList* notes) {
  // Reached for a parser section without a level. When the whole section is missing,
  // Config::ValidateAndSetDefaults has filled in the level already, so nothing is printed.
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
    negativeTakesDefault(notes, "parser.send_threshold_ms", SendThresholdMs, 200);
    SendThresholdMs = 200;
  }
  if (RecvThresholdMs <= 0) {
    negativeTakesDefault(notes, "parser.recv_threshold_ms", RecvThresholdMs, 10);
    RecvThresholdMs = 10;
  }
  // Applied by the parser: anything but "pod" aggregates for the whole host.
  if (!Granularity.empty() && Granularity != "host" && Granularity != "pod") {
    // The field keeps the unknown text; the note tells what the parser makes of it.
    note(notes, "parser.granularity", Granularity, "is not \"host\" or \"pod\"", "host");
  }
  negativeTakesDefault(notes, "parser.percentile_max_delays", PercentileMaxDelays, 16000000);
  return {};
}

void SelfMonitor::ValidateAndSetDefaults(ResolvedList* notes) {
  // As with the collector's interval, a value out of range takes the default and not the bound: 61
  // becomes 10.
  if (SampleIntervalSec < minSelfMonitorSampleIntervalSec ||
      SampleIntervalSec > maxSelfMonitorSampleIntervalSec) {
    if (SampleIntervalSec != 0) {
      note(notes, "self_monitor.sample_interval_sec", SampleIntervalSec,
           fmt::format("is outside {}..{}", minSelfMonitorSampleIntervalSec, maxSelfMonitorSampleIntervalSec),
           defaultSelfMonitorSampleIntervalSec);
    }
    SampleIntervalSec = defaultSelfMonitorSampleIntervalSec;
  }
  // Written as a negated range so that NaN, which fails both comparisons, also takes the default.
  if (!(WarnRatio > 0 && WarnRatio < 1)) {
    if (WarnRatio != 0) {
      note(notes, "self_monitor.warn_ratio", WarnRatio, "is not inside (0, 1)", 0.8);
    }
    WarnRatio = 0.8;
  }
  // Compares with the WarnRatio settled just above, so the order of the two blocks matters. With
  // warn 0.8, a critical ratio of 0.5 becomes 0.95. Negating the comparison catches NaN here too.
  if (!(CriticalRatio > WarnRatio) || CriticalRatio > 1) {
    if (CriticalRatio != 0) {
      note(notes, "self_monitor.critical_ratio", CriticalRatio,
           CriticalRatio > 1 ? std::string("is above 1")
                             : fmt::format("is not above warn_ratio {}", WarnRatio),
           0.95);
    }
    CriticalRatio = 0.95;
  }
  // Needed when the critical ratio has just become 0.95 under a higher warn ratio: warn 0.97 with
  // critical 0.9 gives 0.97 against 0.95, so both go back to their defaults. Warn 0.97 with
  // critical 1 is in order and stays.
  if (!(WarnRatio < CriticalRatio)) {
    note(notes, "self_monitor.warn_ratio", WarnRatio,
         fmt::format("is not below critical_ratio {}", CriticalRatio), "0.8 and critical_ratio 0.95");
    WarnRatio = 0.8;
    CriticalRatio = 0.95;
  }
}

// Returns nothing and so cannot refuse a value; Config::ValidateAndSetDefaults checks that both
// thresholds are finite before calling it.
void DelayExport::ValidateAndSetDefaults(ResolvedList* notes) {
  // Tests whether the optional holds a value, not the value itself: an explicit false stays false.
  if (!Enabled) {
    Enabled = true;
  }
  if (OutputDir.empty()) {
    OutputDir = "/opt/lumo_agent/export";
  }
  if (DiskQuotaMB <= 0) {
    negativeTakesDefault(notes, "delay_export.disk_quota_mb", DiskQuotaMB, 128);
    DiskQuotaMB = 128;
  }
  // Unlike a value that is not positive, one that is too large is cut to the limit: 2000 becomes
  // 1024, while -5 became 128 above.
  if (DiskQuotaMB > 1024) {
    note(notes, "delay_export.disk_quota_mb", DiskQuotaMB, "is above the maximum", 1024);
    DiskQuotaMB = 1024;
  }
  if (SendExceedThresholdMs <= 0) {
    negativeTakesDefault(notes, "delay_export.send_exceed_threshold_ms", SendExceedThresholdMs, 200);
    SendExceedThresholdMs = 200;
  }
  if (RecvExceedThresholdMs <= 0) {
    negativeTakesDefault(notes, "delay_export.recv_exceed_threshold_ms", RecvExceedThresholdMs, 10);
    RecvExceedThresholdMs = 10;
  }
}

void Kernel::ValidateAndSetDefaults(ResolvedList* notes) {
  // The presence test comes first, so the dereferences are valid. 0 is a legal setting here, which
  // is why the field is optional: missing becomes 2 without a note, 3 becomes 2 with one.
  if (!AtomicWrt || *AtomicWrt > 2 || *AtomicWrt < 0) {
    if (AtomicWrt) {
      note(notes, "kernel.atomic_wrt", *AtomicWrt, "is outside 0..2", 2);
    }
    AtomicWrt = 2;
  }
}

Status Exporter::ValidateAndSetDefaults(ResolvedList* notes) {
  if (MaxSourceIPs <= 0) {
    negativeTakesDefault(notes, "exporter.max_source_ips", MaxSourceIPs, DefaultExporterMaxSourceIPs);
    MaxSourceIPs = DefaultExporterMaxSourceIPs;
  }
  // Refuses bad bounds instead of replacing them. The length test sits inside the loop, so an
  // empty list passes and an overlong one fails on its first element. Equal neighbours such as
  // 0.1, 0.1 fail as well, since the order must be strict.
  for (size_t i = 0; i < Buckets.size(); i++) {
    if (Buckets.size() > MaxExporterBuckets || !std::isfinite(Buckets[i]) || Buckets[i] <= 0 ||
        (i > 0 && Buckets[i] <= Buckets[i - 1])) {
      return std::unexpected(
          Errorf("invalid exporter.buckets: at most {} ascending positive seconds", MaxExporterBuckets));
    }
  }
  return {};
}

// Runs the sections in a fixed order, which is also the order of the notes, and stops at the first
// error; sections after it are then left as decoded. Missing kernel, collector, parser and
// self_monitor sections are created here, while a missing global is an error.
Status Config::ValidateAndSetDefaults() {
  if (!Global) {
    return std::unexpected(Error("global config is nil"));
  }
  // Notes are appended. Settings that are noted but kept as given, such as global.log or
  // watch_dir, would be listed again by a second call on the same record.
  ResolvedList* notes = &Resolutions;
  Global->ValidateAndSetDefaults(notes);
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
    DelayExport->ValidateAndSetDefaults(notes);
  }
  if (!Kernel) {
    Kernel.emplace();
  }
  Kernel->ValidateAndSetDefaults(notes);
  if (!Collector) {
    Collector.emplace();
  }
  if (auto st = Collector->ValidateAndSetDefaults(notes); !st) {
    return st;
  }
  if (!Parser) {
    // A file without a parser section runs with the parser defaults.
    Parser.emplace();
    // Set ahead of the call below so that it does not print its message about a parser.level left
    // out of an existing section.
    Parser->Level = std::string(models::LevelDefault);
  }
  if (auto st = Parser->ValidateAndSetDefaults(notes); !st) {
    return st;
  }
  if (!SelfMonitor) {
    SelfMonitor.emplace();
  }
  SelfMonitor->ValidateAndSetDefaults(notes);
  if (Exporter) {
    if (auto st = Exporter->ValidateAndSetDefaults(notes); !st) {
      return st;
    }
  }
  return {};
}

std::chrono::minutes Config::IntervalDuration() const {
  // After validation interval_min lies in 1..5; the one-minute fallback serves a record that was
  // not validated.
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
    // Differs from the empty case above: there are bytes, but they hold no value, as with a lone
    // null.
    if (!present(root)) {
      return std::unexpected(Errorf("config file {} has no valid content", path));
    }
    if (!root.IsMap()) {
      throw DecodeError{fmt::format("line {}: cannot unmarshal {} into the configuration",
                                    root.Mark().line + 1, describe(root))};
    }
    // Declared outside the inner block because the walk below reads it after the recording has
    // ended.
    SeenKeys seen;
    {
      SeenKeysScope scope(&seen);
      // Assigns the whole record, so UnknownKeys can be filled only after this line.
      c = decode(root);
    }
    collectUnknownKeys(root, "", seen, &c.UnknownKeys);
  } catch (const DecodeError& e) {
    Error cause("yaml: " + e.message);
    return std::unexpected(Wrapf(cause, "parse config file {} failed: {}", path, cause));
  } catch (const YAML::Exception& e) {
    // Takes what scalar() did not translate, such as a bucket bound that is not a number.
    Error cause(e.what());
    return std::unexpected(Wrapf(cause, "parse config file {} failed: {}", path, cause));
  }
  // Outside the try block, and passed on without the path: validation messages name the setting
  // instead.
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
