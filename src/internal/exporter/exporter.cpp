/*
 * Turns finished rounds of delay statistics into Prometheus metrics and answers health checks.
 * OnRound works under one lock: it adds the round to the totals, decides which source addresses
 * get series of their own, folds the delays into cumulative series and publishes a snapshot with
 * the delay section already rendered in both formats. Render loads that snapshot once and puts the
 * figures fetched at scrape time around it, so it does not take the round lock itself. Liveness
 * and Readiness judge the same snapshot by the age of its last round, together with the stop and
 * pause state.
 */
#include "internal/exporter/exporter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "internal/exporter/exposition.h"
#include "internal/exporter/process_metrics.h"
#include "internal/kernelstatus/status_parser.h"

namespace lumo::exporter {
namespace {

constexpr std::string_view kDelay = "lumo_delay_seconds";
constexpr std::string_view kDroppedKey = "dropped";
// The round figure of a series without delays in the round.
constexpr float kNoDelay = std::numeric_limits<float>::quiet_NaN();
constexpr std::string_view kEbpfKeyPrefix = "ebpf_";

// Delays are microseconds in 32-bit floats; Prometheus wants seconds.
double seconds(double us) {
  return us / 1e6;
}

double unixSeconds(SysTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A missing exporter section, zero or a negative limit gives the default, so a configured 0 does
// not mean "no addresses" or "no limit".
int64_t capOf(const config::Config& conf) {
  return conf.Exporter && conf.Exporter->MaxSourceIPs > 0 ? conf.Exporter->MaxSourceIPs
                                                          : config::DefaultExporterMaxSourceIPs;
}

std::vector<double> boundsOf(const config::Config& conf) {
  if (conf.Exporter && !conf.Exporter->Buckets.empty()) {
    return conf.Exporter->Buckets;
  }
  return {DefaultBuckets.begin(), DefaultBuckets.end()};
}

// The native bucket of v seconds (v > 0): i with base^(i-1) < v <= base^i, base = 2^(2^-schema).
int32_t nativeIndex(double v) {
  // The shift needs a schema of 0 or more. Each power of two is split into this many buckets,
  // which is also how far the index moves when v doubles.
  constexpr int kPerOctave = 1 << NativeSchema;
  // Bucket bounds within one power of two, as fractions in [0.5, 1) of frexp.
  static const std::array<double, kPerOctave> bounds = [] {
    std::array<double, kPerOctave> b{};
    for (int i = 0; i < kPerOctave; i++) {
      b[static_cast<size_t>(i)] = std::exp2(static_cast<double>(i) / kPerOctave) / 2;
    }
    return b;
  }();
  int exp = 0;
  // For v = 1, frexp gives 0.5 and exponent 1; 0.5 is the first bound, so the index is 0. For v =
  // 2 the exponent is 2 and the index is kPerOctave. A fraction above the last bound yields key =
  // kPerOctave, which is the bucket ending at the next power of two.
  const double frac = std::frexp(v, &exp);
  const auto key = std::lower_bound(bounds.begin(), bounds.end(), frac) - bounds.begin();
  return (exp - 1) * kPerOctave + static_cast<int32_t>(key);
}

int64_t intervalSecOf(const config::Config& conf) {
  return std::chrono::duration_cast<std::chrono::seconds>(conf.IntervalDuration()).count();
}

// The labels of one aggregation key and interval, with room for a percentile.
class KeyLabels {
 public:
  // The empty address is the host's own key and gets no source_ip label, which leaves the host
  // series distinct from those of the addresses.
  KeyLabels(std::string_view sourceIP, models::Interval interval) {
    labels_[n_++] = {"interval", models::Name(interval)};
    if (!sourceIP.empty()) {
      labels_[n_++] = {"source_ip", sourceIP};
    }
  }
  KeyLabels(const KeyLabels&) = delete;
  std::span<const Label> Plain() const { return {labels_.data(), n_}; }
  // A gauge must not carry "quantile", which Prometheus keeps for summaries.
  std::span<const Label> WithPercentile(std::string_view q) {
    // n_ stays as it is, so the next call overwrites this label instead of adding another. A span
    // returned earlier then shows the new percentile, so it must be used before the next call.
    labels_[n_] = {"percentile", q};
    return {labels_.data(), n_ + 1};
  }

 private:
  std::array<Label, 3> labels_;
  size_t n_ = 0;
};

void renderSelfMonitor(MetricWriter& w, const selfmonitor::Report& r) {
  const selfmonitor::PeriodSnapshot& p = r.Period;
  // A figure below 0 means the period had no sample of it: no series rather than a made-up value.
  auto gauge = [&](std::string_view name, std::string_view help, double v) {
    if (v >= 0) {
      w.Single(name, MetricType::Gauge, help, v);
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
  // The ratio is written only beside its limit; without a positive limit there is nothing to take
  // a share of.
  if (r.MemLimitBytes > 0) {
    w.Single("lumo_agent_self_memory_limit_bytes", MetricType::Gauge, "Memory limit of the agent's cgroup.",
             static_cast<double>(r.MemLimitBytes));
    gauge("lumo_agent_self_mem_usage_ratio",
          "Average anonymous memory over the last report period as a share of the memory limit.", p.MemRatio);
  }
  // A negative "no sample" mark passes through unchanged, so gauge still skips it; 250 percent
  // becomes 2.5 cores.
  auto cores = [](double pct) { return pct < 0 ? pct : pct / 100; };
  gauge("lumo_agent_self_avg_cpu_cores",
        "Average CPU use of the agent over the last report period, in cores.", cores(p.AvgCpuPct));
  gauge("lumo_agent_self_period_max_cpu_cores",
        "Largest CPU use sample of the agent in the last report period, in cores.", cores(p.PeriodMaxCpuPct));
  gauge("lumo_agent_self_max_cpu_cores", "Largest CPU use sample of the agent since start, in cores.",
        cores(p.MaxCpuPct));
  if (r.CpuQuotaPct > 0) {
    w.Single("lumo_agent_self_cpu_limit_cores", MetricType::Gauge,
             "CPU quota of the agent's cgroup, in cores.", r.CpuQuotaPct / 100);
    gauge("lumo_agent_self_cpu_usage_ratio",
          "Average CPU use over the last report period as a share of the CPU quota.", p.CpuRatio);
  }
  w.Single("lumo_agent_self_mem_consecutive_read_errors", MetricType::Gauge,
           "Failed reads of the cgroup's memory figures in a row.", static_cast<double>(r.MemReadErrors));
  w.Single("lumo_agent_self_cpu_consecutive_read_errors", MetricType::Gauge,
           "Failed reads of the cgroup's CPU figures in a row.", static_cast<double>(r.CpuReadErrors));
  w.Single("lumo_agent_self_resource_healthy", MetricType::Gauge,
           "1 when the last report found the agent's resources healthy, else 0.", r.Health.Value());
  // The family header is written only when at least one sample follows it.
  if (!r.Health.Reasons.empty()) {
    w.Family("lumo_agent_self_unhealthy_reason", MetricType::Gauge,
             "Why the last report found the agent unhealthy.");
    for (const auto& reason : r.Health.Reasons) {
      w.Sample("lumo_agent_self_unhealthy_reason", {{"reason", reason}}, 1.0);
    }
  }
  w.Single("lumo_agent_self_report_time_seconds", MetricType::Gauge,
           "Time of the resource monitor's last report, seconds since the Unix epoch.", unixSeconds(r.At));
}

// The record source's own counters, whatever names it reports: lumo_ebpf_<name>_total, the
// name without its "ebpf_" prefix.
void renderSourceCounters(MetricWriter& w, const kernelstatus::StatusSnapshot& s) {
  w.Single("lumo_ebpf_counters_read_time_seconds", MetricType::Gauge,
           "Time of the last read of the eBPF source's counters, seconds since the Unix epoch.",
           unixSeconds(s.At));
  for (const auto& [key, value] : s.Values) {
    std::string_view bare = key;
    // Keys with and without the prefix are both accepted: "ebpf_lost" and "lost" would each become
    // lumo_ebpf_lost_total, while the help text keeps the key as reported.
    if (bare.starts_with(kEbpfKeyPrefix)) {
      bare.remove_prefix(kEbpfKeyPrefix.size());
    }
    // One name Prometheus cannot take would spoil the whole scrape.
    if (bare.empty() ||
        bare.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string_view::npos) {
      continue;
    }
    const std::string name = fmt::format("lumo_ebpf_{}_total", bare);
    w.Family(name, MetricType::Counter,
             fmt::format("eBPF source counter \"{}\" since the agent started.", key));
    w.Sample(name, {}, value);
  }
}

void renderKernelStatus(MetricWriter& w, const kernelstatus::StatusSnapshot& s) {
  // The snapshot says where it came from, and the two origins use different metric names, so only
  // one of the two sets is written.
  if (s.FromRecordSource) {
    renderSourceCounters(w, s);
    return;
  }
  w.Single(
      "lumo_kernel_status_read_time_seconds", MetricType::Gauge,
      "Time of the last successful read of the kernel module's status file, seconds since the Unix epoch.",
      unixSeconds(s.At));
  // Walking the known keys rather than the snapshot's values fixes the order of the output and
  // leaves out keys that are not in the list. A known key the status lacks gets no series instead
  // of a zero.
  for (std::string_view key : kernelstatus::AllKnownKeys) {
    auto it = s.Values.find(key);
    if (it == s.Values.end()) {
      continue;
    }
    const std::string name = fmt::format("lumo_kernel_{}_total", key);
    w.Family(name, MetricType::Counter, fmt::format("Kernel module status counter \"{}\".", key));
    w.Sample(name, {}, it->second);
  }
}

}  // namespace

// Compares the best weight offered for delimited protobuf with the best weight of everything else.
// Protobuf at q=0.6 against text/plain at q=0.5 gives Protobuf, and so does a tie. An empty header
// leaves both at 0 and gives Text.
Format FormatFor(std::string_view accept) {
  auto trim = [](std::string_view v) {
    const size_t b = v.find_first_not_of(" \t");
    return b == std::string_view::npos ? std::string_view() : v.substr(b, v.find_last_not_of(" \t") - b + 1);
  };
  double protobuf = 0;
  double other = 0;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::string_view type = trim(range.substr(0, range.find(';')));
    // A range without a q parameter has full weight.
    double q = 1;
    bool metricFamily = false;
    bool delimited = false;
    for (size_t semi = range.find(';'); semi != std::string_view::npos;) {
      // For the last parameter next is npos; the length computed from it is then far too large,
      // and substr cuts it at the end of the range.
      const size_t next = range.find(';', semi + 1);
      const std::string_view param = trim(range.substr(semi + 1, next - semi - 1));
      if (param.starts_with("q=")) {
        // strtod returns 0 for text that is no number, so such a range cannot win over one with a
        // positive weight.
        q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
      }
      metricFamily = metricFamily || param == "proto=io.prometheus.client.MetricFamily";
      delimited = delimited || param == "encoding=delimited";
      semi = next;
    }
    // A protobuf range lacking either parameter falls through to the other side, because the
    // protobuf writer's output would not be what that client asked for.
    if (type == "application/vnd.google.protobuf" && metricFamily && delimited) {
      protobuf = std::max(protobuf, q);
    } else if (!type.empty()) {
      other = std::max(other, q);
    }
  }
  return protobuf > 0 && protobuf >= other ? Format::Protobuf : Format::Text;
}

// started_ reads clock_, and members are initialised in the order of their declaration, so clock_
// has to be declared before it.
Exporter::Exporter(const config::Config& conf, Sources sources, Options options)
    : sources_(std::move(sources)),
      version_(std::move(options.version)),
      stageMethods_(std::move(options.stageMethods)),
      processMetrics_(options.processMetrics),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      started_(clock_.Now()),
      maxSourceIPs_(capOf(conf)),
      intervalSec_(intervalSecOf(conf)),
      bounds_(boundsOf(conf)) {
  // Delays arrive in microseconds, so the bounds are converted once here and foldLocked compares
  // without converting each value.
  for (double b : bounds_) {
    boundsUs_.push_back(b * 1e6);
  }
  for (size_t slot = 0; slot < measured_.size(); slot++) {
    // A source that names no methods counts as measuring every interval. Otherwise a slot needs an
    // entry for its interval with a method other than "off".
    measured_[slot] = stageMethods_.empty() ||
                      std::any_of(stageMethods_.begin(), stageMethods_.end(), [&](const StageMethod& m) {
                        return models::Slot(m.interval) == slot && m.method != "off";
                      });
  }
  // Readers dereference the loaded snapshot without a null check, so one must be in place before
  // the first round ends.
  rounds_.Store(std::make_shared<const RoundSnapshot>());
}

// Only the address cap and the interval change while running; the cap takes effect with the next
// round. The bucket bounds stay as constructed, since counts already summed per bucket cannot be
// split again by new bounds.
void Exporter::UpdateConfig(const config::Config& conf) {
  maxSourceIPs_.store(capOf(conf));
  intervalSec_.store(intervalSecOf(conf));
}

namespace {

// A source address of a round and what ranks it for a series of its own.
struct RankedAddress {
  // Points into the round report, which must outlive the ranking.
  const parser::RoundKeyResult* key;
  uint64_t exceed = 0;
  int64_t count = 0;
};

// The round's source addresses (the host key is not one), the first keep of them in rank
// order: those with exceeds first (most first), then by delay count, then by address.
std::vector<RankedAddress> rankAddresses(const parser::RoundReport& report, size_t cap, size_t* keep) {
  std::vector<RankedAddress> addresses;
  for (const parser::RoundKeyResult& key : report.Keys) {
    // Leaving the host out here keeps it from using up one of the places under the cap.
    if (key.SourceIP.empty()) {
      continue;
    }
    RankedAddress r{&key};
    for (const auto& interval : key.Intervals) {
      if (interval) {
        r.exceed += interval->ExceedCount;
        r.count += interval->Count;
      }
    }
    addresses.push_back(r);
  }
  *keep = std::min(addresses.size(), cap);
  // Only the first keep entries end up in order; the rest follow in no particular order. One
  // exceed with 10 delays ranks before no exceed with 1000 delays. The address as the last
  // criterion makes the choice among equals repeatable.
  std::partial_sort(addresses.begin(), addresses.begin() + static_cast<ptrdiff_t>(*keep), addresses.end(),
                    [](const RankedAddress& a, const RankedAddress& b) {
                      if ((a.exceed > 0) != (b.exceed > 0)) {
                        return a.exceed > 0;
                      }
                      if (a.exceed != b.exceed) {
                        return a.exceed > b.exceed;
                      }
                      if (a.count != b.count) {
                        return a.count > b.count;
                      }
                      return a.key->SourceIP < b.key->SourceIP;
                    });
  return addresses;
}

}  // namespace

void Exporter::OnRound(std::shared_ptr<const parser::RoundReport> report) {
  if (report == nullptr) {
    return;
  }
  // Held from counting to publishing, so rounds that finish at the same time are folded one after
  // the other and each snapshot shows whole rounds.
  std::lock_guard lock(roundsMu_);
  // Has to come before any fold: it decides whether this round may set the last-round figures and
  // clears those of the round before.
  const bool latest = countRoundLocked(*report);
  size_t keep = 0;
  const std::vector<RankedAddress> addresses =
      rankAddresses(*report, static_cast<size_t>(std::max<int64_t>(maxSourceIPs_.load(), 0)), &keep);
  // Only the newest round redistributes the series. A late one would otherwise retire addresses on
  // the strength of older traffic. The kept names are views into the report, so erasing series
  // does not invalidate them.
  if (latest) {
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < keep; i++) {
      kept.push_back(addresses[i].key->SourceIP);
    }
    omitted_ = static_cast<int64_t>(addresses.size() - keep);
    retireLocked(std::move(kept));
  }
  // The host's key is folded into its own series whatever the cap is.
  for (const parser::RoundKeyResult& key : report->Keys) {
    if (key.SourceIP.empty()) {
      foldLocked(series_[key.SourceIP], key, latest);
    }
  }
  for (size_t i = 0; i < addresses.size(); i++) {
    const parser::RoundKeyResult& key = *addresses[i].key;
    // An earlier round finishing late adds to the series its addresses have now.
    auto own = series_.find(key.SourceIP);
    // In the newest round the rank decides, and a missing series is created. With a cap of 2, the
    // third address and those after it go to "other". In a late round only an address that already
    // has a series adds to it; no new one is created.
    if (latest ? i < keep : own != series_.end()) {
      foldLocked(latest ? series_[key.SourceIP] : own->second, key, latest);
    } else {
      foldLocked(series_[std::string(OtherSourceIP)], key, latest);
    }
  }
  publishLocked();
}

// Returns whether the report ends no earlier than any counted before. If a round ending at
// 12:00:30 was counted, one ending at 12:00:20 that arrives afterwards returns false and leaves
// the last-round figures alone.
bool Exporter::countRoundLocked(const parser::RoundReport& report) {
  roundNumber_++;
  total_.Received += report.Stats.Received;
  total_.ValidStage += report.Stats.ValidStage;
  total_.InvalidStage += report.Stats.InvalidStage;
  // A report finishing after a later round's counts towards the totals only.
  const bool latest = !anyRound_ || report.RoundEnd >= latestEnd_;
  if (latest) {
    anyRound_ = true;
    latestStart_ = report.RoundStart;
    latestEnd_ = report.RoundEnd;
    latestStats_ = report.Stats;
    // Clears the last-round figures of every series, so an address without traffic in this round
    // does not go on showing old ones. The cumulative counters stay.
    for (auto& [ip, series] : series_) {
      series.last = {};
    }
  }
  return latest;
}

void Exporter::retireLocked(std::vector<std::string_view> kept) {
  // Addresses that lost their own series hand their counters to "other".
  std::sort(kept.begin(), kept.end());
  // "other" may be inserted during the walk, so series_ must be a container whose iterators
  // survive insertion, as std::map's do. If the walk meets the new entry later, the check below
  // passes over it.
  for (auto it = series_.begin(); it != series_.end();) {
    if (it->first.empty() || it->first == OtherSourceIP ||
        std::binary_search(kept.begin(), kept.end(), std::string_view(it->first))) {
      ++it;
      continue;
    }
    // Moving the counts before the erase keeps the sum over all series from dropping. An address
    // that gets its own series back later starts again from zero, and its earlier counts stay in
    // "other".
    mergeLocked(series_[std::string(OtherSourceIP)], it->second);
    it = series_.erase(it);
  }
}

// Renders the delay section once per round and format, so a scrape only copies finished text. The
// snapshot is complete before it is stored; a reader still holding the previous one keeps a
// consistent view.
void Exporter::publishLocked() {
  auto snapshot = std::make_shared<RoundSnapshot>();
  snapshot->any = true;
  snapshot->lastStart = latestStart_;
  snapshot->lastEnd = latestEnd_;
  snapshot->last = latestStats_;
  snapshot->total = total_;
  snapshot->rounds = roundNumber_;
  snapshot->omitted = omitted_;
  TextWriter text;
  renderDelaysLocked(text);
  snapshot->delayText = std::move(text.Text());
  ProtoWriter proto;
  renderDelaysLocked(proto);
  snapshot->delayProto = std::move(proto.Text());
  rounds_.Store(std::move(snapshot));
}

// Adds one key's round figures to the cumulative counters and, for the newest round only, to the
// last-round figures. Several keys may land in one series, as happens with "other".
void Exporter::foldLocked(Series& series, const parser::RoundKeyResult& key, bool latest) {
  for (size_t slot = 0; slot < key.Intervals.size(); slot++) {
    const auto& r = key.Intervals[slot];
    // An interval the source cannot measure would only add series that stay empty (the parser
    // reports every interval of its level); delays that arrive anyway are never hidden.
    if (!r || (!measured_[slot] && r->Count == 0)) {
      continue;
    }
    Cumulative& c = series.slots[slot];
    c.seen = true;
    c.count += r->Count;
    c.sumUs += r->SumUs;
    c.exceed += r->ExceedCount;
    // One slot more than there are bounds: the extra one takes delays above the largest bound. On
    // a slot that is already sized this changes nothing.
    c.classic.resize(boundsUs_.size() + 1);
    for (const stats::BucketCount& b : r->Buckets) {
      // The bucket's midpoint, kept within the delays' exact extremes.
      const double v = std::clamp(stats::DelayHistogram::Midpoint(b.bucket), r->MinUs, r->MaxUs);
      // lower_bound puts a value equal to a bound into that bound's bucket, as Prometheus's "le"
      // demands. With bounds of 100 and 500 µs, 100 goes to slot 0, 300 to slot 1 and 900 to slot
      // 2.
      c.classic[static_cast<size_t>(std::lower_bound(boundsUs_.begin(), boundsUs_.end(), v) -
                                    boundsUs_.begin())] += b.count;
      c.native[nativeIndex(v / 1e6)] += b.count;
    }
    if (!latest) {
      continue;
    }
    LastRound& l = series.last[slot];
    // The first key of the round supplies the figures as they are, its quantiles included; a
    // further key takes the combining branch.
    if (!l.present) {
      l = {true, key.Percentiles, r->Count, r->MaxUs, r->Metrics};
    } else {
      // Several addresses in one series: no exact quantiles, the largest maximum.
      l.percentiles = false;
      // A side without delays has no meaningful maximum, so the other side's is taken. Without
      // these checks a placeholder could win over a real delay.
      l.maxUs = l.count == 0 ? r->MaxUs : r->Count == 0 ? l.maxUs : std::max(l.maxUs, r->MaxUs);
      l.count += r->Count;
    }
  }
}

// Carries over the cumulative counters only; the last-round figures of the source series are
// dropped with it.
void Exporter::mergeLocked(Series& into, const Series& from) {
  for (size_t slot = 0; slot < from.slots.size(); slot++) {
    const Cumulative& f = from.slots[slot];
    // Skipping untouched slots keeps the target from showing an interval that neither series ever
    // had.
    if (!f.seen) {
      continue;
    }
    Cumulative& c = into.slots[slot];
    c.seen = true;
    c.count += f.count;
    c.sumUs += f.sumUs;
    c.exceed += f.exceed;
    // The target may be new and still have no buckets, so it is widened before the slots are added
    // one by one.
    c.classic.resize(std::max(c.classic.size(), f.classic.size()));
    for (size_t i = 0; i < f.classic.size(); i++) {
      c.classic[i] += f.classic[i];
    }
    for (const auto& [index, n] : f.native) {
      c.native[index] += n;
    }
  }
}

// Writes the four delay families through whichever writer it is given. The caller must hold the
// round lock, because the list built here points into series_.
void Exporter::renderDelaysLocked(MetricWriter& w) const {
  // The host first, the addresses in order, "other" last.
  std::vector<std::pair<std::string_view, const Series*>> shown;
  const Series* other = nullptr;
  for (const auto& [ip, series] : series_) {
    if (ip == OtherSourceIP) {
      other = &series;
    } else {
      shown.emplace_back(ip, &series);
    }
  }
  if (other != nullptr) {
    shown.emplace_back(OtherSourceIP, other);
  }
  // Each family makes its own pass over all series, which keeps a family's samples together as the
  // Prometheus formats require. Slots are indexed in the order of IntervalTable.
  auto eachSlot = [&](auto&& body) {
    for (const auto& [ip, series] : shown) {
      for (size_t slot = 0; slot < series->slots.size(); slot++) {
        if (series->slots[slot].seen) {
          KeyLabels labels(ip, models::IntervalTable[slot].Id);
          body(*series, slot, labels);
        }
      }
    }
  };

  w.Family(
      kDelay, MetricType::Histogram,
      "Delay of each stage interval since start, from every delay of the rounds (classic buckets; native "
      "buckets in the protobuf format).");
  // Both buffers are reused for each series, so the writer must be done with the spans it receives
  // before the next pass overwrites them.
  std::vector<uint64_t> cumulative(bounds_.size());
  std::vector<std::pair<int32_t, uint64_t>> native;
  eachSlot([&](const Series& s, size_t slot, KeyLabels& labels) {
    const Cumulative& c = s.slots[slot];
    // Turns counts per bucket into running totals: 3, 2 and 1 with two bounds become 3 and 5. The
    // last 1 shows only in the total count of 6, which stands for the +Inf bucket.
    uint64_t running = 0;
    for (size_t i = 0; i < bounds_.size(); i++) {
      running += i < c.classic.size() ? c.classic[i] : 0;
      cumulative[i] = running;
    }
    native.assign(c.native.begin(), c.native.end());
    w.Histogram(kDelay, labels.Plain(),
                {.count = static_cast<uint64_t>(c.count),
                 .sum = seconds(c.sumUs),
                 .bounds = bounds_,
                 .cumulative = cumulative,
                 .schema = NativeSchema,
                 .native = native});
  });
  w.Family("lumo_delay_round_quantile_seconds", MetricType::Gauge,
           "Exact quantiles (label percentile) of each stage interval's delays in the last completed round "
           "(with parser.enable_percentile).");
  eachSlot([&](const Series& s, size_t slot, KeyLabels& labels) {
    const LastRound& l = s.last[slot];
    // A series that combined several keys has no quantiles, since exact quantiles cannot be
    // derived from those of its parts.
    if (!l.present || !l.percentiles) {
      return;
    }
    const std::pair<std::string_view, float> quantiles[] = {
        {"0.5", l.metrics.P50}, {"0.9", l.metrics.P90}, {"0.99", l.metrics.P99}, {"0.999", l.metrics.P999}};
    for (const auto& [q, v] : quantiles) {
      // An interval reported without delays keeps its series with NaN; a 0 would read as a real
      // delay of no length.
      w.SampleMicros("lumo_delay_round_quantile_seconds", labels.WithPercentile(q),
                     l.count > 0 ? v : kNoDelay);
    }
  });
  w.Family("lumo_delay_max_seconds", MetricType::Gauge,
           "Largest delay of each stage interval in the last completed round.");
  eachSlot([&](const Series& s, size_t slot, KeyLabels& labels) {
    const LastRound& l = s.last[slot];
    if (l.present) {
      w.SampleMicros("lumo_delay_max_seconds", labels.Plain(), l.count > 0 ? l.maxUs : kNoDelay);
    }
  });
  w.Family(
      "lumo_delay_exceed_total", MetricType::Counter,
      "Delays over the parser threshold (parser.send_threshold_ms, parser.recv_threshold_ms) since start.");
  eachSlot([&](const Series& s, size_t slot, KeyLabels& labels) {
    w.Sample("lumo_delay_exceed_total", labels.Plain(), s.slots[slot].exceed);
  });
}

// A pause counts as down here, unlike in Liveness, which accepts it.
bool Exporter::collectionUp(const RoundSnapshot& rounds) const {
  if (stopped_.load() || (sources_.collectionPaused && sources_.collectionPaused())) {
    return false;
  }
  return roundsRecent(rounds);
}

bool Exporter::roundsRecent(const RoundSnapshot& rounds) const {
  // Before the first round the age is taken from the start, so a new agent has the same time to
  // finish one. With an interval of 60 seconds that is 120 seconds plus LivenessGrace.
  const SysTime since = rounds.any ? rounds.lastEnd : started_;
  return clock_.Now() - since <= 2 * std::chrono::seconds(intervalSec_.load()) + LivenessGrace;
}

Health Exporter::Liveness() const {
  // Comes before the pause check, so a loop that has ended is reported even while collection is
  // paused.
  if (stopped_.load()) {
    return {false, "the round loop has ended"};
  }
  // No round is expected to end during a pause, so the age of the last one says nothing about
  // health.
  if (sources_.collectionPaused && sources_.collectionPaused()) {
    return {};
  }
  if (!roundsRecent(*rounds_.Load())) {
    return {false, fmt::format("no round ended for more than two intervals ({}s)",
                               2 * intervalSec_.load() + LivenessGrace.count())};
  }
  return {};
}

// Stricter than Liveness: a pause or a source that cannot be opened makes the agent not ready
// though it is still alive. An empty text from sourceProblem means there is no problem.
Health Exporter::Readiness() const {
  if (Health live = Liveness(); !live.ok) {
    return live;
  }
  if (sources_.collectionPaused && sources_.collectionPaused()) {
    return {false, "collection is paused (collector.stop_collect)"};
  }
  if (sources_.sourceProblem) {
    if (std::string why = sources_.sourceProblem(); !why.empty()) {
      return {false, "no record source is open: " + why};
    }
  }
  return {};
}

std::string Exporter::Render(Format format) const {
  // Loaded once, so all round figures of one scrape agree even if a new round is published
  // meanwhile.
  std::shared_ptr<const RoundSnapshot> rounds = rounds_.Load();
  TextWriter text;
  ProtoWriter proto;
  MetricWriter& w = format == Format::Protobuf ? static_cast<MetricWriter&>(proto) : text;
  w.Family("lumo_build_info", MetricType::Gauge, "The agent's version; always 1.");
  w.Sample("lumo_build_info", {{"version", version_}}, 1.0);
  w.Family(
      "lumo_source_stage_method", MetricType::Gauge,
      "1 for the method the record source measures each interval with (off: not measured on this kernel).");
  for (const auto& s : stageMethods_) {
    w.Sample("lumo_source_stage_method", {{"interval", models::Name(s.interval)}, {"method", s.method}}, 1.0);
  }
  w.Single(
      "lumo_collection_up", MetricType::Gauge,
      "1 while collection rounds run; 0 when collection has stopped or is paused (collector.stop_collect), "
      "or no round ended for two intervals.",
      collectionUp(*rounds) ? 1.0 : 0.0);

  // Until a round has ended there are no last-round figures to show; the totals below are written
  // regardless.
  if (rounds->any) {
    w.Single("lumo_last_round_start_time_seconds", MetricType::Gauge,
             "Start of the last completed round, seconds since the Unix epoch.",
             unixSeconds(rounds->lastStart));
    w.Single("lumo_last_round_end_time_seconds", MetricType::Gauge,
             "End of the last completed round, seconds since the Unix epoch.", unixSeconds(rounds->lastEnd));
    w.Single("lumo_last_round_records_received", MetricType::Gauge,
             "Records read in the last completed round.", static_cast<double>(rounds->last.Received));
    w.Single("lumo_last_round_records_valid", MetricType::Gauge,
             "Records of the last completed round whose stage counts at the parser level.",
             static_cast<double>(rounds->last.ValidStage));
    w.Single("lumo_last_round_records_invalid", MetricType::Gauge,
             "Records of the last completed round whose stage does not count at the parser level.",
             static_cast<double>(rounds->last.InvalidStage));
  }
  w.Family("lumo_rounds_total", MetricType::Counter, "Collection rounds completed since start.");
  w.Sample("lumo_rounds_total", {}, rounds->rounds);
  w.Family("lumo_records_received_total", MetricType::Counter, "Records read since start.");
  w.Sample("lumo_records_received_total", {}, rounds->total.Received);
  w.Family("lumo_records_valid_total", MetricType::Counter,
           "Records of a stage that counts at the parser level since start.");
  w.Sample("lumo_records_valid_total", {}, rounds->total.ValidStage);
  w.Family("lumo_records_invalid_total", MetricType::Counter,
           "Records of a stage that does not count at the parser level since start.");
  w.Sample("lumo_records_invalid_total", {}, rounds->total.InvalidStage);

  // The callback may be unset or return null; the parts that depend on it are then left out.
  auto kernel = sources_.kernelStatus ? sources_.kernelStatus() : nullptr;
  if (kernel != nullptr) {
    auto now = kernel->Values.find(kDroppedKey);
    auto before = kernel->Previous.find(kDroppedKey);
    // The increase needs the key in both reads, so nothing is written after the first one. Going
    // from 100 to 130 gives 30; going from 100 to 7 gives 7.
    if (now != kernel->Values.end() && before != kernel->Previous.end()) {
      // A counter lower than before: the module was reloaded and counts from 0 again.
      const uint64_t dropped = now->second >= before->second ? now->second - before->second : now->second;
      w.Single(
          "lumo_last_round_records_dropped", MetricType::Gauge,
          "Records the source dropped in the last collection interval (the increase of the kernel status "
          "counter \"dropped\" between its last two reads).",
          static_cast<double>(dropped));
    }
  }

  // The stored text must match the writer's format. It can be appended as it is because both
  // formats are plain sequences of complete families.
  w.Text() += format == Format::Protobuf ? rounds->delayProto : rounds->delayText;
  w.Single("lumo_exporter_source_ips_omitted", MetricType::Gauge,
           "Source addresses of the last round without series of their own (exporter.max_source_ips); their "
           "delays are in source_ip=\"other\".",
           static_cast<double>(rounds->omitted));

  if (kernel != nullptr) {
    renderKernelStatus(w, *kernel);
  }
  if (auto report = sources_.selfMonitor ? sources_.selfMonitor() : nullptr) {
    renderSelfMonitor(w, *report);
  }
  if (processMetrics_) {
    WriteProcessMetrics(w, ReadProcessStats());
  }
  return std::move(w.Text());
}

}  // namespace lumo::exporter
