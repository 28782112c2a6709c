// The Prometheus exposition of the agent: per-interval delay figures of the finished rounds,
// round completeness and collection liveness, the kernel module's status counters, the
// resource monitor's figures and health, and the build.
//
// Rounds reach the exporter through the parser's round observer (OnRound, on the round's
// finalize thread). OnRound folds the round into the counters that run since start, renders
// the delay families once and publishes the result as an immutable snapshot; a scrape
// (Render) only loads that snapshot and the snapshots the kernel status collector and the
// resource monitor publish, so it never touches the collection path and never waits for it.
//
// Threading: OnRound calls are serialized by the exporter's own lock, which no scrape takes;
// Render, UpdateConfig and MarkCollectionStopped may be called from any thread.
//
// Source addresses (pod granularity): at most exporter.max_source_ips addresses get series in
// a scrape, the busiest of the last round first (then by count since start, then by address);
// lumo_exporter_source_ips_omitted counts the rest. The counters of an address that sent
// nothing for EvictAfterRounds rounds are dropped (its series end), and at most
// TrackedAddressesPerSeries times the cap of addresses is tracked at all (the least recently
// seen go first), so memory stays bounded however many addresses come and go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "internal/kernelstatus/snapshot.h"
#include "internal/parser/round_report.h"
#include "internal/selfmonitor/report.h"
#include "internal/utils/clock.h"
#include "internal/utils/published.h"

namespace lumo::exporter {

inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr int64_t EvictAfterRounds = 10;
inline constexpr int64_t TrackedAddressesPerSeries = 10;
inline constexpr int64_t MinTrackedAddresses = 1000;
// Collection counts as stopped when no round ended for two intervals and this much more.
inline constexpr std::chrono::seconds LivenessGrace{30};

// Where the exporter reads what other components publish. Each may be empty.
struct Sources {
  std::function<std::shared_ptr<const kernelstatus::StatusSnapshot>()> kernelStatus;
  std::function<std::shared_ptr<const selfmonitor::Report>()> selfMonitor;
  // True while collection is paused (collector.stop_collect).
  std::function<bool()> collectionPaused;
};

struct Options {
  std::string version;     // lumo_build_info{version="..."}
  Clock* clock = nullptr;  // the time of liveness; SystemClock() when null. Must outlive the exporter.
};

class Exporter {
 public:
  // Takes exporter.max_source_ips and collector.interval_min from conf.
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

  // A new cap and interval; the cap applies from the next round on.
  void UpdateConfig(const config::Config& conf);
  // The round loop has ended for good: lumo_collection_up is 0 from now on.
  void MarkCollectionStopped() { stopped_.store(true); }

  // The exposition text (format 0.0.4) as of now.
  std::string Render() const;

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
  };
  // Since start, per interval slot of one aggregation key.
  struct Cumulative {
    bool seen = false;
    int64_t count = 0;
    double sumUs = 0;
    uint64_t exceed = 0;
  };
  struct KeyState {
    std::array<Cumulative, models::StageIntervalCount> slots;
    int64_t lastRound = 0;  // number of the last round that had this key
    int64_t total = 0;      // delays since start, over every slot
  };

  void evictLocked(int64_t cap);
  std::string renderDelaysLocked(int64_t cap, int64_t* omitted) const;
  bool collectionUp(const RoundSnapshot& rounds) const;

  Sources sources_;
  std::string version_;
  Clock& clock_;
  const SysTime started_;
  std::atomic<int64_t> maxSourceIPs_;
  std::atomic<int64_t> intervalSec_;
  std::atomic<bool> stopped_{false};

  std::mutex roundsMu_;                                // OnRound only
  std::map<std::string, KeyState, std::less<>> keys_;  // by source address; "" is the host
  std::shared_ptr<const parser::RoundReport> latest_;
  int64_t roundNumber_ = 0;
  parser::RoundStats total_;

  Published<RoundSnapshot> rounds_;
};

}  // namespace lumo::exporter
