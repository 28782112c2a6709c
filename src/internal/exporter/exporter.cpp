#include "internal/exporter/exporter.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/exporter/exposition.h"
#include "internal/kernelstatus/status_parser.h"

namespace lumo::exporter {
namespace {

constexpr std::string_view kDelay = "lumo_delay_seconds";
constexpr std::string_view kDroppedKey = "dropped";

// Delays are microseconds in 32-bit floats; Prometheus wants seconds.
double seconds(double us) {
  return us / 1e6;
}

double unixSeconds(SysTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

int64_t capOf(const config::Config& conf) {
  return conf.Exporter && conf.Exporter->MaxSourceIPs > 0 ? conf.Exporter->MaxSourceIPs
                                                          : config::DefaultExporterMaxSourceIPs;
}

int64_t intervalSecOf(const config::Config& conf) {
  return std::chrono::duration_cast<std::chrono::seconds>(conf.IntervalDuration()).count();
}

// The labels of one aggregation key and interval, with room for a quantile.
class KeyLabels {
 public:
  KeyLabels(std::string_view sourceIP, models::StageInterval interval) {
    labels_[n_++] = {"interval", interval};
    if (!sourceIP.empty()) {
      labels_[n_++] = {"source_ip", sourceIP};
    }
  }
  std::span<const Label> Plain() const { return {labels_.data(), n_}; }
  std::span<const Label> WithQuantile(std::string_view q) {
    labels_[n_] = {"quantile", q};
    return {labels_.data(), n_ + 1};
  }

 private:
  std::array<Label, 3> labels_;
  size_t n_ = 0;
};

int64_t countOf(const parser::RoundKeyResult& key) {
  int64_t n = 0;
  for (const auto& r : key.Intervals) {
    n += r ? r->Count : 0;
  }
  return n;
}

void renderSelfMonitor(TextWriter& w, const selfmonitor::Report& r) {
  const selfmonitor::PeriodSnapshot& p = r.Period;
  // A figure below 0 means the period had no sample of it: no series rather than a made-up value.
  auto gauge = [&](std::string_view name, std::string_view help, double v) {
    if (v >= 0) {
      w.Single(name, "gauge", help, v);
    }
  };
  gauge("lumo_agent_self_avg_rss_bytes", "Average anonymous memory of the agent over the last report period.",
        p.AvgRssBytes);
  gauge("lumo_agent_self_period_max_rss_bytes",
        "Largest anonymous memory sample of the agent in the last report period.", p.PeriodMaxRssBytes);
  gauge("lumo_agent_self_max_rss_bytes", "Largest anonymous memory sample of the agent since start.",
        p.MaxRssBytes);
  gauge("lumo_agent_self_avg_cgroup_usage_bytes",
        "Average memory use of the agent's cgroup over the last report period.", p.AvgCgroupUsageBytes);
  if (r.MemLimitBytes > 0) {
    w.Single("lumo_agent_self_memory_limit_bytes", "gauge", "Memory limit of the agent's cgroup.",
             static_cast<double>(r.MemLimitBytes));
    gauge("lumo_agent_self_mem_usage_ratio",
          "Average anonymous memory over the last report period as a share of the memory limit.", p.MemRatio);
  }
  auto cores = [](double pct) { return pct < 0 ? pct : pct / 100; };
  gauge("lumo_agent_self_avg_cpu_cores",
        "Average CPU use of the agent over the last report period, in cores.", cores(p.AvgCpuPct));
  gauge("lumo_agent_self_period_max_cpu_cores",
        "Largest CPU use sample of the agent in the last report period, in cores.", cores(p.PeriodMaxCpuPct));
  gauge("lumo_agent_self_max_cpu_cores", "Largest CPU use sample of the agent since start, in cores.",
        cores(p.MaxCpuPct));
  if (r.CpuQuotaPct > 0) {
    w.Single("lumo_agent_self_cpu_limit_cores", "gauge", "CPU quota of the agent's cgroup, in cores.",
             r.CpuQuotaPct / 100);
    gauge("lumo_agent_self_cpu_usage_ratio",
          "Average CPU use over the last report period as a share of the CPU quota.", p.CpuRatio);
  }
  w.Single("lumo_agent_self_mem_consecutive_read_errors", "gauge",
           "Failed reads of the cgroup's memory figures in a row.", static_cast<double>(r.MemReadErrors));
  w.Single("lumo_agent_self_cpu_consecutive_read_errors", "gauge",
           "Failed reads of the cgroup's CPU figures in a row.", static_cast<double>(r.CpuReadErrors));
  w.Single("lumo_agent_self_resource_healthy", "gauge",
           "1 when the last report found the agent's resources healthy, else 0.", r.Health.Value());
  if (!r.Health.Reasons.empty()) {
    w.Family("lumo_agent_self_unhealthy_reason", "gauge", "Why the last report found the agent unhealthy.");
    for (const auto& reason : r.Health.Reasons) {
      w.Sample("lumo_agent_self_unhealthy_reason", {{"reason", reason}}, 1.0);
    }
  }
  w.Single("lumo_agent_self_report_time_seconds", "gauge",
           "Time of the resource monitor's last report, seconds since the Unix epoch.", unixSeconds(r.At));
}

void renderKernelStatus(TextWriter& w, const kernelstatus::StatusSnapshot& s) {
  w.Single(
      "lumo_kernel_status_read_time_seconds", "gauge",
      "Time of the last successful read of the kernel module's status file, seconds since the Unix epoch.",
      unixSeconds(s.At));
  for (std::string_view key : kernelstatus::AllKnownKeys) {
    auto it = s.Values.find(key);
    if (it == s.Values.end()) {
      continue;
    }
    const std::string name = fmt::format("lumo_kernel_{}_total", key);
    w.Family(name, "counter", fmt::format("Kernel module status counter \"{}\".", key));
    w.Sample(name, {}, it->second);
  }
}

}  // namespace

Exporter::Exporter(const config::Config& conf, Sources sources, Options options)
    : sources_(std::move(sources)),
      version_(std::move(options.version)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      started_(clock_.Now()),
      maxSourceIPs_(capOf(conf)),
      intervalSec_(intervalSecOf(conf)) {
  rounds_.Store(std::make_shared<const RoundSnapshot>());
}

void Exporter::UpdateConfig(const config::Config& conf) {
  maxSourceIPs_.store(capOf(conf));
  intervalSec_.store(intervalSecOf(conf));
}

void Exporter::OnRound(std::shared_ptr<const parser::RoundReport> report) {
  if (report == nullptr) {
    return;
  }
  std::lock_guard lock(roundsMu_);
  roundNumber_++;
  total_.Received += report->Stats.Received;
  total_.ValidStage += report->Stats.ValidStage;
  total_.InvalidStage += report->Stats.InvalidStage;
  for (const parser::RoundKeyResult& key : report->Keys) {
    KeyState& state = keys_[key.SourceIP];
    state.lastRound = roundNumber_;
    for (size_t slot = 0; slot < key.Intervals.size(); slot++) {
      const auto& r = key.Intervals[slot];
      if (!r) {
        continue;
      }
      Cumulative& c = state.slots[slot];
      c.seen = true;
      c.count += r->Count;
      c.sumUs += r->SumUs;
      c.exceed += r->ExceedCount;
      state.total += r->Count;
    }
  }
  if (latest_ == nullptr || report->RoundEnd >= latest_->RoundEnd) {
    latest_ = std::move(report);
  }
  const int64_t cap = maxSourceIPs_.load();
  evictLocked(cap);

  auto snapshot = std::make_shared<RoundSnapshot>();
  snapshot->any = true;
  snapshot->lastStart = latest_->RoundStart;
  snapshot->lastEnd = latest_->RoundEnd;
  snapshot->last = latest_->Stats;
  snapshot->total = total_;
  snapshot->rounds = roundNumber_;
  snapshot->delayText = renderDelaysLocked(cap, &snapshot->omitted);
  rounds_.Store(std::move(snapshot));
}

void Exporter::evictLocked(int64_t cap) {
  std::vector<std::map<std::string, KeyState, std::less<>>::iterator> addresses;
  for (auto it = keys_.begin(); it != keys_.end();) {
    // The host's counters stay for the agent's life.
    if (!it->first.empty() && roundNumber_ - it->second.lastRound >= EvictAfterRounds) {
      it = keys_.erase(it);
      continue;
    }
    if (!it->first.empty()) {
      addresses.push_back(it);
    }
    ++it;
  }
  const size_t limit = static_cast<size_t>(std::max(cap * TrackedAddressesPerSeries, MinTrackedAddresses));
  if (addresses.size() <= limit) {
    return;
  }
  const size_t excess = addresses.size() - limit;
  std::nth_element(addresses.begin(), addresses.begin() + static_cast<ptrdiff_t>(excess), addresses.end(),
                   [](const auto& a, const auto& b) {
                     return std::tie(a->second.lastRound, a->second.total) <
                            std::tie(b->second.lastRound, b->second.total);
                   });
  for (size_t i = 0; i < excess; i++) {
    keys_.erase(addresses[i]);
  }
}

std::string Exporter::renderDelaysLocked(int64_t cap, int64_t* omitted) const {
  std::unordered_map<std::string_view, const parser::RoundKeyResult*> lastRound;
  for (const parser::RoundKeyResult& key : latest_->Keys) {
    lastRound.emplace(key.SourceIP, &key);
  }
  auto lastOf = [&](std::string_view ip) -> const parser::RoundKeyResult* {
    auto it = lastRound.find(ip);
    return it == lastRound.end() ? nullptr : it->second;
  };

  struct Shown {
    const std::string* ip;
    const KeyState* state;
    const parser::RoundKeyResult* last;  // null when the key was not in the latest round
    int64_t lastCount;
  };
  std::vector<Shown> shown;
  std::vector<Shown> addresses;
  for (const auto& [ip, state] : keys_) {
    const parser::RoundKeyResult* last = lastOf(ip);
    Shown s{&ip, &state, last, last != nullptr ? countOf(*last) : 0};
    (ip.empty() ? shown : addresses).push_back(s);
  }
  const size_t keep = std::min(addresses.size(), static_cast<size_t>(std::max<int64_t>(cap, 0)));
  std::partial_sort(addresses.begin(), addresses.begin() + static_cast<ptrdiff_t>(keep), addresses.end(),
                    [](const Shown& a, const Shown& b) {
                      if (a.lastCount != b.lastCount) {
                        return a.lastCount > b.lastCount;
                      }
                      if (a.state->total != b.state->total) {
                        return a.state->total > b.state->total;
                      }
                      return *a.ip < *b.ip;
                    });
  *omitted = static_cast<int64_t>(addresses.size() - keep);
  addresses.resize(keep);
  std::sort(addresses.begin(), addresses.end(), [](const Shown& a, const Shown& b) { return *a.ip < *b.ip; });
  shown.insert(shown.end(), addresses.begin(), addresses.end());

  // The last round's metrics of one slot of a key, or null.
  auto lastMetrics = [](const Shown& s, size_t slot) -> const stats::DelayMetrics* {
    if (s.last == nullptr || !s.last->Intervals[slot]) {
      return nullptr;
    }
    return &s.last->Intervals[slot]->Metrics;
  };
  // Every slot a key has counters for, in slot order.
  auto eachSlot = [&](auto&& body) {
    for (const Shown& s : shown) {
      for (size_t slot = 0; slot < s.state->slots.size(); slot++) {
        if (s.state->slots[slot].seen) {
          KeyLabels labels(*s.ip, models::StageIntervals[slot]);
          body(s, slot, labels);
        }
      }
    }
  };

  TextWriter w;
  w.Family(kDelay, "summary",
           "Delay of each stage interval: count and sum since start, quantiles of the last completed round "
           "(with parser.enable_percentile).");
  eachSlot([&](const Shown& s, size_t slot, KeyLabels& labels) {
    const Cumulative& c = s.state->slots[slot];
    if (const stats::DelayMetrics* m = lastMetrics(s, slot); m != nullptr && s.last->Percentiles) {
      const bool any = m->Cnt > 0;
      const std::pair<std::string_view, float> quantiles[] = {
          {"0.5", m->P50}, {"0.9", m->P90}, {"0.99", m->P99}, {"0.999", m->P999}};
      for (const auto& [q, v] : quantiles) {
        w.Sample(kDelay, labels.WithQuantile(q), any ? seconds(v) : std::nan(""));
      }
    }
    w.Sample("lumo_delay_seconds_sum", labels.Plain(), seconds(c.sumUs));
    w.Sample("lumo_delay_seconds_count", labels.Plain(), c.count);
  });
  w.Family("lumo_delay_max_seconds", "gauge",
           "Largest delay of each stage interval in the last completed round.");
  eachSlot([&](const Shown& s, size_t slot, KeyLabels& labels) {
    if (const stats::DelayMetrics* m = lastMetrics(s, slot)) {
      w.Sample("lumo_delay_max_seconds", labels.Plain(), m->Cnt > 0 ? seconds(m->Max) : std::nan(""));
    }
  });
  w.Family(
      "lumo_delay_exceed_total", "counter",
      "Delays over the parser threshold (parser.send_threshold_ms, parser.recv_threshold_ms) since start.");
  eachSlot([&](const Shown& s, size_t slot, KeyLabels& labels) {
    w.Sample("lumo_delay_exceed_total", labels.Plain(), s.state->slots[slot].exceed);
  });
  return std::move(w.Text());
}

bool Exporter::collectionUp(const RoundSnapshot& rounds) const {
  if (stopped_.load() || (sources_.collectionPaused && sources_.collectionPaused())) {
    return false;
  }
  const SysTime since = rounds.any ? rounds.lastEnd : started_;
  return clock_.Now() - since <= 2 * std::chrono::seconds(intervalSec_.load()) + LivenessGrace;
}

std::string Exporter::Render() const {
  std::shared_ptr<const RoundSnapshot> rounds = rounds_.Load();
  TextWriter w;
  w.Family("lumo_build_info", "gauge", "The agent's version; always 1.");
  w.Sample("lumo_build_info", {{"version", version_}}, 1.0);
  w.Single(
      "lumo_collection_up", "gauge",
      "1 while collection rounds run; 0 when collection has stopped or is paused (collector.stop_collect), "
      "or no round ended for two intervals.",
      collectionUp(*rounds) ? 1.0 : 0.0);

  if (rounds->any) {
    w.Single("lumo_last_round_start_time_seconds", "gauge",
             "Start of the last completed round, seconds since the Unix epoch.",
             unixSeconds(rounds->lastStart));
    w.Single("lumo_last_round_end_time_seconds", "gauge",
             "End of the last completed round, seconds since the Unix epoch.", unixSeconds(rounds->lastEnd));
    w.Single("lumo_last_round_records_received", "gauge", "Records read in the last completed round.",
             static_cast<double>(rounds->last.Received));
    w.Single("lumo_last_round_records_valid", "gauge",
             "Records of the last completed round whose stage counts at the parser level.",
             static_cast<double>(rounds->last.ValidStage));
    w.Single("lumo_last_round_records_invalid", "gauge",
             "Records of the last completed round whose stage does not count at the parser level.",
             static_cast<double>(rounds->last.InvalidStage));
  }
  w.Family("lumo_rounds_total", "counter", "Collection rounds completed since start.");
  w.Sample("lumo_rounds_total", {}, rounds->rounds);
  w.Family("lumo_records_received_total", "counter", "Records read since start.");
  w.Sample("lumo_records_received_total", {}, rounds->total.Received);
  w.Family("lumo_records_valid_total", "counter",
           "Records of a stage that counts at the parser level since start.");
  w.Sample("lumo_records_valid_total", {}, rounds->total.ValidStage);
  w.Family("lumo_records_invalid_total", "counter",
           "Records of a stage that does not count at the parser level since start.");
  w.Sample("lumo_records_invalid_total", {}, rounds->total.InvalidStage);

  auto kernel = sources_.kernelStatus ? sources_.kernelStatus() : nullptr;
  if (kernel != nullptr) {
    auto now = kernel->Values.find(kDroppedKey);
    auto before = kernel->Previous.find(kDroppedKey);
    if (now != kernel->Values.end() && before != kernel->Previous.end()) {
      // A counter lower than before: the module was reloaded and counts from 0 again.
      const uint64_t dropped = now->second >= before->second ? now->second - before->second : now->second;
      w.Single(
          "lumo_last_round_records_dropped", "gauge",
          "Records the source dropped in the last collection interval (the increase of the kernel status "
          "counter \"dropped\" between its last two reads).",
          static_cast<double>(dropped));
    }
  }

  w.Text() += rounds->delayText;
  w.Single("lumo_exporter_source_ips_omitted", "gauge",
           "Source addresses left out of this scrape by exporter.max_source_ips.",
           static_cast<double>(rounds->omitted));

  if (kernel != nullptr) {
    renderKernelStatus(w, *kernel);
  }
  if (auto report = sources_.selfMonitor ? sources_.selfMonitor() : nullptr) {
    renderSelfMonitor(w, *report);
  }
  return std::move(w.Text());
}

}  // namespace lumo::exporter
