// One round's aggregation: per-key statistics for the whole host or per source address, and
// at the end of the round the results as one value (RoundReport) for the parser to write, push
// and hand to its observer.
//
// Threading: Process and CheckExceedAndWrite run on the round loop's thread only; Finalize runs
// on the round's finalize thread after the round loop has handed the aggregator over. Nothing
// here locks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "internal/parser/round_report.h"
#include "internal/parser/strategy.h"
#include "internal/ringlog/manager.h"
#include "internal/stats/delta_stats.h"

namespace lumo::parser {

using RingLogManagerPtr = std::shared_ptr<ringlog::RingLogManager>;

class DeltaAggregator {
 public:
  // Exactly "pod" aggregates per source address; any other granularity means the host.
  // ringLogManager (may be null) is the one current when the round began. The samples of the
  // round store at most maxStoredDelays delays for exact percentiles, over all keys and
  // intervals; later ones are counted in histograms (see stats::DelayBudget).
  DeltaAggregator(std::shared_ptr<ProcessStrategy> strategy, std::string_view granularity,
                  RingLogManagerPtr ringLogManager,
                  int64_t maxStoredDelays = std::numeric_limits<int64_t>::max());

  void Process(const models::QuadInfo& info) {
    logCount_++;
    if (hostStats_) {
      hostStats_->ProcessDeltaLine(&info.Line);  // direct call: the class is final
    } else {
      if (stats::StageSample* sample = podSample(info.Key.GetSourceIPKey(), info.Line.Stage)) {
        stats::DeltaStatsInfo::AddLatency(*sample, info.Line.Latency);
      }
    }
  }

  // Offers the record to the slow-record export, when there is one.
  void CheckExceedAndWrite(const models::QuadInfo& info) {
    if (ringLogManager_) {
      ringLogManager_->CheckExceedAndWriteFromDelta(info);
    }
  }

  // The records of a batch in order, as Process and CheckExceedAndWrite take them one by one
  // for each record of a stage the strategy counts; returns the number of those records. The
  // batch is decoded into a small struct of arrays first, without a branch per record on its
  // stage; the export's thresholds are read once per batch (RingLogManager::ScreenLatencyNs),
  // so a record is offered to it only when it may be over one.
  size_t ProcessBatch(models::RecordBatch batch) {
    size_t valid = 0;
    for (size_t start = 0; start < batch.size(); start += kBatchChunk) {
      valid += processChunk(batch.subspan(start, std::min(kBatchChunk, batch.size() - start)));
    }
    return valid;
  }

  int64_t LogCount() const { return logCount_; }
  // Number of source addresses in pod granularity, else 0.
  int64_t QuadCount() const { return pod_ ? static_cast<int64_t>(podKeys_.size()) : 0; }
  bool IsPod() const { return pod_; }

  // Computes the round's results: per key, the metrics of every interval of the level (a
  // sorted pass counts exceeds at thresholds, in microseconds per interval) and, with
  // buckets, every delay in histogram buckets. Each key's statistics are freed as soon as its
  // result is made. The report's Keys, Approximated and StoredDelayCap are set; the round's
  // times and counters are the caller's. Consumes the round: call it once.
  RoundReport Finalize(const stats::ThresholdMap& thresholds, bool buckets);

 private:
  // The entries of key's statistics, created when key is new.
  stats::deltaStageEntry* podEntriesFor(const models::SourceIPKey& key) {
    if (lastEntries_ != nullptr && sameKey(key, lastKey_)) {
      return lastEntries_;
    }
    PodCacheSlot& slot = podCacheSlot(key);
    if (slot.entries != nullptr && sameKey(slot.key, key)) {
      lastKey_ = key;
      lastEntries_ = slot.entries;
      return slot.entries;
    }
    return lookupPodEntries(key);
  }
  // The sample of key's interval that ends at stage, nullptr when the stage ends none.
  stats::StageSample* podSample(const models::SourceIPKey& key, models::StageType stage) {
    stats::deltaStageEntry* entries = podEntriesFor(key);
    return stats::DeltaStatsInfo::SampleAt(entries, *podStagePositions_, stage);
  }

