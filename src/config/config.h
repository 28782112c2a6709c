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

  void ValidateAndSetDefaults();
};

struct Collector {
  int64_t IntervalMin = 0;
  int64_t BlocksPerCycle = 0;
  bool StopCollect = false;
  std::string WatchDir;
  // Where records come from: "module" (the record files in WatchDir, also when empty) or
  // "ebpf" (the agent's own probes). Read at start only.
  std::string Source;
  // collector.ebpf: the cgroup v2 directory whose sockets' sends are measured (empty: the
  // default) and the probes' ring buffer size in KiB (0: the default).
  std::string EbpfCgroupPath;
  int64_t EbpfRingBufferKB = 0;
  // How the send path is measured: "auto" (also when empty), "tstamp" or "trace".
  std::string EbpfSendPath;

  void ValidateAndSetDefaults();
};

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

  [[nodiscard]] Status ValidateAndSetDefaults();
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
  void ValidateAndSetDefaults();
};

struct DelayExport {
  std::optional<bool> Enabled;
  std::string OutputDir;
  int64_t DiskQuotaMB = 0;
  float SendExceedThresholdMs = 0;
  float RecvExceedThresholdMs = 0;

  bool IsEnabled() const { return Enabled.value_or(true); }
  void ValidateAndSetDefaults();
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
  void ValidateAndSetDefaults();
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

  [[nodiscard]] Status ValidateAndSetDefaults();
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
