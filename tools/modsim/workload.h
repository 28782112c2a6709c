// The workload of the kernel-module stand-in: a generator of record streams, the bounded
// per-file stream buffers the reader drains, the totals per stage that tests hold the
// agent's figures against, and the status counters.
//
// Stream buffers keep whole items: an item (stray bytes and line feeds, a 40-byte record and
// its option data) that does not fit in the free room is dropped entirely and counted, so a
// lagging reader never sees a torn record. An item may be written in two parts (a split
// write); the room for the second part is reserved with the first, and nothing else is
// appended to that file until the second part is in.
//
// Threading: Simulator is thread-safe (one lock per file plus one for the totals).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/error.h"

namespace lumo::modsim {

// A latency distribution in microseconds; samples are returned in nanoseconds.
struct LatencyDist {
  enum class Kind { Fixed, Uniform, Exp, LogNormal };
  Kind kind = Kind::Exp;
  double a = 100;  // fixed value, lower bound, mean, or median
  double b = 0;    // upper bound (uniform) or sigma (lognormal)

  uint64_t SampleNs(std::mt19937_64& rng) const;
};

// "fixed:US", "uniform:LO:HI", "exp:MEAN", "lognormal:MEDIAN:SIGMA" (microseconds).
[[nodiscard]] Result<LatencyDist> ParseLatencyDist(std::string_view text);

struct Endpoint {
  std::array<uint8_t, 4> addr{};
  uint16_t port = 0;
};

// "10.0.0.1:80,10.0.0.2:443"; "10.1.0.0+100000:80" is 100000 consecutive addresses from 10.1.0.0.
[[nodiscard]] Result<std::vector<Endpoint>> ParseEndpoints(std::string_view text);

// "2:50,0:20,11:30": value:weight pairs with non-negative weights summing above zero.
[[nodiscard]] Result<std::vector<std::pair<int, double>>> ParseWeights(std::string_view text, int maxValue);

// "2=lognormal:200:0.5;11=exp:40": a latency distribution per stage.
[[nodiscard]] Result<std::map<int, LatencyDist>> ParseLatencyMap(std::string_view text);

struct WorkloadConfig {
  int files = 2;
  double rate = 1000;  // records per second over all files
  std::vector<std::pair<int, double>> stageMix = {{2, 40}, {0, 15}, {14, 10}, {1, 10}, {11, 15}, {16, 10}};
  LatencyDist defaultLatency{LatencyDist::Kind::LogNormal, 150, 0.6};
  std::map<int, LatencyDist> latency;  // per stage, else defaultLatency
  std::vector<Endpoint> sources = {{{10, 0, 0, 1}, 80}, {{10, 0, 0, 2}, 443}};
  std::vector<Endpoint> destinations = {{{10, 0, 1, 1}, 8080}, {{10, 0, 1, 2}, 3306}};
  std::vector<std::pair<int, double>> optionMix = {{0, 90}, {1, 4}, {2, 3}, {3, 3}};
  double strayProb = 0;     // chance of 1 to 3 stray bytes before a record
  double lineFeedProb = 0;  // chance of a line feed before a record
  double splitProb = 0;     // chance of a record written in two parts
  size_t bufferBytes = 4 << 20;
  uint64_t seed = 1;
  double thresholdUs = 1000;  // records whose delay is strictly above it are counted
  // Share (0..1) of the sources whose records are written as version 106 (the eBPF source's
  // IPv6 record, no option data) with source fd00::a.b.c.d for the source a.b.c.d and
  // destination fd00::e.f.g.h for the destination e.f.g.h; which sources those are is fixed by
  // their place in the list (every source k with floor((k + 1) * share) > floor(k * share)), so
  // an address is always of one family.
  double ipv6Share = 0;
};

struct StageTotals {
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t latencySumNs = 0;
  uint64_t overThreshold = 0;
};

struct Totals {
  std::map<int, StageTotals> stages;
  uint64_t strayBytes = 0;  // stray bytes written (line feeds not included)
  uint64_t lineFeeds = 0;
  uint64_t optionBytes = 0;  // option data bytes written
  uint64_t splitWrites = 0;
  double elapsedSec = 0;

  StageTotals All() const;
  // One line per stage "stage=2 interval=send2ack sent=.. dropped=.. latency_sum_ns=..
  // over_threshold=..", then "all ..." and "bytes stray=.. line_feeds=.. option=.. splits=..",
  // framed by "modsim totals begin elapsed=..s" and "modsim totals end".
  std::string Format(double thresholdUs) const;
};

// Parses what Format printed; used by tests.
[[nodiscard]] Result<Totals> ParseTotals(std::string_view text);

// True when a delay of latencyNs is strictly above thresholdUs, compared the way the agent
// does: microseconds as a 32-bit float.
bool OverThreshold(uint64_t latencyNs, double thresholdUs);

// One stream file's pending bytes, bounded.
class StreamBuffer {
 public:
  explicit StreamBuffer(size_t capacity);
  // Appends head and reserves tailSize bytes for a later AppendTail; false (nothing written)
  // when the whole item does not fit or a tail is still pending.
  bool Append(std::string_view head, size_t tailSize = 0);
  // The second part of a split item; its room was reserved.
  void AppendTail(std::string_view tail);
  bool TailPending() const { return reserved_ > 0; }
  // Takes up to max bytes not read before.
  size_t Read(uint8_t* out, size_t max);
  size_t Size() const { return size_; }
  size_t Capacity() const { return data_.size(); }

