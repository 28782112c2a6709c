// The Prometheus exposition of the agent: per-interval delay histograms and figures of the
// finished rounds, round completeness and collection liveness, the kernel module's status
// counters (or the eBPF source's own counters, each a counter family by its name), the resource
// monitor's figures and health, and the build.
//
// Rounds reach the exporter through the parser's round observer (OnRound, on the round's
// finalize thread). OnRound folds the round into the counters that run since start, renders
// the delay families once in each format and publishes the result as an immutable snapshot; a
// scrape (Render) only loads that snapshot and the snapshots the kernel status collector and
// the resource monitor publish, so it never touches the collection path and never waits for it.
//
// Threading: OnRound calls are serialized by the exporter's own lock, which no scrape takes;
// Render, UpdateConfig and MarkCollectionStopped may be called from any thread.
//
// Delays: lumo_delay_seconds is a histogram since start, counted from every delay of the rounds
// (their DelayHistogram buckets, each taken at its midpoint: within 0.79 % of the delays in it).
// The text format carries classic buckets (exporter.buckets, DefaultBuckets when absent); the
// protobuf format carries them and native buckets of NativeSchema (each bucket 1.09 % wide, so a
// quantile read from them is within 1.9 % of the delay of that rank). _count and _sum are exact.
//
// Intervals: only those the record source measures (Options::stageMethods) get series.
//
// Source addresses (pod granularity): each round, at most exporter.max_source_ips addresses
// get series of their own: those with a delay over the threshold in the round first (most such
// delays first), then the busiest; ties by address. The round's other addresses are added to
// one series per interval with source_ip="other", as are the counters of an address that loses
// its own series (which then ends), so the series of a scrape add up to every delay since start
// and the round's largest delay is always among the maxima. lumo_exporter_source_ips_omitted is
// the number of the last round's addresses without a series of their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/exporter/exposition.h"
#include "internal/kernelstatus/snapshot.h"
#include "internal/parser/round_report.h"
#include "internal/selfmonitor/report.h"
#include "internal/utils/clock.h"
#include "internal/utils/published.h"

namespace lumo::exporter {

enum class Format { Text, Protobuf };
inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view ProtobufContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
constexpr std::string_view ContentTypeOf(Format f) {
  return f == Format::Protobuf ? ProtobufContentType : ContentType;
}
// The format a scrape's Accept header asks for: Protobuf when it accepts the delimited
// MetricFamily messages at least as much (q) as anything else, else Text.
Format FormatFor(std::string_view accept);

// Upper bounds in seconds of the classic buckets when exporter.buckets is absent: 1 µs to 60 s.
inline constexpr std::array<double, 24> DefaultBuckets = {
    1e-6, 2.5e-6, 5e-6, 1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4, 5e-4, 1e-3, 2.5e-3, 5e-3,
    0.01, 0.025,  0.05, 0.1,  0.25,   0.5,  1,    2.5,    5,    10,   30,     60,
};
// Native buckets: 64 per power of two.
inline constexpr int32_t NativeSchema = 6;
inline constexpr std::string_view OtherSourceIP = "other";
// Collection counts as stopped when no round ended for two intervals and this much more.
inline constexpr std::chrono::seconds LivenessGrace{30};

// What a health path answers: 200 "OK", or 503 with the reason as the body.
struct Health {
  bool ok = true;
  std::string reason;
};

// Where the exporter reads what other components publish. Each may be empty.
struct Sources {
  std::function<std::shared_ptr<const kernelstatus::StatusSnapshot>()> kernelStatus;
  std::function<std::shared_ptr<const selfmonitor::Report>()> selfMonitor;
  // True while collection is paused (collector.stop_collect).
  std::function<bool()> collectionPaused;
  // Empty while a record source is open (the probes attached, or record files to read), else
  // why none is.
  std::function<std::string()> sourceProblem;
};

// How the record source measures one interval (the eBPF source: "tstamp", "trace", "tcp_probe",
// "copy_user" or "off").
struct StageMethod {
  models::Interval interval;
  std::string method;
};

struct Options {
  std::string version;     // lumo_build_info{version="..."}
  Clock* clock = nullptr;  // the time of liveness; SystemClock() when null. Must outlive the exporter.
  // lumo_source_stage_method; empty when the record source does not say (record files). When
  // given, an interval it does not list, or lists as "off", gets no series unless it holds delays.
  std::vector<StageMethod> stageMethods;
  // Every scrape also carries the process_* families of this process.
  bool processMetrics = false;
};

class Exporter {
 public:
  // Takes exporter.max_source_ips, exporter.buckets and collector.interval_min from conf.
  Exporter(const config::Config& conf, Sources sources, Options options);
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Folds one finished round in and publishes a new snapshot. Reports that arrive out of order
  // count towards the totals; the last-round figures stay those of the latest round.
  void OnRound(std::shared_ptr<const parser::RoundReport> report);
  // OnRound as the parser's observer; the exporter must outlive the parser's rounds.
  parser::RoundObserver RoundObserver() {
    return [this](std::shared_ptr<const parser::RoundReport> report) { OnRound(std::move(report)); };
  }

