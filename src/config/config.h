// The agent's configuration: one YAML file, read at start and again by every reload.
//
// LoadConfig returns a fresh, validated record per call; records are never shared between
// loads. Sections that may be missing from the file are std::optional; after validation
// `global`, `collector`, `parser`, `self_monitor` and `kernel` are always present, while
// `pusher` and `delay_export` stay absent when the file has none (no pushing, no export).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/error.h"

namespace lumo::config {

inline constexpr int64_t MinCollectorIntervalMin = 1;
inline constexpr int64_t MaxCollectorIntervalMin = 5;
inline constexpr int64_t DefaultCollectorIntervalMin = 1;
inline constexpr int64_t minSelfMonitorSampleIntervalSec = 1;
inline constexpr int64_t maxSelfMonitorSampleIntervalSec = 60;
inline constexpr int64_t defaultSelfMonitorSampleIntervalSec = 10;

// Values of collector.source; an empty value means SourceModule.
inline constexpr std::string_view SourceModule = "module";
inline constexpr std::string_view SourceEbpf = "ebpf";
inline constexpr std::string_view SourceAuto = "auto";
// The directory of the module's record files when watch_dir is empty or not a directory, and
// the prefix of the record files' names in it.
inline constexpr std::string_view DefaultWatchDir = "/sys/kernel/debug/lumo/";
inline constexpr std::string_view RecordFilePrefix = "lumo-trace-log";
// collector.ebpf.ringbuf_kb: the probes' rings together, split over the online CPUs. Below the
// minimum the minimum is taken; above 64 MiB for each CPU's ring the most that gives is taken:
// larger rings only hold memory (a ring is mapped twice, so it counts double in the RSS).
inline constexpr int64_t DefaultEbpfRingBufferKB = 8192;
inline constexpr int64_t MinEbpfRingBufferKB = 256;
inline constexpr int64_t MaxEbpfRingKBPerCPU = 65536;
// The largest ringbuf_kb taken on a host with this many online CPUs.
int64_t MaxEbpfRingBufferKB(int64_t cpus);

// A setting the rules replaced by another value than the file gave (an out-of-range interval,
// an unknown granularity, a clamped ring size...). Taking the other value is the rule; these
// make it visible: the agent logs each one at start, and a reload the ones that are new.
struct Resolved {
  std::string Key;    // "collector.interval_min"
  std::string Taken;  // the value used instead, as text: "1"
  // "collector.interval_min: 9 is outside 1..5, using 1"
  std::string Message;

  bool operator==(const Resolved&) const = default;
};
using ResolvedList = std::vector<Resolved>;

struct Log {
  int64_t Level = 0;
  bool EnableStdout = false;
  bool EnableFile = false;
  std::string FilePath;
  int64_t MaxFileSizeMB = 0;
  int64_t MaxFileBackups = 0;
  int64_t RingBufferSize = 0;
  int64_t FlushInterval = 0;  // milliseconds (flush_interval_ms)
  int64_t FlushBatchSize = 0;
  std::optional<bool> AsyncWrite;

  // True when async_write is absent.
  bool GetAsyncWrite() const { return AsyncWrite.value_or(true); }
  bool operator==(const Log&) const = default;
};

struct Global {
  std::string Env;
  bool Debug = false;
  int64_t DebugLogIntervalSec = 0;
  std::optional<config::Log> Log;

  // notes (may be null) receives the settings replaced here and by the logger's own rules.
  void ValidateAndSetDefaults(ResolvedList* notes = nullptr);
};

struct Collector {
  int64_t IntervalMin = 0;
  int64_t BlocksPerCycle = 0;
  bool StopCollect = false;
  std::string WatchDir;
  // Where records come from: "module" (the record files in WatchDir, also when empty), "ebpf"
  // (the agent's own probes) or "auto" (the record files when WatchDir holds any, else the
  // probes: ChooseSource). Read at start only.
  std::string Source;
  // collector.ebpf: the cgroup v2 directory whose sockets' sends are measured (empty: the
  // default) and the probes' ring buffer size in KiB (0: the default).
  std::string EbpfCgroupPath;
  int64_t EbpfRingBufferKB = 0;
  // How the send path is measured: "auto" (also when empty), "tstamp" or "trace".
  std::string EbpfSendPath;

