/*
 * Drives LoadConfig with small YAML texts and checks what a load can give: an error with a fixed
 * message, or a record with its gaps filled, its replaced settings listed in Resolutions and its
 * unrecognised keys in UnknownKeys. The larger tests are tables whose loop writes each case's text
 * into the fixture's directory, loads it and compares. ChooseSource is tested on a section built
 * by hand, against files made in the same directory. The last tests call ReadConfigFile and
 * ParseConfigYAML directly and then check the prefix LoadConfig puts before their messages.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/config_file.h"

namespace lumo::config {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name differs from that of the ConfigFileReader fixture, so the two never remove each
    // other's files, even when both are built into one test program.
    dir_ = fs::temp_directory_path() / ("lumo_config_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  // Runs after a failed ASSERT too, so a test that stops early leaves nothing for the next one.
  // remove_all deletes a symbolic link itself and does not follow it.
  void TearDown() override { fs::remove_all(dir_); }

  // Every call reuses conf.yaml and replaces its content: a test that needs two files at once has
  // to name one of them through WriteAs.
  std::string Write(const std::string& content) { return WriteAs("conf.yaml", content); }
  std::string WriteAs(const std::string& name, const std::string& content) {
    std::string path = Path(name);
    // The stream is a temporary and closes at the end of this statement; a named stream still open
    // at the return could leave the text in its buffer when the file is loaded.
    std::ofstream(path, std::ios::trunc) << content;
    return path;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// These inputs must be refused outright, not repaired. The order of the checks shows in the
// messages: a file of no bytes is "empty", while one with only comments or a null document "has no
// valid content". 1e40 is a finite number in the text, but a float ends near 3.4e38, so it arrives
// as inf and is refused as such. Two equal buckets fail because ascending means strictly
// ascending.
TEST_F(ConfigFile, LoadErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "{}" stands for the path
  } cases[] = {
      {"empty", "", "config file {} is empty"},
      {"comments only", "# nothing\n# here\n", "config file {} has no valid content"},
      {"null document", "~\n", "config file {} has no valid content"},
      {"global null", "global:\n", "global config is nil"},
      {"no global", "collector:\n  interval_min: 2\n", "global config is nil"},
      {"level case-sensitive", "global: {}\nparser: {level: ALL}\n",
       "invalid parser.level: \"ALL\", valid values: \"default\", \"all\""},
      // A threshold that is not finite would switch exceed counting or the export off.
      {"NaN threshold", "global: {}\nparser: {send_threshold_ms: .nan}\n",
       "invalid parser.send_threshold_ms: nan, must be a finite number of milliseconds"},
      {"infinite threshold", "global: {}\nparser: {recv_threshold_ms: .inf}\n",
       "invalid parser.recv_threshold_ms: inf, must be a finite number of milliseconds"},
      {"threshold beyond the float range", "global: {}\nparser: {send_threshold_ms: 1e40}\n",
       "invalid parser.send_threshold_ms: inf, must be a finite number of milliseconds"},
      {"negative infinity", "global: {}\ndelay_export: {send_exceed_threshold_ms: -.inf}\n",
       "invalid delay_export.send_exceed_threshold_ms: -inf, must be a finite number of milliseconds"},
      {"NaN export threshold", "global: {}\ndelay_export: {recv_exceed_threshold_ms: .NaN}\n",
       "invalid delay_export.recv_exceed_threshold_ms: nan, must be a finite number of milliseconds"},
      {"buckets not ascending", "global: {}\nexporter: {buckets: [0.001, 0.001]}\n",
       "invalid exporter.buckets: at most 39 ascending positive seconds"},
      // What the start of the probes would refuse is refused by every load, reloads included.
      {"unknown source", "global: {}\ncollector: {source: epbf}\n",
       "unknown collector.source \"epbf\" (valid values: module, ebpf, auto)"},
      {"unknown send path", "global: {}\ncollector: {source: ebpf, ebpf: {send_path: bogus}}\n",
       "unknown collector.ebpf.send_path \"bogus\" (valid values: auto, tstamp, trace)"},
      {"unknown send path with auto", "global: {}\ncollector: {source: auto, ebpf: {send_path: TRACE}}\n",
       "unknown collector.ebpf.send_path \"TRACE\" (valid values: auto, tstamp, trace)"},
  };
  // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace names the
  // case that stopped it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.content);
    auto r = LoadConfig(path);
    ASSERT_FALSE(r.has_value());
    std::string want = c.want;
    // Only the messages about the file as a whole carry the placeholder. The others, such as
    // "global config is nil", are compared as they stand.
    if (auto p = want.find("{}"); p != std::string::npos) {
      want.replace(p, 2, path);
    }
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST_F(ConfigFile, MissingFileAndTypeErrors) {
  // The directory exists and only the file is absent, so the error is ENOENT for the file itself.
  // It comes from the stat that ReadConfigFile does first, which reports itself as "open".
  std::string missing = (dir_ / "missing.yaml").string();
  auto r = LoadConfig(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "read config file " + missing + " failed: open " + missing + ": no such file or directory");
  ASSERT_NE(r.error().cause(), nullptr);
  // The system error number must still be readable on the outer error, after LoadConfig has put
  // its own text in front of the one from ReadConfigFile.
  EXPECT_EQ(r.error().sysErrno(), ENOENT);

  // Each text breaks the shape expected at one place: a word for a bool, a word or a fraction for
  // an integer, a list for a number, a number for a list of rules, a scalar for a section, a list
  // as the root, and a flow map that is never closed. The last is a syntax error, the others are
  // valid YAML of the wrong type, and both kinds must come back as parse failures.
  for (const char* content : {
           "global: {debug: notabool}\n",
           "global: {}\ncollector: {interval_min: abc}\n",
           "global: {}\ncollector: {interval_min: 1.5}\n",
           "global: {}\nparser: {send_threshold_ms: [1, 2]}\n",
           "global: {}\nkernel: {rules: 5}\n",
           "global: 5\n",
           "- a\n- b\n",
           "global: {\n",
       }) {
    SCOPED_TRACE(content);
    std::string path = Write(content);
    auto bad = LoadConfig(path);
    ASSERT_FALSE(bad.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test. The wording
    // after the prefix is left open here.
    EXPECT_EQ(bad.error().message().rfind("parse config file " + path + " failed: ", 0), 0u) << bad.error();
  }
}

// Two ways of repairing a value are kept apart here. Most out-of-range numbers go back to the
// default, not to the nearest bound: an interval of 7 gives 1 and not 5, a sampling interval of 61
// gives 10. The disk quota is cut to its maximum instead: 4096 gives 1024, although the default is
// 128. For atomic_wrt zero is a real setting and must survive, while -1 becomes 2.
TEST_F(ConfigFile, DefaultsAndClamps) {
  struct Case {
    const char* name;
    std::string content;
    // Receives the loaded record. An ASSERT inside such a function returns from that function
    // only, so the loop still goes on to the next case.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"minimal file gets every default", "global: {}\n",
       [](const Config& c) {
         EXPECT_EQ(c.Global->Env, "prod");
         EXPECT_EQ(c.Global->DebugLogIntervalSec, 10);
         // Log is optional, and the next line dereferences it. The file did not mention it, so the
         // load itself must have created it.
         ASSERT_TRUE(c.Global->Log.has_value());
         EXPECT_TRUE(c.Global->Log->GetAsyncWrite());
         EXPECT_EQ(c.Collector->IntervalMin, 1);
         EXPECT_EQ(c.IntervalDuration(), std::chrono::minutes(1));
         EXPECT_EQ(c.Parser->Level, "default");
         EXPECT_EQ(c.Parser->SendThresholdMs, 200.0f);
         EXPECT_EQ(c.Parser->RecvThresholdMs, 10.0f);
         // Sections left out of the file fall into two groups. Collector, Parser, SelfMonitor and
         // Kernel are created with defaults, so they can be dereferenced after a load; Pusher,
         // DelayExport and Exporter stay unset, and code has to test them before use.
         EXPECT_FALSE(c.Pusher.has_value());
         EXPECT_FALSE(c.DelayExport.has_value());
         EXPECT_TRUE(c.SelfMonitor->GetEnable());
         EXPECT_EQ(c.SelfMonitor->SampleIntervalSec, 10);
         EXPECT_EQ(c.Kernel->GetAtomicWrt(), 2);
         EXPECT_FALSE(c.Exporter.has_value());
       }},
      {"exporter listen kept, source address cap defaulted",
       "global: {}\nexporter: {listen: '127.0.0.1:9477'}\n",
       [](const Config& c) {
         ASSERT_TRUE(c.Exporter.has_value());
         EXPECT_EQ(c.Exporter->Listen, "127.0.0.1:9477");
         EXPECT_EQ(c.Exporter->MaxSourceIPs, DefaultExporterMaxSourceIPs);
       }},
      {"exporter cap kept", "global: {}\nexporter: {max_source_ips: 7}\n",
       [](const Config& c) {
         // No listen address was given and none is made up: the string stays empty, while a
         // missing source address cap would have been filled in.
         EXPECT_EQ(c.Exporter->Listen, "");
         EXPECT_EQ(c.Exporter->MaxSourceIPs, 7);
         EXPECT_TRUE(c.Exporter->Buckets.empty());
       }},
      {"exporter buckets kept", "global: {}\nexporter: {buckets: [1e-5, 0.5]}\n",
       [](const Config& c) {
         EXPECT_EQ(c.Exporter->Buckets, (std::vector<double>{1e-5, 0.5}));
       }},
      {"env dev kept, other env becomes prod", "global: {env: dev}\n",
       [](const Config& c) { EXPECT_EQ(c.Global->Env, "dev"); }},
      {"interval 7 becomes 1, not 5", "global: {}\ncollector: {interval_min: 7}\n",
       [](const Config& c) { EXPECT_EQ(c.Collector->IntervalMin, 1); }},
      {"interval 5 kept", "global: {}\ncollector: {interval_min: 5}\n",
       [](const Config& c) { EXPECT_EQ(c.IntervalDuration(), std::chrono::minutes(5)); }},
      {"critical not above warn", "global: {}\nself_monitor: {warn_ratio: 0.9, critical_ratio: 0.85}\n",
       [](const Config& c) {
         // The warn ratio is valid and is kept. The critical ratio 0.85 is inside (0, 1) too, but
         // not above 0.9, so it alone is replaced.
         EXPECT_EQ(c.SelfMonitor->WarnRatio, 0.9);
         EXPECT_EQ(c.SelfMonitor->CriticalRatio, 0.95);
       }},
      {"warn alone above default critical", "global: {}\nself_monitor: {warn_ratio: 0.96}\n",
       [](const Config& c) {
         // Here the warn ratio is the one to give way: 0.96 is a valid ratio by itself, but the
         // critical ratio was not set and takes 0.95, which would leave warn above critical. Both
         // end at their defaults, 0.8 and 0.95.
         EXPECT_EQ(c.SelfMonitor->WarnRatio, 0.8);
         EXPECT_EQ(c.SelfMonitor->CriticalRatio, 0.95);
       }},
      {"ratios out of range",
       "global: {}\nself_monitor: {warn_ratio: 1.5, critical_ratio: 2, sample_interval_sec: 61}\n",
       [](const Config& c) {
         EXPECT_EQ(c.SelfMonitor->WarnRatio, 0.8);
         EXPECT_EQ(c.SelfMonitor->CriticalRatio, 0.95);
         EXPECT_EQ(c.SelfMonitor->SampleIntervalSec, 10);
       }},
      {"self_monitor enable false", "global: {}\nself_monitor: {enable: false}\n",
       [](const Config& c) { EXPECT_FALSE(c.SelfMonitor->GetEnable()); }},
      {"atomic_wrt -1 becomes 2", "global: {}\nkernel: {atomic_wrt: -1}\n",
       [](const Config& c) { EXPECT_EQ(c.Kernel->GetAtomicWrt(), 2); }},
      {"atomic_wrt 0 stays 0", "global: {}\nkernel: {atomic_wrt: 0}\n",
       [](const Config& c) { EXPECT_EQ(c.Kernel->GetAtomicWrt(), 0); }},
      {"delay_export empty section is enabled with defaults", "global: {}\ndelay_export: {}\n",
       [](const Config& c) {
         // An empty section is not the same as a missing one. "delay_export: {}" turns the export
         // on with its defaults; without the key the record has no DelayExport at all.
         ASSERT_TRUE(c.DelayExport.has_value());
         EXPECT_TRUE(c.DelayExport->IsEnabled());
         EXPECT_EQ(c.DelayExport->OutputDir, "/opt/lumo_agent/export");
         EXPECT_EQ(c.DelayExport->DiskQuotaMB, 128);
         EXPECT_EQ(c.DelayExport->SendExceedThresholdMs, 200.0f);
         EXPECT_EQ(c.DelayExport->RecvExceedThresholdMs, 10.0f);
       }},
      {"quota 4096 becomes 1024", "global: {}\ndelay_export: {disk_quota_mb: 4096, enabled: false}\n",
       [](const Config& c) {
         // Cut to the maximum, and done even though the same section switches the export off.
         EXPECT_EQ(c.DelayExport->DiskQuotaMB, 1024);
         EXPECT_FALSE(c.DelayExport->IsEnabled());
       }},
      {"unknown keys ignored",
       "global: {colour: blue}\nextra_section: {a: 1}\nresource_limit: {cpu_cores: '2'}\n",
       [](const Config& c) { EXPECT_EQ(c.Global->Env, "prod"); }},
      {"full log and kernel rules",
       "global:\n  debug: true\n  log:\n    level: 2\n    enable_file: true\n    file_path: /tmp/a.log\n"
       "    flush_interval_ms: 50\n    async_write: false\n"
       "kernel:\n  enable_all_metrics: true\n  rules:\n    - {dir: out, family: ipv4, src_ip: 10.0.0.1, "
       "dst_ports: '80,443'}\n"
       "pusher: {push: true, method: kelp}\n"
       "parser: {level: all, granularity: pod, send_threshold_ms: 0.5, enable_percentile: true,\n"
       "         percentile_max_delays: 2000000}\n",
       [](const Config& c) {
         EXPECT_TRUE(c.Global->Debug);
         EXPECT_EQ(c.Global->Log->Level, 2);
         EXPECT_EQ(c.Global->Log->FilePath, "/tmp/a.log");
         EXPECT_EQ(c.Global->Log->FlushInterval, 50);
         EXPECT_FALSE(c.Global->Log->GetAsyncWrite());
         ASSERT_EQ(c.Kernel->Rules.size(), 1u);
         // The fields are positional: direction, family and source address, then two empty strings
         // for keys the rule does not give, then the destination ports. "80,443" stays one string;
         // the load does not split it.
         EXPECT_EQ(c.Kernel->Rules[0], (KernelRule{"out", "ipv4", "10.0.0.1", "", "", "80,443"}));
         EXPECT_TRUE(c.PushEnabled());
         EXPECT_EQ(c.Pusher->Method, "kelp");
         EXPECT_EQ(c.Parser->Level, "all");
         EXPECT_EQ(c.Parser->Granularity, "pod");
         // Exact comparison works because 0.5 has an exact float representation.
         EXPECT_EQ(c.Parser->SendThresholdMs, 0.5f);
         EXPECT_TRUE(c.Parser->EnablePercentile);
         EXPECT_EQ(c.Parser->PercentileMaxDelays, 2000000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadConfig(Write(c.content));
    ASSERT_TRUE(r.has_value()) << r.error();
    c.check(*r);
  }
}

// Every setting the rules replace is named with the value taken; the value is the one the
// record holds (or, for the rules the logger, the collector and the parser apply, the one
// they take). Zero and empty values read as not set and take their defaults without a word.
TEST_F(ConfigFile, ReplacedSettingsAreNamedWithTheValueTaken) {
  // sysconf returns -1 when it cannot tell, so the count is held at 1 or more. The expected ring
  // buffer message names the CPU count and must be built with the number for this machine.
  const int64_t cpus = std::max<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1);
  // The upper limit depends on the number of CPUs, so the expected value is computed with the
  // loader's own function rather than written out.
  const std::string most = std::to_string(MaxEbpfRingBufferKB(cpus));
  struct Case {
    std::string content;                             // below "global:"
    std::string want;                                // "" when nothing is replaced
    // Left empty for settings whose replacement the record does not hold. Floating values are
    // printed with fmt because it gives the short form the message uses, such as 0.8, where
    // std::to_string would give 0.800000.
    std::function<std::string(const Config&)> held;  // the value the record holds, when it does
  } cases[] = {
      {"collector: {interval_min: 9}", "collector.interval_min: 9 is outside 1..5, using 1",
       [](const Config& c) { return std::to_string(c.Collector->IntervalMin); }},
      {"collector: {interval_min: -2}", "collector.interval_min: -2 is outside 1..5, using 1",
       [](const Config& c) { return std::to_string(c.Collector->IntervalMin); }},
      {"parser: {granularity: Pod}",
       "parser.granularity: \"Pod\" is not \"host\" or \"pod\", using host",
       {}},
      {"  env: production", "global.env: \"production\" is not \"dev\" or \"prod\", using prod",
       [](const Config& c) { return c.Global->Env; }},
      {"  log: {level: 7}", "global.log.level: 7 is outside 0..3, using 1 (INFO)", {}},
      {"  log: {ring_buffer_size: -1}", "global.log.ring_buffer_size: -1 is not positive, using 1000", {}},
      {"  debug_log_interval_sec: -5", "global.debug_log_interval_sec: -5 is not positive, using 10",
       [](const Config& c) { return std::to_string(c.Global->DebugLogIntervalSec); }},
      {"collector: {blocks_per_cycle: -1}",
       "collector.blocks_per_cycle: -1 is not positive, using 500000000",
       {}},
      {"collector: {watch_dir: /nonexistent/lumo}",
       "collector.watch_dir: \"/nonexistent/lumo\" is not a directory, using /sys/kernel/debug/lumo/",
       {}},
      {"collector: {source: ebpf, ebpf: {ringbuf_kb: 99999999}}",
       "collector.ebpf.ringbuf_kb: 99999999 is above 65536 KiB for each of the " + std::to_string(cpus) +
           " CPUs' rings, using " + most,
       [](const Config& c) { return std::to_string(c.Collector->EbpfRingBufferKB); }},
      {"collector: {source: auto, ebpf: {ringbuf_kb: 100}}",
       "collector.ebpf.ringbuf_kb: 100 is below the minimum, using 256",
       [](const Config& c) { return std::to_string(c.Collector->EbpfRingBufferKB); }},
      {"collector: {source: ebpf, ebpf: {ringbuf_kb: -8}}",
       "collector.ebpf.ringbuf_kb: -8 is not positive, using 8192",
       [](const Config& c) { return std::to_string(c.Collector->EbpfRingBufferKB); }},
      // The module's files need no ring: nothing is replaced.
      {"collector: {source: module, ebpf: {ringbuf_kb: 99999999}}", "", {}},
      {"collector: {interval_min: 0, blocks_per_cycle: 0, watch_dir: ''}", "", {}},
      {"parser: {send_threshold_ms: -1}", "parser.send_threshold_ms: -1 is not positive, using 200",
       [](const Config& c) { return fmt::format("{}", c.Parser->SendThresholdMs); }},
      {"parser: {percentile_max_delays: -3}",
       "parser.percentile_max_delays: -3 is not positive, using 16000000",
       {}},
      {"self_monitor: {sample_interval_sec: 61}",
       "self_monitor.sample_interval_sec: 61 is outside 1..60, using 10",
       [](const Config& c) { return std::to_string(c.SelfMonitor->SampleIntervalSec); }},
      {"self_monitor: {warn_ratio: 1.5}", "self_monitor.warn_ratio: 1.5 is not inside (0, 1), using 0.8",
       [](const Config& c) { return fmt::format("{}", c.SelfMonitor->WarnRatio); }},
      {"self_monitor: {warn_ratio: 0.9, critical_ratio: 0.85}",
       "self_monitor.critical_ratio: 0.85 is not above warn_ratio 0.9, using 0.95",
       [](const Config& c) { return fmt::format("{}", c.SelfMonitor->CriticalRatio); }},
      {"self_monitor: {warn_ratio: 0.96}",
       "self_monitor.warn_ratio: 0.96 is not below critical_ratio 0.95, using 0.8 and critical_ratio 0.95",
       [](const Config& c) {
         // This case replaces two settings but is reported as one resolution, so its taken value
         // is the whole phrase "0.8 and critical_ratio 0.95". The text is rebuilt here from both
         // fields to match it.
         return fmt::format("{} and critical_ratio {}", c.SelfMonitor->WarnRatio,
                            c.SelfMonitor->CriticalRatio);
       }},
      {"delay_export: {disk_quota_mb: 4096}",
       "delay_export.disk_quota_mb: 4096 is above the maximum, using 1024",
       [](const Config& c) { return std::to_string(c.DelayExport->DiskQuotaMB); }},
      {"delay_export: {recv_exceed_threshold_ms: -2}",
       "delay_export.recv_exceed_threshold_ms: -2 is not positive, using 10",
       [](const Config& c) { return fmt::format("{}", c.DelayExport->RecvExceedThresholdMs); }},
      {"kernel: {atomic_wrt: -1}", "kernel.atomic_wrt: -1 is outside 0..2, using 2",
       [](const Config& c) { return std::to_string(c.Kernel->GetAtomicWrt()); }},
      {"kernel: {atomic_wrt: 0}", "", {}},
      {"exporter: {max_source_ips: -1}", "exporter.max_source_ips: -1 is not positive, using 100",
       [](const Config& c) { return std::to_string(c.Exporter->MaxSourceIPs); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Two leading spaces mark a line that belongs inside the global section. "  env: production"
    // becomes "global:\n  env: production\n", while "kernel: {atomic_wrt: 0}" becomes a section of
    // its own after "global: {}\n". Losing the spaces would move a global setting to the top
    // level.
    std::string body =
        c.content.starts_with("  ") ? "global:\n" + c.content + "\n" : "global: {}\n" + c.content + "\n";
    auto r = LoadConfig(Write(body));
    ASSERT_TRUE(r.has_value()) << r.error();
    if (c.want.empty()) {
      // Covers zero and empty values, and also a ring buffer size that is far too large under
      // source module: a setting that has no effect with the chosen source is not reported.
      EXPECT_EQ(r->Resolutions, ResolvedList{});
      continue;
    }
    // Exactly one entry: defaults filled in for the rest of the file must not be reported as
    // replacements. It also guards the index below.
    ASSERT_EQ(r->Resolutions.size(), 1u);
    EXPECT_EQ(r->Resolutions[0].Message, c.want);
    // Ties the two fields together: Taken has to be the tail of Message after ", using ". For
    // interval_min 9 that is "1", for log level 7 it is "1 (INFO)".
    EXPECT_TRUE(c.want.ends_with(", using " + r->Resolutions[0].Taken)) << r->Resolutions[0].Taken;
    // An empty std::function tests false, and calling it would throw.
    if (c.held) {
      EXPECT_EQ(c.held(*r), r->Resolutions[0].Taken);
    }
  }
}

// auto takes the module's record files when the watch directory holds one (a regular file
// named like one), else the probes.
TEST_F(ConfigFile, AutoSourceChoice) {
  const std::string watch = Path("watch");
  // Makes the watch directory as well. The inner directory has a name like a record file's, so it
  // shows that a matching name is not enough.
  fs::create_directories(watch + "/lumo-trace-log-dir");
  // The section is built by hand and handed straight to ChooseSource, so no default or check from
  // LoadConfig takes part in the choice.
  Collector section;
  section.WatchDir = watch;
  // An unset source means module, not auto, even though this directory holds no record file.
  EXPECT_EQ(ChooseSource(section).Source, "module") << "not set";
  section.Source = "ebpf";
  EXPECT_EQ(ChooseSource(section).Source, "ebpf");
  section.Source = "auto";
  SourceChoice none = ChooseSource(section);
  EXPECT_EQ(none.Source, "ebpf");
  EXPECT_EQ(none.Why, "no record files in " + watch);
  // A regular file with the wrong name, and then a link with the right name pointing at it.
  // Following the link would find a regular file and wrongly choose the module.
  std::ofstream(watch + "/other-file") << "x";
  fs::create_symlink(watch + "/other-file", watch + "/lumo-trace-log9");
  EXPECT_EQ(ChooseSource(section).Source, "ebpf") << "a link is not a record file";
  // The record files are empty on purpose: they count by name and type, not by content.
  std::ofstream(watch + "/lumo-trace-log0") << "";
  std::ofstream(watch + "/lumo-trace-log1") << "";
  SourceChoice files = ChooseSource(section);
  EXPECT_EQ(files.Source, "module");
  // The count is 2 although the directory now has five entries; the subdirectory, other-file and
  // the link are left out.
  EXPECT_EQ(files.Why, "2 record files in " + watch);
}

TEST_F(ConfigFile, EmptyParserLevelPrintsNotice) {
  ::testing::internal::CaptureStdout();
  // The parser section is present but has no level, so the notice is about the missing key and not
  // about a missing section.
  auto r = LoadConfig(Write("global: {}\nparser: {granularity: host}\n"));
  // Taken before the first ASSERT, because this call also ends the capture. Returning earlier
  // would leave standard output redirected for the tests that follow.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Parser->Level, "default");
  // Compares the whole output, so the load may print nothing beside this one notice.
  EXPECT_EQ(out, "Info: parser.level not configured, using default\n");
}

TEST_F(ConfigFile, EveryLoadIsANewRecord) {
  std::string path = Write("global: {}\ncollector: {interval_min: 3}\n");
  auto a = LoadConfig(path);
  ASSERT_TRUE(a.has_value());
  // 5 is itself a valid interval, so it would not be repaired if it leaked into the second load.
  // The second record must show the 3 from the file; a record shared between loads would show 5.
  a->Collector->IntervalMin = 5;
  auto b = LoadConfig(path);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Collector->IntervalMin, 3);
}

TEST_F(ConfigFile, UnknownKeysAreCollectedWithTheirPathAndLine) {
  auto loaded =
      LoadConfig(Write("global:\n"
                       "  debugg: true\n"
                       "  log:\n"
                       "    levle: 1\n"
                       "parser:\n"
                       "  level: all\n"
                       "kernel:\n"
                       "  rules:\n"
                       "    - dir: in\n"
                       "      srcip: 1.2.3.4\n"
                       "resource_limit:\n"
                       "  cpu_cores: \"0\"\n"
                       "  cpu_limit: 5\n"
                       "extra_section:\n"
                       "  a: 1\n"
                       "self_monitor: {enable: true, enabled: false}\n"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Lines count from 1 and entries come in file order. List elements are numbered from 0, hence
  // rules[0]. An unknown section is reported once, by its own name: extra_section is listed and
  // the key a below it is not. resource_limit.cpu_cores is a known key, so only its neighbour
  // cpu_limit appears.
  std::vector<UnknownKey> want{
      {"global.debugg", 2},          {"global.log.levle", 4},
      {"kernel.rules[0].srcip", 10}, {"resource_limit.cpu_limit", 13},
      {"extra_section", 14},         {"self_monitor.enabled", 16},
  };
  EXPECT_EQ(loaded->UnknownKeys, want);

  // A key given with a null value is still a known key.
  loaded = LoadConfig(Write("global:\n  env:\n  log:\nparser:\n  level:\n"));
  // The load must also succeed. The global section has keys here, if only null ones, while a bare
  // "global:" is null itself and is refused.
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->UnknownKeys.empty());
}

// The shipped file documents every key; none of them may read as unknown.
TEST_F(ConfigFile, ShippedConfigurationHasNoUnknownKeys) {
  // A relative path is resolved against the working directory, so the test has to be started in a
  // directory two levels below the one that holds packaging.
  auto loaded = LoadConfig("../../packaging/conf.yaml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // ADD_FAILURE does not stop the test, so one run lists all the unknown keys with their lines.
  for (const auto& key : loaded->UnknownKeys) {
    ADD_FAILURE() << "unknown key " << key.Path << " at line " << key.Line;
  }
  EXPECT_EQ(loaded->Collector->Source, "auto");
  // An entry here means the shipped file holds a value that the loader replaces, which would greet
  // a new installation with a warning about its own defaults.
  for (const auto& r : loaded->Resolutions) {
    // The watch directory exists only where the module is loaded.
    if (r.Key != "collector.watch_dir") {
      ADD_FAILURE() << r.Message;
    }
  }
}

// The agent, its reload and every check read through ReadConfigFile: whatever is not a
// regular file of sane size is refused before it is read, so a FIFO does not block and an
// endless device does not fill memory.
TEST_F(ConfigFile, RefusesWhatIsNotAPlainFileOfSaneSize) {
  // The FIFO has no writer. The mode lets the owner read it, so the refusal can only come from its
  // type and not from its permissions.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = Path("huge.yaml");
  std::ofstream(huge) << "global: {}\n";
  // The new size is 16777216 + 1 bytes. A file of exactly MaxConfigFileBytes would pass the size
  // check, which refuses only larger ones.
  fs::resize_file(huge, MaxConfigFileBytes + 1);  // sparse: costs no disk
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, fifo + " is not a regular file (named pipe)"},
      {"/dev/zero", "/dev/zero is not a regular file (character device)"},
      {dir_.string(), dir_.string() + " is not a regular file (directory)"},
      {huge, huge + " is larger than 16 MiB (16777217 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = ReadConfigFile(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.want);
    // LoadConfig has to fail with the same text behind its own prefix, which shows that it reads
    // through the same checks and does not open the path in some other way.
    auto loaded = LoadConfig(c.path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "read config file " + c.path + " failed: " + c.want);
  }
}

TEST_F(ConfigFile, FollowsALinkToAFileAndReadsItWhole) {
  // Longer than the 8192-byte buffer of ReadConfigFile, so a reader that stopped after one read
  // would return a shortened text and fail the comparison below.
  std::string text = "global: {env: dev}\n# " + std::string(20000, 'x') + "\n";
  std::string target = WriteAs("real.yaml", text);
  fs::create_symlink(target, Path("link.yaml"));
  // stat follows the link, so the type check sees the regular file behind it. Contrast this with
  // the record files in AutoSourceChoice, where a link is not accepted.
  auto read = ReadConfigFile(Path("link.yaml"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, text);
  auto loaded = LoadConfig(Path("link.yaml"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->Global->Env, "dev");
}

TEST_F(ConfigFile, TextTheParserCannotReadToItsEndIsAnError) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" when it parses
  } cases[] = {
      {"unclosed double quote swallows the rest",
       "global:\n  log:\n    file_path: \"/var/log/lumo.log\n    enable_file: true\nparser:\n  level: all\n",
       "yaml: line 3: unclosed quote (the quoted value runs to the end of the file)"},
      {"unclosed single quote", "global:\n  env: 'prod\n  debug: true\n",
       "yaml: line 2: unclosed quote (the quoted value runs to the end of the file)"},
      {"unclosed quoted key", "global:\n  \"env: prod\n",
       "yaml: line 2: unclosed quote (the quoted value runs to the end of the file)"},
      {"unclosed quote after a tag", "global:\n  env: !!str \"prod\n  debug: true\n",
       "yaml: line 2: unclosed quote (the quoted value runs to the end of the file)"},
      {"a second document", "global: {}\n---\nparser: {level: all}\n",
       "yaml: line 3: a second document; the configuration is one document"},
      {"closed quotes over lines, escapes and doubled quotes",
       "global:\n  env: \"pr\n    od\"\n  log: {file_path: \"a\\\"b\", level: 1}\nparser: {output_dir: "
       "'it''s'}\n",
       ""},
      {"quote characters inside plain values and comments", "global:\n  env: don't # it's \"fine\n", ""},
      {"an empty document after the first", "global: {}\n---\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseConfigYAML(c.text);
    if (c.want.empty()) {
      // Accepted texts end here and do not go on to LoadConfig; only that they parse is checked,
      // not the values they give.
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.want);
    std::string path = Write(c.text);
    auto loaded = LoadConfig(path);
    ASSERT_FALSE(loaded.has_value());
    // The line number has to survive the wrapping, since this longer message is what a caller of
    // LoadConfig gets.
    EXPECT_EQ(loaded.error().message(), "parse config file " + path + " failed: " + c.want);
  }
}

}  // namespace
}  // namespace lumo::config