  // A new cap and interval; the cap applies from the next round on. The buckets stay those of
  // the start: counters since start cannot change their bounds.
  void UpdateConfig(const config::Config& conf);
  // The round loop has ended for good: lumo_collection_up is 0 from now on.
  void MarkCollectionStopped() { stopped_.store(true); }

  // Whether the round loop is alive (/-/healthy): it has not ended, and a round ended (or the
  // agent started) within two intervals and LivenessGrace. Paused collection is alive.
  Health Liveness() const;
  // Whether the agent measures (/-/ready): alive, not paused, and a record source open.
  Health Readiness() const;

  // The exposition as of now: the text format 0.0.4, or the delimited protobuf messages.
  std::string Render(Format format = Format::Text) const;

 private:
  // The rounds' part of a scrape, rendered once per round.
  struct RoundSnapshot {
    bool any = false;  // a round has completed
    SysTime lastStart;
    SysTime lastEnd;
    parser::RoundStats last;
    parser::RoundStats total;
    int64_t rounds = 0;
    int64_t omitted = 0;
    std::string delayText;
    std::string delayProto;
  };
  // One interval of one series since start.
  struct Cumulative {
    bool seen = false;
    int64_t count = 0;
    double sumUs = 0;
    uint64_t exceed = 0;
    std::vector<uint64_t> classic;       // per bound, +Inf last; not cumulative
    std::map<int32_t, uint64_t> native;  // bucket index to count
  };
  // One interval of one series in the latest round.
  struct LastRound {
    bool present = false;
    bool percentiles = false;  // metrics holds the key's exact quantiles
    int64_t count = 0;
    float maxUs = 0;
    stats::DelayMetrics metrics;
  };
  struct Series {
    std::array<Cumulative, models::IntervalCount> slots;
    std::array<LastRound, models::IntervalCount> last;
  };

  // The steps of OnRound, with roundsMu_ held. Counts the round into the totals; a round that
  // is the latest so far also becomes the "last round" and clears every series' last figures.
  // Returns whether it is the latest.
  bool countRoundLocked(const parser::RoundReport& report);
  // Every address series not in kept (nor the host's, nor "other") merges into "other".
  void retireLocked(std::vector<std::string_view> kept);
  // Renders the series and the totals into a new snapshot for scrapes.
  void publishLocked();
  void foldLocked(Series& series, const parser::RoundKeyResult& key, bool latest);
  void mergeLocked(Series& into, const Series& from);
  void renderDelaysLocked(MetricWriter& w) const;
  bool collectionUp(const RoundSnapshot& rounds) const;
  bool roundsRecent(const RoundSnapshot& rounds) const;

  Sources sources_;
  std::string version_;
  std::vector<StageMethod> stageMethods_;
  // The intervals the record source can measure, by slot.
  std::array<bool, models::IntervalCount> measured_{};
  bool processMetrics_ = false;
  Clock& clock_;
  const SysTime started_;
  std::atomic<int64_t> maxSourceIPs_;
  std::atomic<int64_t> intervalSec_;
  std::atomic<bool> stopped_{false};
  const std::vector<double> bounds_;  // seconds
  std::vector<double> boundsUs_;

  std::mutex roundsMu_;                                // OnRound only
  std::map<std::string, Series, std::less<>> series_;  // by source address; "" is the host
  bool anyRound_ = false;
  SysTime latestStart_;
  SysTime latestEnd_;
  parser::RoundStats latestStats_;
  int64_t omitted_ = 0;
  int64_t roundNumber_ = 0;
  parser::RoundStats total_;

  Published<RoundSnapshot> rounds_;
};

}  // namespace lumo::exporter