 private:
  void put(std::string_view bytes);
  std::vector<uint8_t> data_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t reserved_ = 0;
};

// One generated item: optional stray bytes / line feed, a record, its option data.
struct Item {
  std::string bytes;
  int stage = 0;
  uint64_t latencyNs = 0;
  size_t prefixStray = 0;
  size_t prefixLineFeeds = 0;
  size_t optionBytes = 0;
  bool countable = true;  // a record the reader will deliver (false for replayed bad records)
};

// Encodes one record of version 102.
std::string EncodeRecord(const Endpoint& src, const Endpoint& dst, uint64_t localtimeNs, uint64_t latencyNs,
                         uint32_t tsKey, uint8_t stage, uint8_t option);

// Encodes one record of version 106 with the addresses of src and dst each written as
// fd00::a.b.c.d.
std::string EncodeRecord6(const Endpoint& src, const Endpoint& dst, uint64_t localtimeNs, uint64_t latencyNs,
                          uint32_t tsKey, uint8_t stage);

// Whether source k of a list is written as IPv6 at the given share (see WorkloadConfig).
bool IsIPv6Source(size_t k, double share);

class Generator {
 public:
  explicit Generator(const WorkloadConfig& config);
  Item Next(uint64_t nowNs);

 private:
  const WorkloadConfig& config_;
  std::mt19937_64 rng_;
  std::discrete_distribution<size_t> stagePick_;
  std::discrete_distribution<size_t> optionPick_;
  uint32_t tsKey_ = 0;
};

// Splits a file of raw records into items the way the agent reads them: a record with its
// option data, preceded by whatever stray bytes and line feeds came before it. Records the
// agent would drop (invalid option byte, no 'E', option data cut off) are items that are
// not countable.
std::vector<Item> SplitReplayItems(std::string_view raw);

// The stand-in's state: streams, generator or replay source, totals, status counters.
class Simulator {
 public:
  explicit Simulator(WorkloadConfig config);
  // Replay: items come from raw in order instead of the generator; loop repeats them.
  void SetReplay(std::vector<Item> items, bool loop);
  // Generates items records once (with nowNs as their time) and streams them in a loop
  // instead of generating each record: far cheaper per record, for rates one generating
  // thread cannot reach. The records repeat, and so do their times and keys.
  void UsePool(size_t items, uint64_t nowNs);

  int Files() const { return static_cast<int>(files_.size()); }
  // Takes a record file away, as when the module removes it: its pending bytes are gone, it
  // reads as dry and the workload goes to the other files. Totals keep what was written to it.
  void RemoveFile(int file);
  bool Removed(int file) const { return files_[file]->removed.load(); }
  // Writes the records due by elapsed time since the start at the configured rate.
  // Pending second parts of split records are written first.
  void Tick(std::chrono::nanoseconds elapsed, uint64_t nowNs);
  // Writes the pending second parts; called when generation stops.
  void FinishPending();
  bool ReplayDone() const;
  // Up to max bytes of file not read before.
  size_t Read(int file, uint8_t* out, size_t max);
  bool HasData(int file);
  Totals GetTotals(double elapsedSec);
  // The 65 status counters as "key: value" lines.
  std::string StatusText(double elapsedSec);
  const WorkloadConfig& Config() const { return config_; }

  // Called (without locks held) with a file that received bytes.
  std::function<void(int)> onData;
  // Called on the thread that writes with the stage and delay of every countable record a
  // file took (the records the totals count as sent), in the order they were written.
  std::function<void(int, uint64_t)> onSent;

 private:
  struct File {
    std::mutex mu;
    StreamBuffer buffer;
    std::string tail;
    std::atomic<bool> removed{false};
    explicit File(size_t cap) : buffer(cap) {}
  };
  // Writes item to file and counts it in totals; true when the file took it.
  bool place(const Item& item, int file, bool mayDefer, Totals& totals);

  WorkloadConfig config_;
  std::vector<std::unique_ptr<File>> files_;
  Generator generator_;
  std::mt19937_64 rng_;
  std::vector<Item> replay_;
  bool replayLoop_ = false;
  size_t replayPos_ = 0;
  uint64_t due_ = 0;  // records generated so far
  int nextFile_ = 0;
  std::mutex totalsMu_;
  Totals totals_;
};

// The status keys in their fixed order.
extern const std::array<std::string_view, 65> StatusKeys;

}  // namespace lumo::modsim