  static constexpr size_t kBatchChunk = 128;
  // ProcessBatch for at most kBatchChunk records.
  size_t processChunk(models::RecordBatch chunk) {
    std::array<models::StageType, kBatchChunk> stages;
    std::array<uint64_t, kBatchChunk> latencies;
    std::array<uint8_t, kBatchChunk> positions;  // in chunk
    const std::array<uint64_t, 3> screen = ringLogManager_
                                               ? ringLogManager_->ScreenLatencyNs()
                                               : std::array<uint64_t, 3>{UINT64_MAX, UINT64_MAX, UINT64_MAX};
    // Each record is written at the end of the arrays, which grow only for a valid stage. The
    // stages of a file come in no order, so the loop takes no branch on them: the validity and
    // the screen are added and or-ed as numbers.
    size_t n = 0;
    unsigned screened = 0;
    for (size_t i = 0; i < chunk.size(); i++) {
      const models::StageType stage = chunk[i].Stage();
      const uint64_t latency = chunk[i].Latency();
      const unsigned valid = validStage_[stage];
      stages[n] = stage;
      latencies[n] = latency;
      positions[n] = static_cast<uint8_t>(i);
      screened |=
          valid & static_cast<unsigned>(latency >= screen[ringlog::RingLogManager::StageDirection(stage)]);
      n += valid;
    }
    logCount_ += static_cast<int64_t>(n);
    // The samples are found first and filled after: in pod granularity the samples of many
    // addresses are rarely in the nearest cache, and finding them all before the first delay is
    // added lets their loads overlap (each is prefetched as soon as it is known).
    std::array<stats::StageSample*, kBatchChunk> samples;
    if (hostStats_) {
      stats::DeltaStatsInfo& host = *hostStats_;
      for (size_t j = 0; j < n; j++) {
        samples[j] = host.SampleOfStage(stages[j]);
      }
    } else {
      for (size_t j = 0; j < n; j++) {
        samples[j] = podSample(chunk[positions[j]].SourceIP(), stages[j]);
        __builtin_prefetch(samples[j], 1);
      }
    }
    for (size_t j = 0; j < n; j++) {
      if (samples[j] != nullptr) {
        stats::DeltaStatsInfo::AddLatency(*samples[j], latencies[j]);
      }
    }
    if (screened != 0) {
      models::QuadInfo info;
      for (size_t j = 0; j < n; j++) {
        if (latencies[j] >= screen[ringlog::RingLogManager::StageDirection(stages[j])]) {
          chunk[positions[j]].DecodeInto(&info);
          ringLogManager_->CheckExceedAndWriteFromDelta(info);
        }
      }
    }
    return n;
  }

  // A direct-mapped cache of the addresses' entries in front of podIndex_: a lookup there
  // probes a table far larger than the nearest cache and compares the key stored apart from the
  // table, which per record is most of the pod path's cost once records of many addresses
  // interleave. A slot holds the entries, so a hit goes from the slot to the sample.
  static constexpr int kPodCacheBits = 12;
  struct PodCacheSlot {
    models::SourceIPKey key;
    stats::deltaStageEntry* entries = nullptr;  // null: empty
  };
  // The 16 bytes of an address of either family compared as two words.
  static bool sameKey(const models::SourceIPKey& a, const models::SourceIPKey& b) {
    return ((a.Low() ^ b.Low()) | (a.High() ^ b.High())) == 0;
  }
  // The slot of an address: its 16 bytes folded to 32 bits, then a multiplicative hash, so that
  // addresses that differ in their last bytes (consecutive ones, of either family) take different
  // slots, as the addresses of a pod network mostly do.
  PodCacheSlot& podCacheSlot(const models::SourceIPKey& key) {
    const uint64_t x = key.Low() ^ key.High();
    const uint32_t folded = static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x);
    return podCache_[(folded * 0x9E3779B1u) >> (32 - kPodCacheBits)];
  }
  // Finds or creates the entries of key and remembers them as the last ones.
  stats::deltaStageEntry* lookupPodEntries(const models::SourceIPKey& key);
  // The entries of a new address, made like podShape_'s.
  stats::deltaStageEntry* newPodEntries();
  // The place of key in podIndex_: its key index + 1 there, or the empty place it would take.
  size_t podIndexPlace(const models::SourceIPKey& key) const;
  // Doubles podIndex_ and places every key again.
  void growPodIndex();
  std::shared_ptr<stats::DeltaStatsInfo> newStatsInfo();
  // Delays of the round whose percentiles come from histograms.
  int64_t approximated() const;

  // The round's cap on stored delays; every sample of the round points to it.
  stats::DelayBudget budget_;
  std::shared_ptr<stats::DeltaStatsInfo> hostStats_;
  // Pod granularity: the statistics of every source address are the entries of one key's
  // statistics (podShape_: the level, options and stage positions they share, its own entries
  // unused), kept flat rather than as a statistics object per address, which took twice the
  // memory and an allocation per address more. podKeys_[i] is address i (in the order they
  // came), podEntries_[i] its entries; those live in podBlocks_, which grow by whole blocks and
  // never move what they hold. podIndex_ is an open-addressing table (linear probing, at most
  // half full) of key index + 1, 0 where empty.
  std::shared_ptr<stats::DeltaStatsInfo> podShape_;
  std::vector<models::SourceIPKey> podKeys_;
  std::vector<stats::deltaStageEntry*> podEntries_;
  std::vector<std::unique_ptr<stats::deltaStageEntry[]>> podBlocks_;
  stats::deltaStageEntry* podBlockNext_ = nullptr;  // the last block's first entry not handed out
  size_t podBlockFree_ = 0;                         // and how many follow it
  std::vector<uint32_t> podIndex_;
  // Pod granularity only; the entries it points to are in podBlocks_.
  std::unique_ptr<PodCacheSlot[]> podCache_;
  // Records of one address tend to come in runs; the last key's entries skip the lookup.
  models::SourceIPKey lastKey_;
  stats::deltaStageEntry* lastEntries_ = nullptr;
  // The stage positions of the level's statistics (podShape_'s StagePositions).
  const std::array<int8_t, 256>* podStagePositions_ = nullptr;
  std::string granularity_;
  bool pod_;
  std::shared_ptr<ProcessStrategy> strategy_;
  // 1 for each record stage the strategy counts.
  std::array<uint8_t, 256> validStage_{};
  int64_t logCount_ = 0;
  RingLogManagerPtr ringLogManager_;
};

}  // namespace lumo::parser