  // interval_min outside 1..5 becomes 1; ringbuf_kb is clamped (see MaxEbpfRingBufferKB). An
  // unknown source, or an unknown send_path where the probes may run, is an error. notes (may
  // be null) also receives the rules the collector applies (blocks_per_cycle, watch_dir).
  [[nodiscard]] Status ValidateAndSetDefaults(ResolvedList* notes = nullptr);
  // True when the source may be the eBPF probes (ebpf or auto).
  bool MayUseEbpf() const { return Source == SourceEbpf || Source == SourceAuto; }
};

// A watch_dir as the collector takes it: itself when it names a directory, else DefaultWatchDir.
std::string EffectiveWatchDir(const std::string& watchDir);

// The source the collector opens for a section (after validation), and why.
struct SourceChoice {
  std::string Source;  // SourceModule or SourceEbpf
  std::string Why;     // for "auto": "3 record files in /sys/kernel/debug/lumo/"; empty otherwise
};
// "auto" becomes SourceModule when the effective watch directory holds a record file (a regular
// file whose name begins with RecordFilePrefix), else SourceEbpf; an empty source is
// SourceModule; the others are themselves.
SourceChoice ChooseSource(const Collector& section);

struct Parser {
  std::string Level;
  std::string Granularity;
  std::string OutputDir;
  float SendThresholdMs = 0;
  float RecvThresholdMs = 0;
  int64_t ResultMaxSizeMB = 0;
  bool EnablePercentile = false;
  // Delays a round stores for exact percentiles; beyond them percentiles are approximated.
  // Not positive: the parser's default.
  int64_t PercentileMaxDelays = 0;

  [[nodiscard]] Status ValidateAndSetDefaults(ResolvedList* notes = nullptr);
};

struct Pusher {
  bool Push = false;
  std::string Method;
};

struct SelfMonitor {
  std::optional<bool> Enable;
  int64_t SampleIntervalSec = 0;
  double WarnRatio = 0;
  double CriticalRatio = 0;

  bool GetEnable() const { return Enable.value_or(true); }
  void ValidateAndSetDefaults(ResolvedList* notes = nullptr);
};

struct DelayExport {
  std::optional<bool> Enabled;
  std::string OutputDir;
  int64_t DiskQuotaMB = 0;
  float SendExceedThresholdMs = 0;
  float RecvExceedThresholdMs = 0;

  bool IsEnabled() const { return Enabled.value_or(true); }
  void ValidateAndSetDefaults(ResolvedList* notes = nullptr);
};

struct KernelRule {
  std::string Dir;
  std::string Family;
  std::string SrcIP;
  std::string DstIP;
  std::string SrcPorts;
  std::string DstPorts;

  bool operator==(const KernelRule&) const = default;
};

struct Kernel {
  std::vector<KernelRule> Rules;
  std::optional<int64_t> AtomicWrt;
  bool EnableAllMetrics = false;

  int64_t GetAtomicWrt() const { return AtomicWrt.value_or(2); }
  void ValidateAndSetDefaults(ResolvedList* notes = nullptr);
};

// The Prometheus endpoint. An empty listen address switches it off.
inline constexpr int64_t DefaultExporterMaxSourceIPs = 100;
inline constexpr size_t MaxExporterBuckets = 39;  // and +Inf: 40 a series

struct Exporter {
  std::string Listen;        // host:port of GET /metrics; on or off at start, a reload moves it
  int64_t MaxSourceIPs = 0;  // source_ip series per scrape; not positive: DefaultExporterMaxSourceIPs
  // Classic bucket bounds in seconds, ascending (+Inf is added); empty: the exporter's default set.
  std::vector<double> Buckets;
  std::string WebConfigFile;  // TLS and basic auth of the endpoint; empty: plain HTTP, open

  [[nodiscard]] Status ValidateAndSetDefaults(ResolvedList* notes = nullptr);
};

// A key of the file that no reader of it knows (a typo, or a key of another version).
struct UnknownKey {
  std::string Path;  // "parser.levle", "kernel.rules[0].srcip"
  int Line = 0;      // from 1

  bool operator==(const UnknownKey&) const = default;
};

struct Config {
  std::optional<config::Global> Global;
  std::optional<config::Collector> Collector;
  std::optional<config::Parser> Parser;
  std::optional<config::Pusher> Pusher;
  std::optional<config::SelfMonitor> SelfMonitor;
  std::optional<config::DelayExport> DelayExport;
  std::optional<config::Kernel> Kernel;
  std::optional<config::Exporter> Exporter;  // absent: no endpoint
  // The keys the file holds that are ignored, in file order; the agent logs them at start.
  std::vector<UnknownKey> UnknownKeys;
  // The settings the rules replaced, in validation order; the agent logs them as warnings.
  // Zero and empty values count as not set: their defaults are taken without a note.
  ResolvedList Resolutions;

  [[nodiscard]] Status ValidateAndSetDefaults();

  // The collection interval: interval_min minutes when positive, otherwise one minute.
  std::chrono::minutes IntervalDuration() const;
  // True when a pusher section asks for pushing.
  bool PushEnabled() const { return Pusher.has_value() && Pusher->Push; }
};

// Reads, parses and validates the file at path (read and parsed through config_file.h: a
// regular file of at most 16 MiB, one YAML document read to its end). Errors:
//   "read config file <path> failed: <cause>", "config file <path> is empty",
//   "parse config file <path> failed: <parser error>", "config file <path> has no valid content",
//   and the validation errors ("global config is nil", "invalid parser.level: ...").
[[nodiscard]] Result<Config> LoadConfig(const std::string& path);

// The same on bytes already read; path is used in messages only.
[[nodiscard]] Result<Config> LoadConfigFromBytes(const std::string& path, std::string_view bytes);

}  // namespace lumo::config
