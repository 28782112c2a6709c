/*
 * Checks the workload generator at two levels: buffer, parsers and totals text directly, and the
 * whole simulator by reading back the bytes it streamed. The end-to-end tests run on one thread
 * with a fake clock: the collector's wait calls a hook, the hook ticks the simulator and appends
 * its drained bytes to regular files, and the collector then reads on. Whatever the collector
 * delivers is compared with the simulator's totals and, for sent records, with what onSent
 * reported. Elapsed time passed to Tick counts from the start, so each call writes just the
 * records that became due since the previous one.
 */
#include "tools/modsim/workload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/collector/collector.h"
#include "internal/testing/fake_clock.h"

namespace lumo::modsim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Empties one file's buffer in chunks of up to 4096 bytes and stops at the first read that returns
// nothing. It consumes the bytes, so a second call returns just what was written in between.
std::string Drain(Simulator& sim, int file) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    size_t n = sim.Read(file, buf, sizeof buf);
    if (n == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

// Walks one 10-byte buffer through filling, wrapping and a split item; each step depends on the
// fill level the previous one left.
TEST(StreamBuffer, KeepsWholeItemsAndWrapsAround) {
  StreamBuffer b(10);
  EXPECT_TRUE(b.Append("abcdef"));
  EXPECT_FALSE(b.Append("ghijk")) << "5 more do not fit in 4";
  uint8_t out[16];
  ASSERT_EQ(b.Read(out, 4), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abcd");
  // Two unread bytes remain, so six more make eight of ten. Writing resumes at offset 6: four
  // bytes go to the end and two to the front, and the read below must join them in order.
  EXPECT_TRUE(b.Append("ghijkl"));  // wraps
  ASSERT_EQ(b.Read(out, 16), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "efghijkl");
  EXPECT_EQ(b.Read(out, 16), 0u) << "bytes are returned once";

  // A split item reserves room for its second part and holds the file until it comes.
  EXPECT_FALSE(b.Append("123", 8)) << "3 + 8 reserved do not fit";
  // 3 bytes plus 7 reserved is exactly the capacity, the largest split item that an empty buffer
  // of 10 accepts.
  EXPECT_TRUE(b.Append("123", 7));
  EXPECT_TRUE(b.TailPending());
  EXPECT_FALSE(b.Append("x")) << "nothing may come between the two parts";
  b.AppendTail("4567890");
  EXPECT_FALSE(b.TailPending());
  ASSERT_EQ(b.Read(out, 16), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), "1234567890");
}

// Each lambda returns true when the parser behaves as expected, so cases that must be rejected
// negate has_value().
TEST(Parsing, Errors) {
  struct Case {
    std::string name;
    std::function<bool()> ok;
  };
  std::vector<Case> cases = {
      {"fixed", [] { return ParseLatencyDist("fixed:5").has_value(); }},
      {"lognormal", [] { return ParseLatencyDist("lognormal:200:0.5").has_value(); }},
      {"uniform reversed", [] { return !ParseLatencyDist("uniform:5:1").has_value(); }},
      {"exp zero mean", [] { return !ParseLatencyDist("exp:0").has_value(); }},
      {"unknown kind", [] { return !ParseLatencyDist("pareto:1").has_value(); }},
      {"negative", [] { return !ParseLatencyDist("fixed:-1").has_value(); }},
      {"endpoints", [] { return ParseEndpoints("10.0.0.1:80,1.2.3.4:65535").has_value(); }},
      {"endpoint octet", [] { return !ParseEndpoints("10.0.0.256:80").has_value(); }},
      {"endpoint port", [] { return !ParseEndpoints("10.0.0.1:65536").has_value(); }},
      {"endpoint range",
       [] {
         auto r = ParseEndpoints("10.0.0.255+3:80");
         return r && r->size() == 3 && (*r)[2].addr == std::array<uint8_t, 4>{10, 0, 1, 1} &&
                (*r)[2].port == 80;
       }},
      {"endpoint range count", [] { return !ParseEndpoints("10.0.0.1+0:80").has_value(); }},
      {"endpoint no port", [] { return !ParseEndpoints("10.0.0.1").has_value(); }},
      {"weights", [] { return ParseWeights("2:1,0:0.5", 255).has_value(); }},
      {"weights all zero", [] { return !ParseWeights("2:0", 255).has_value(); }},
      {"option above 3", [] { return !ParseWeights("4:1", 3).has_value(); }},
      {"latency map", [] { return ParseLatencyMap("2=fixed:3;11=exp:4")->size() == 2; }},
      {"latency map bad stage", [] { return !ParseLatencyMap("x=fixed:3").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ok());
  }
}

TEST(Totals, FormatParsesBack) {
  Totals t;
  // The fields are sent, dropped, latency sum in ns and over threshold, in the order StageTotals
  // declares them. The sums expected in the "all" line follow: 10 + 4 sent and 12345 + 40 ns.
  t.stages[2] = {10, 1, 12345, 3};
  t.stages[12] = {4, 0, 40, 0};
  t.strayBytes = 7;
  t.lineFeeds = 2;
  t.optionBytes = 40;
  t.splitWrites = 1;
  t.elapsedSec = 1.5;
  std::string text = t.Format(1000);
  EXPECT_NE(text.find("stage=2 interval=send2ack sent=10 dropped=1 latency_sum_ns=12345 over_threshold=3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stage=12 interval=none sent=4"), std::string::npos);
  EXPECT_NE(text.find("all sent=14 dropped=1 latency_sum_ns=12385 over_threshold=3\n"), std::string::npos);
  // The leading line stands for other output around the totals; the parser has to find the framed
  // block by itself.
  auto back = ParseTotals("noise\n" + text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->stages[2].latencySumNs, 12345u);
  EXPECT_EQ(back->stages[12].sent, 4u);
  EXPECT_EQ(back->optionBytes, 40u);
  EXPECT_DOUBLE_EQ(back->elapsedSec, 1.5);
}

TEST(Simulator, StatusFileHasTheCountersInOrder) {
  WorkloadConfig wc;
  wc.files = 1;
  wc.rate = 1000;
  wc.bufferBytes = 400;  // ten records, no option data
  wc.optionMix = {{0, 1}};
  Simulator sim(wc);
  // 1000 records per second for 20 ms makes 20 due. At 40 bytes each, ten fill the 400-byte buffer
  // and the other ten are dropped, as nothing reads in between.
  sim.Tick(milliseconds(20), 1);  // 20 records due: 10 fit
  std::string status = sim.StatusText(3.0);
  std::istringstream in(status);
  std::string line;
  size_t i = 0;
  while (std::getline(in, line)) {
    // Stops before StatusKeys is indexed past its end if the text has too many lines; the count
    // after the loop catches too few.
    ASSERT_LT(i, StatusKeys.size());
    EXPECT_TRUE(line.starts_with(std::string(StatusKeys[i]) + ": ")) << line;
    i++;
  }
  EXPECT_EQ(i, 65u);
  EXPECT_TRUE(status.starts_with("dropped: 10\ntoobig: 0\nsd_drop: 9\n")) << status;
}

// The default stray, line feed and split chances are zero and the option mix yields no option
// data, so byte counts divide evenly into records.
TEST(Simulator, RemovedFileReadsDryAndTheWorkloadMovesOn) {
  WorkloadConfig wc;
  wc.files = 2;
  wc.rate = 1000;
  wc.optionMix = {{0, 1}};
  Simulator sim(wc);
  sim.Tick(milliseconds(10), 1);  // five records in each file
  ASSERT_TRUE(sim.HasData(1));
  sim.RemoveFile(1);
  EXPECT_TRUE(sim.Removed(1));
  uint8_t buf[4096];
  EXPECT_EQ(sim.Read(1, buf, sizeof buf), 0u);
  EXPECT_EQ(sim.Read(0, buf, sizeof buf), 5u * models::BlockSizeDelta);
  // Elapsed time is cumulative: 20 ms makes 20 records due in all, and ten were written by the
  // first tick.
  sim.Tick(milliseconds(20), 1);  // ten more, all in the file that is left
  EXPECT_EQ(sim.Read(0, buf, sizeof buf), 10u * models::BlockSizeDelta);
  EXPECT_EQ(sim.Read(1, buf, sizeof buf), 0u);
  // The five records discarded unread with file 1 still count as sent: 5 + 5 + 10.
  EXPECT_EQ(sim.GetTotals(0).All().sent, 20u);
  EXPECT_EQ(sim.GetTotals(0).All().dropped, 0u);
}

// Feeds a simulator's streams into regular files while the real collector reads them, one
// generator tick per collector wait, and holds the collector's figures against the totals.
class SimulatorCollectorTest : public ::testing::Test {
 protected:
  // Runs a hook before each wait, so new data appears while the collector believes it is sleeping.
  // This interleaves writer and reader without a second thread and keeps the runs repeatable.
  class TickClock : public FakeClock {
   public:
    std::function<void()> onSleep;
    bool SleepFor(nanoseconds d, std::stop_token stop = {}) override {
      if (onSleep) {
        onSleep();
      }
      return FakeClock::SleepFor(d, stop);
    }
  };

  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory;
    // leftovers under the same name are removed first.
    dir_ = fs::temp_directory_path() / ("lumo_modsim_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::Global global;
    auto entity = config::LoadGlobalEntity(global);
    ASSERT_TRUE(entity.has_value());
    entity_ = *entity;
    conf_.Collector.emplace();
    conf_.Collector->WatchDir = dir_.string();
    conf_.Collector->IntervalMin = 1;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What the collector delivered, summed in the same shape as the simulator's totals so the two
  // compare field by field. Here sent means delivered, and dropped stays zero.
  struct Seen {
    std::map<int, StageTotals> stages;
    std::set<std::string> ipv4Sources;
    std::set<std::string> ipv6Sources;
    uint64_t skipped = 0;
    uint64_t incomplete = 0;
  };

  // Sums what the simulator reports through onSent, per stage.
  static std::map<int, StageTotals>& listen(Simulator& sim, std::map<int, StageTotals>& into) {
    // The map is captured by reference, so it must outlive every later write of the simulator. The
    // callback fills neither dropped nor overThreshold.
    sim.onSent = [&into](int stage, uint64_t latencyNs) {
      into[stage].sent++;
      into[stage].latencySumNs += latencyNs;
    };
    return into;
  }

  // Runs the simulator for ticks generator ticks of 1 ms while the collector reads.
  Seen Run(Simulator& sim, int ticks, double thresholdUs) {
    std::vector<std::string> paths;
    // The files are created empty before the collector is built, so their paths exist when reading
    // starts.
    for (int i = 0; i < sim.Files(); i++) {
      paths.push_back((dir_ / ("lumo-trace-log" + std::to_string(i))).string());
      std::ofstream(paths.back()).close();
    }
    auto c = collector::NewCollector(conf_, entity_, clock_);
    int tick = 0;
    // Captures locals of this call by reference, so the clock must not sleep again after Run
    // returns unless the hook is replaced.
    clock_.onSleep = [&] {
      if (tick < ticks) {
        tick++;
        sim.Tick(milliseconds(tick), 1);
        // A split record's second part is normally written by the next tick. After the last tick
        // there is none, so it is flushed here. With zero ticks this branch is not reached and the
        // caller must have called FinishPending.
        if (tick == ticks) {
          sim.FinishPending();
        }
      }
      // Drains on every wait, also after the last tick. The temporary stream closes at the end of
      // the statement, which flushes the bytes before the collector looks again.
      for (int i = 0; i < sim.Files(); i++) {
        std::ofstream(paths[i], std::ios::app | std::ios::binary) << Drain(sim, i);
      }
    };
    (*c)->ResetForNewRound();
    // One tick per wait (at most 4 ms each), with time left to drain after the last.
    auto ctx = Context::WithDeadline((*c)->RoundContext(), clock_.Now() + milliseconds(4 * ticks + 20));
    Seen seen;
    // The callback applies the same OverThreshold rule the totals are defined by, so values close
    // to the threshold are judged alike on both sides.
    auto st = (*c)->ReadRoundInline(ctx, collector::FileSources(paths), [&](const models::QuadInfo& q) {
      auto& s = seen.stages[q.Line.Stage];
      s.sent++;
      s.latencySumNs += q.Line.Latency;
      s.overThreshold += OverThreshold(q.Line.Latency, thresholdUs) ? 1 : 0;
      (q.Key.SrcIP.IsIPv4() ? seen.ipv4Sources : seen.ipv6Sources).insert(q.Key.SrcIP.String());
    });
    // The files have no end marker, so the read is bounded by the deadline above and is expected
    // to come back without a value.
    EXPECT_FALSE(st.has_value());
    seen.skipped = (*c)->GetDebugStat().skippedBytes;
    seen.incomplete = (*c)->GetDebugStat().incompleteBlocks;
    return seen;
  }

  fs::path dir_;
  TickClock clock_;
  config::Config conf_;
  config::GlobalEntityPtr entity_;
};

TEST_F(SimulatorCollectorTest, CollectorDeliversExactlyWhatWasSent) {
  // Generated records, a pool of records generated once and repeated, and a share of the
  // sources written as IPv6 records: the totals count what was written either way.
  struct Case {
    size_t pool;
    double ipv6Share;
  };
  for (const Case& c : {Case{0, 0}, Case{300, 0}, Case{0, 0.5}}) {
    const size_t pool = c.pool;
    SCOPED_TRACE(fmt::format("pool {} ipv6 share {}", c.pool, c.ipv6Share));
    WorkloadConfig wc;
    wc.ipv6Share = c.ipv6Share;
    wc.sources.clear();
    for (uint8_t last = 1; last <= 4; last++) {
      wc.sources.push_back({{10, 0, 0, last}, 80});
    }
    wc.files = 3;
    // Over the 50 ticks of this test that makes 200 * 50 = 10000 records, the exact count expected
    // below.
    wc.rate = 200000;  // 200 records per 1 ms tick
    wc.strayProb = 0.05;
    wc.lineFeedProb = 0.05;
    wc.splitProb = 0.3;
    wc.latency = {{2, {LatencyDist::Kind::Exp, 400, 0}}, {11, {LatencyDist::Kind::Uniform, 10, 2000}}};
    wc.stageMix.push_back({12, 5});  // a stage no interval ends at: still delivered
    wc.thresholdUs = 500;
    Simulator sim(wc);
    if (pool > 0) {
      sim.UsePool(pool, 1);
    }
    std::map<int, StageTotals> reported;
    listen(sim, reported);
    Seen seen = Run(sim, 50, wc.thresholdUs);
    Totals totals = sim.GetTotals(0);
    // Guards the later checks: without split records and stray bytes in the stream they would pass
    // without testing those paths.
    ASSERT_GT(totals.splitWrites, 0u);
    ASSERT_GT(totals.strayBytes, 0u);
    EXPECT_EQ(totals.All().sent, 10000u);
    EXPECT_EQ(totals.All().dropped, 0u);
    for (const auto& [stage, t] : totals.stages) {
      SCOPED_TRACE("stage " + std::to_string(stage));
      EXPECT_EQ(seen.stages[stage].sent, t.sent);
      EXPECT_EQ(seen.stages[stage].latencySumNs, t.latencySumNs);
      EXPECT_EQ(seen.stages[stage].overThreshold, t.overThreshold);
      // Every delivered record was reported once, split ones included.
      EXPECT_EQ(reported[stage].sent, t.sent);
      EXPECT_EQ(reported[stage].latencySumNs, t.latencySumNs);
    }
    // Indexing seen.stages above inserts missing stages, so this comparison catches a stage the
    // collector delivered but the totals do not have.
    EXPECT_EQ(seen.stages.size(), totals.stages.size());
    // Line feeds are left out of the sum because the collector does not count them as skipped
    // bytes.
    EXPECT_EQ(seen.skipped, totals.strayBytes + totals.optionBytes);
    EXPECT_GT(seen.incomplete, 0u) << "split records were met before their second part";
    // Sources 1 and 3 of the four are IPv6 at half the share; each address is of one family.
    if (c.ipv6Share > 0) {
      EXPECT_EQ(seen.ipv4Sources, (std::set<std::string>{"10.0.0.1", "10.0.0.3"}));
      EXPECT_EQ(seen.ipv6Sources, (std::set<std::string>{"fd00::a00:2", "fd00::a00:4"}));
    } else {
      EXPECT_EQ(seen.ipv4Sources.size(), 4u);
      EXPECT_TRUE(seen.ipv6Sources.empty());
    }
  }
}

TEST_F(SimulatorCollectorTest, LaggingReaderLosesWholeRecordsOnly) {
  WorkloadConfig wc;
  wc.files = 1;
  wc.rate = 1000000;
  wc.bufferBytes = 10000;
  wc.strayProb = 0.2;
  wc.splitProb = 0.5;
  Simulator sim(wc);
  std::map<int, StageTotals> reported;
  listen(sim, reported);
  // Ten ticks without a reader: the buffer fills and the rest is dropped.
  for (int t = 1; t <= 10; t++) {
    // Each tick makes 1000 records due, while 10000 bytes hold at most 250 records of 40 bytes, so
    // drops are certain.
    sim.Tick(milliseconds(t), 1);
  }
  // Must come before the reading: Run with zero ticks writes nothing more, and a missing second
  // part would leave an incomplete record at the end.
  sim.FinishPending();
  Totals before = sim.GetTotals(0);
  ASSERT_GT(before.All().dropped, 0u);
  EXPECT_EQ(before.All().sent + before.All().dropped, 10000u);
  // With zero ticks the hook just moves what is already buffered into the file, so the collector
  // sees what survived the overflow.
  Seen seen = Run(sim, 0, wc.thresholdUs);
  for (const auto& [stage, t] : before.stages) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    EXPECT_EQ(seen.stages[stage].sent, t.sent);
    // Dropped records are not reported as sent.
    EXPECT_EQ(reported[stage].sent, t.sent);
    EXPECT_EQ(reported[stage].latencySumNs, t.latencySumNs);
    EXPECT_EQ(seen.stages[stage].latencySumNs, t.latencySumNs);
  }
  EXPECT_EQ(seen.incomplete, 0u);
  // The prefix "dropped: " is 9 characters long; adding the digits of the count cuts the text
  // right after the number.
  EXPECT_EQ(sim.StatusText(0).substr(0, 9 + std::to_string(before.All().dropped).size()),
            "dropped: " + std::to_string(before.All().dropped));
}

TEST_F(SimulatorCollectorTest, ReplayStreamsARawFile) {
  Endpoint a{{10, 0, 0, 1}, 80};
  std::string bad = EncodeRecord(a, a, 1, 7, 1, 2, 0);
  // Overwrites the 'E' that marks a valid record, leaving its length and other fields intact.
  bad[38] = 'X';
  // After the endpoints come time, latency in ns, key, stage and option byte. Option 3 is followed
  // by its 20 data bytes, option 7 is invalid, and the last record announces option data but has a
  // single byte left.
  std::string raw = "\n\x01" + EncodeRecord(a, a, 1, 2000000, 1, 2, 0) +
                    EncodeRecord(a, a, 1, 300, 2, 11, 3) + std::string(20, '\x05') +
                    EncodeRecord(a, a, 1, 5, 3, 2, 7) + bad + "zz" + EncodeRecord(a, a, 1, 9, 4, 2, 1) +
                    "\x03";  // option data cut off
  auto items = SplitReplayItems(raw);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].prefixLineFeeds, 1u);
  EXPECT_EQ(items[0].prefixStray, 1u);
  EXPECT_TRUE(items[0].countable);
  EXPECT_TRUE(items[1].countable);
  EXPECT_EQ(items[1].optionBytes, 20u);
  EXPECT_FALSE(items[2].countable) << "option byte 7";
  EXPECT_FALSE(items[3].countable) << "no 'E'";
  EXPECT_FALSE(items[4].countable) << "option data cut off";
  EXPECT_EQ(items[4].prefixStray, 2u);

  WorkloadConfig wc;
  wc.files = 1;
  wc.rate = 1000000;
  wc.thresholdUs = 1000;
  Simulator sim(wc);
  sim.SetReplay(items, false);
  // 1000 records are due, far more than the items on hand; with looping off, the replay runs out
  // within this one tick.
  sim.Tick(milliseconds(1), 1);
  EXPECT_TRUE(sim.ReplayDone());
  Totals t = sim.GetTotals(0);
  // Four records carry stage 2, but three are not countable. The remaining one took 2000000 ns, or
  // 2000 us, which is above the threshold of 1000.
  EXPECT_EQ(t.stages[2].sent, 1u);
  EXPECT_EQ(t.stages[2].overThreshold, 1u);
  EXPECT_EQ(t.stages[11].sent, 1u);
  // Items that are not countable are left out of the sent totals but still streamed, so the reader
  // meets the same bad bytes as in the raw file.
  EXPECT_EQ(Drain(sim, 0), raw) << "the file is streamed byte for byte";
}

}  // namespace
}  // namespace lumo::modsim
