#include "internal/collector/collector.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/test_support.h"
#include "internal/testing/fake_clock.h"

namespace lumo::collector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using models::QuadInfo;

// A record of version 102 with the given fields; every other byte is zero.
std::string Record(uint32_t tsKey, uint8_t stage = models::SendAck, uint64_t latency = 1000,
                   uint8_t option = 0) {
  std::string r(BlockSizeDelta, '\0');
  r[0] = 'B';
  r[1] = static_cast<char>(models::RelayVersionDelta);
  // 192.168.0.1 -> 192.168.0.2: no byte of the addresses is a line feed.
  r[4] = static_cast<char>(192), r[5] = static_cast<char>(168), r[6] = 0, r[7] = 1;
  r[8] = static_cast<char>(192), r[9] = static_cast<char>(168), r[10] = 0, r[11] = 2;
  r[12] = 0x50, r[13] = 0x00;                     // source port 80, little-endian
  r[14] = 0x1F, r[15] = static_cast<char>(0x90);  // destination port 8080, big-endian
  for (int i = 0; i < 8; i++) {
    r[24 + i] = static_cast<char>((latency >> (8 * i)) & 0xFF);
  }
  for (int i = 0; i < 4; i++) {
    r[32 + i] = static_cast<char>((tsKey >> (8 * i)) & 0xFF);
  }
  r[36] = static_cast<char>(stage);
  r[37] = static_cast<char>(option);
  r[38] = 'E';
  return r;
}

// A record of version 106 for [fd00::1]:80 -> [fd00::2]:8080 with the given fields.
std::string Record6(uint32_t tsKey, uint8_t stage = models::SendAck, uint64_t latency = 1000) {
  std::string r = Record(tsKey, stage, latency);
  r[models::versionOffset] = static_cast<char>(models::RelayVersionDelta6);
  std::fill(r.begin() + models::srcAddrOffset, r.begin() + models::dstAddrOffset + 4, '\0');
  std::string src(16, '\0'), dst(16, '\0');
  src[0] = dst[0] = static_cast<char>(0xfd);
  src[15] = 1;
  dst[15] = 2;
  return r + src + dst + std::string(7, '\0') + "E";
}

// r with byte at replaced.
std::string Patched(std::string r, size_t at, uint8_t byte) {
  r[at] = static_cast<char>(byte);
  return r;
}

// Option data without a 'B' in it, so a reader that scans it as stray bytes finds no record.
std::string OptionData(size_t n) {
  return std::string(n, '\x07');
}

// A fake clock that runs a hook at its next sleep, to act in the middle of a round.
class HookClock : public FakeClock {
 public:
  std::function<void()> onSleep;
  bool SleepFor(nanoseconds d, std::stop_token stop = {}) override {
    if (onSleep) {
      auto hook = std::move(onSleep);
      onSleep = nullptr;
      hook();
    }
    return FakeClock::SleepFor(d, stop);
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "watch");
    conf_.Global = tmp_.GlobalConfig();
    conf_.Collector.emplace();
    conf_.Collector->WatchDir = WatchDir();
    conf_.Collector->IntervalMin = 1;
    auto c = NewCollector(conf_, entity_, clock_);
    ASSERT_TRUE(c.has_value());
    collector_ = std::move(*c);
  }

  std::string WatchDir() const { return (dir_ / "watch").string(); }
  std::string FilePath(const std::string& name) const { return (dir_ / "watch" / name).string(); }
  // Appends bytes to a record file as the module would.
  void Append(const std::string& name, const std::string& bytes) {
    std::ofstream(FilePath(name), std::ios::app | std::ios::binary) << bytes;
  }
  std::string ReadLog() const {
    std::ifstream in(dir_ / "agent.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The log's lines without their time prefix.
  std::vector<std::string> LogBodies() const { return tmp_.LogLines(); }
  void SetBlocksPerCycle(int64_t n) {
    conf_.Collector->BlocksPerCycle = n;
    ASSERT_TRUE(collector_->UpdateConfig(conf_, entity_).has_value());
  }

  // One round over files with a deadline d after now on the fake clock. A deadline of zero
  // has passed already: the read stops at the first test of the context, that is after the
  // first pass that finds nothing, or at the 128th item.
  Status Read(const std::vector<std::string>& names, nanoseconds d = nanoseconds::zero()) {
    collector_->ClearDebugStat();
    collector_->ResetForNewRound();
    auto ctx = Context::WithDeadline(collector_->RoundContext(), clock_.Now() + d);
    std::vector<std::string> paths;
    for (const auto& n : names) {
      paths.push_back(FilePath(n));
    }
    got_.clear();
    return collector_->ReadRoundInline(ctx, FileSources(paths),
                                       [this](const QuadInfo& q) { got_.push_back(q); });
  }

  std::vector<uint32_t> GotKeys() const {
    std::vector<uint32_t> keys;
    for (const auto& q : got_) {
      keys.push_back(q.Line.TSKey);
    }
    return keys;
  }

  config::LoggedTempDir tmp_{"lumo_collector_test"};
  const fs::path dir_ = tmp_.Dir();
  HookClock clock_;
  config::Config conf_;
  config::GlobalEntityPtr entity_ = tmp_.Entity();
  std::unique_ptr<Collector> collector_;
  std::vector<QuadInfo> got_;
};

TEST_F(CollectorTest, StreamItems) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<uint32_t> wantKeys;
    uint64_t wantSkipped;
    uint64_t wantIncomplete;
    std::string wantLog;  // a DEBUG line the case must produce, if any
  };
  std::vector<Case> cases = {
      {"line feed, three stray bytes, record", "\n\x01\x02\x03" + Record(1), {1}, 3, 0, ""},
      {"option 1 with its 8 bytes, then another record",
       Record(1, 2, 5, 1) + OptionData(8) + Record(2),
       {1, 2},
       8,
       0,
       ""},
      {"option 3 with its 20 bytes", Record(1, 2, 5, 3) + OptionData(20) + Record(2), {1, 2}, 20, 0, ""},
      // The record waits for the rest of its option data, which never comes in this round.
      {"option 2 with only 5 bytes at the end",
       Record(2, 2, 5, 2) + OptionData(5),
       {},
       0,
       1,
       "DEBUG: incomplete data block at the end of the file, 45 bytes buffered"},
      {"option byte 7: dropped, what follows is scanned as stray bytes",
       Record(1, 2, 5, 7) + OptionData(20) + Record(2),
       {2},
       20,
       1,
       ""},
      {"byte 38 not 'E'",
       [] {
         auto r = Record(1, 2, 5, 1);
         r[38] = 'X';
         return r + OptionData(8) + Record(2);
       }(),
       {2},
       8,
       1,
       "DEBUG: parse raw log line failed: delta line does not end with 'E'"},
      {"version 101 record is stray bytes",
       [] {
         auto r = Record(1);
         r[1] = static_cast<char>(models::RelayVersionAbsolute);
         r.replace(38, 1, "\x07");
         return r + Record(2);
       }(),
       {2},
       40,
       0,
       ""},
      {"30 bytes of a record at the end",
       Record(2).substr(0, 30),
       {},
       0,
       1,
       "DEBUG: incomplete data block at the end of the file, 30 bytes buffered"},
      // The pass that delivers record 1 meets the partial record, and so does the next one.
      {"a partial record is counted once per pass", Record(1) + Record(2).substr(0, 30), {1}, 0, 2, ""},
      {"stray bytes and line feeds at the end", Record(1) + "xy\nz\n", {1}, 3, 0, ""},
      {"a short 'B' run at the end is an incomplete record",
       "\x01"
       "B\x01",
       {},
       1,
       1,
       ""},
      {"empty file", "", {}, 0, 0, ""},
      {"IPv6 records among IPv4 ones",
       Record(1) + Record6(6) + "\n" + Record6(7) + Record(2),
       {1, 6, 7, 2},
       0,
       0,
       ""},
      {"an IPv6 record at the end is taken whole", Record(1) + Record6(6), {1, 6}, 0, 0, ""},
      // Its first 60 bytes: the record waits for the rest, which never comes in this round.
      {"60 bytes of an IPv6 record at the end",
       Record(1) + Record6(6).substr(0, 60),
       {1},
       0,
       2,
       "DEBUG: incomplete data block at the end of the file, 60 bytes buffered"},
      // A torn record: the next record starts after 50 bytes, so byte 79 is not 'E'. The first 40
      // bytes are dropped and the next 10 scanned as stray bytes, which finds the next record.
      {"an IPv6 record torn after 50 bytes",
       Record6(6).substr(0, 50) + Record(2),
       {2},
       10,
       1,
       "DEBUG: parse raw log line failed: delta line does not end with 'E'"},
      {"IPv6 record whose byte 79 is not 'E'",
       Patched(Record6(6), models::endMarker6Offset, 'X') + Record(2),
       {2},
       40,
       1,
       "DEBUG: parse raw log line failed: delta line does not end with 'E'"},
      {"IPv6 record whose byte 38 is not 'E'",
       Patched(Record6(6), models::endMarkerOffset, 'X') + Record(2),
       {2},
       40,
       1,
       "DEBUG: parse raw log line failed: delta line does not end with 'E'"},
      {"IPv6 record with an option byte: dropped, its addresses scanned as stray bytes",
       Patched(Record6(6), models::deltaOptionOffset, models::LUMOOptionRTO) + Record(2),
       {2},
       40,
       1,
       ""},
      // Found invalid from its first 40 bytes: dropped without waiting for the rest.
      {"the head of an IPv6 record with an option byte at the end",
       Patched(Record6(6).substr(0, 45), models::deltaOptionOffset, models::LUMOOptionRTO),
       {},
       5,
       1,
       ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "lumo-trace-log" + std::to_string(i++);
    Append(name, c.stream);
    auto st = Read({name});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
    EXPECT_EQ(GotKeys(), c.wantKeys);
    const auto& stat = collector_->GetDebugStat();
    EXPECT_EQ(stat.validBlocks.load(), c.wantKeys.size());
    EXPECT_EQ(stat.sentBlocks.load(), c.wantKeys.size());
    EXPECT_EQ(stat.skippedBytes.load(), c.wantSkipped);
    EXPECT_EQ(stat.incompleteBlocks.load(), c.wantIncomplete);
    if (!c.wantLog.empty()) {
      EXPECT_NE(ReadLog().find(c.wantLog), std::string::npos) << ReadLog();
    }
    EXPECT_NE(ReadLog().find(fmt::format(
                  "DEBUG: File {} processed: valid={}, sent={}, skipped={}, incomplete={}\n", FilePath(name),
                  c.wantKeys.size(), c.wantKeys.size(), c.wantSkipped, c.wantIncomplete)),
              std::string::npos)
        << ReadLog();
  }
}

TEST_F(CollectorTest, SmallReadBuffersReadTheSameStream) {
  // Records, option data, stray bytes and line feeds cross every refill point of small buffers
  // and every read boundary of short reads into a large buffer.
  std::string stream;
  for (uint32_t k = 0; k < 200; k++) {
    uint8_t option = static_cast<uint8_t>(k % 4);
    stream +=
        (k % 7 == 0 ? "\x01\x02" : "") + std::string(k % 5 == 0 ? "\n" : "") +
        (k % 3 == 0 ? Record6(k)
                    : Record(k, models::SendAck, 5, option) + OptionData(models::GetSkipSize(option, true)));
  }
  Append("lumo-trace-log0", stream);
  uint64_t skippedWant = 29u * 2;
  for (uint32_t k = 0; k < 200; k++) {
    skippedWant += k % 3 == 0 ? 0 : models::GetSkipSize(static_cast<uint8_t>(k % 4), true);
  }
  std::vector<uint32_t> want;
  for (uint32_t k = 0; k < 200; k++) {
    want.push_back(k);
  }
  struct Case {
    size_t buffer;
    size_t read;
  };
  const std::vector<Case> cases = {
      {80, defaultReadSize},    {81, defaultReadSize},   {99, defaultReadSize},
      {100, defaultReadSize},   {4096, defaultReadSize}, {BufferSize, defaultReadSize},
      {BufferSize, 1},          {BufferSize, 39},        {BufferSize, 41},
      {BufferSize, 67},         {BufferSize, 1000},      {100, 7},
      {BufferSize, BufferSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.buffer) + ", reads of at most " + std::to_string(c.read));
    collector_->SetReadBufferSize(c.buffer);
    collector_->SetReadSize(c.read);
    // Each read starts from the beginning of a fresh copy of the file.
    fs::copy_file(FilePath("lumo-trace-log0"), FilePath("lumo-trace-log1"),
                  fs::copy_options::overwrite_existing);
    ASSERT_FALSE(Read({"lumo-trace-log1"}, seconds(1)).has_value());
    EXPECT_EQ(GotKeys(), want);
    EXPECT_EQ(collector_->GetDebugStat().skippedBytes.load(), skippedWant);
    EXPECT_EQ(collector_->GetDebugStat().incompleteBlocks.load(), 0u);
  }
}

TEST_F(CollectorTest, DecodesEveryField) {
  struct Case {
    std::string record;
    std::string quad;
    uint8_t version;
  };
  const Case cases[] = {
      {Record(0xA1B2C3D4, models::RecvL4, 123456789012ULL), "192.168.0.1:80->192.168.0.2:8080",
       models::RelayVersionDelta},
      {Record6(0xA1B2C3D4, models::RecvL4, 123456789012ULL), "[fd00::1]:80->[fd00::2]:8080",
       models::RelayVersionDelta6},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quad);
    const std::string name = "lumo-trace-log" + std::to_string(i++);
    Append(name, c.record);
    ASSERT_FALSE(Read({name}).has_value());
    ASSERT_EQ(got_.size(), 1u);
    const QuadInfo& q = got_[0];
    EXPECT_EQ(q.Key.String(), c.quad);
    EXPECT_EQ(q.Line.TSKey, 0xA1B2C3D4u);
    EXPECT_EQ(q.Line.Stage, models::RecvL4);
    EXPECT_EQ(q.Line.Latency, 123456789012ULL);
    EXPECT_EQ(q.Line.RecordVersion, c.version);
  }
}

TEST_F(CollectorTest, RecordCompletedLaterInTheSameRound) {
  struct Case {
    std::string name;
    std::string first;
    std::string later;
    uint64_t wantSkipped;
  };
  std::vector<Case> cases = {
      {"30 bytes of a record, then the other 10", Record(7).substr(0, 30), Record(7).substr(30), 0},
      {"a record and 5 of its 12 option bytes, then the other 7", Record(7, 2, 5, 2) + OptionData(5),
       OptionData(7), 12},
      {"60 bytes of an IPv6 record, then the other 20", Record6(7).substr(0, 60), Record6(7).substr(60), 0},
      {"30 bytes of an IPv6 record, then the other 50", Record6(7).substr(0, 30), Record6(7).substr(30), 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "lumo-trace-log" + std::to_string(i++);
    Append(name, c.first);
    // The rest arrives while the collector waits on the dry file.
    clock_.onSleep = [&] { Append(name, c.later + Record(8)); };
    auto st = Read({name}, seconds(1));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
    EXPECT_EQ(GotKeys(), (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(collector_->GetDebugStat().skippedBytes.load(), c.wantSkipped);
    // Counted once per pass that met the partial record.
    EXPECT_GE(collector_->GetDebugStat().incompleteBlocks.load(), 1u);
  }
}

// While the file stays dry the waits double up to dryWaitMax; a record that arrives snaps them
// back to dryWaitMin, and the last wait ends exactly at the deadline.
TEST_F(CollectorTest, DryWaitBacksOffSnapsBackAndKeepsTheDeadline) {
  Append("lumo-trace-log0", "");
  const size_t before = clock_.Sleeps().size();
  const size_t dataAt = 10;  // the record is written during this sleep
  size_t slept = 0;
  std::function<void()> hook = [&] {
    if (++slept == dataAt) {
      Append("lumo-trace-log0", Record(1));
    }
    clock_.onSleep = hook;
  };
  clock_.onSleep = hook;
  auto start = clock_.Now();
  auto st = Read({"lumo-trace-log0"}, milliseconds(1001));
  clock_.onSleep = nullptr;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_EQ(GotKeys(), (std::vector<uint32_t>{1}));
  auto all = clock_.Sleeps();
  std::vector<nanoseconds> sleeps(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  ASSERT_GT(sleeps.size(), dataAt + 6);
  nanoseconds total{0};
  for (size_t i = 0; i < sleeps.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_GT(sleeps[i], nanoseconds::zero());
    EXPECT_LE(sleeps[i], nanoseconds(dryWaitMax));
    total += sleeps[i];
    if (i == dataAt) {
      EXPECT_EQ(sleeps[i], nanoseconds(dryWaitMin)) << "snaps back after data";
    } else if (i > 0 && i + 1 < sleeps.size()) {
      EXPECT_EQ(sleeps[i], std::min<nanoseconds>(2 * sleeps[i - 1], dryWaitMax)) << "doubles while dry";
    }
  }
  EXPECT_EQ(sleeps[dataAt - 1], nanoseconds(dryWaitMax)) << "reached the longest wait before the data";
  // The last wait ends exactly at the deadline.
  EXPECT_EQ(total, milliseconds(1001));
  EXPECT_EQ(clock_.Now() - start, milliseconds(1001));
}

// A record file whose poll() reports less than it has (one that signals only completed
// chunks) is read again after every wait, so a record written meanwhile is not lost; the
// waits back off as for any dry file, at most dryWaitMax each, so a quiet file costs about
// one empty read per dryWaitMax.
TEST_F(CollectorTest, FileWhosePollUnderReportsIsReadAfterEveryWait) {
  Append("lumo-trace-log0", Record(1));
  int polls = 0;
  collector_->SetPoll([&](std::span<pollfd> fds, nanoseconds timeout) {
    EXPECT_LE(timeout, nanoseconds(dryWaitMax));
    if (++polls == 1) {
      Append("lumo-trace-log0", Record(2));
    }
    for (auto& f : fds) {
      f.revents = 0;
    }
    clock_.Advance(timeout);
    return 0;
  });
  auto st = Read({"lumo-trace-log0"}, seconds(1));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_EQ(GotKeys(), (std::vector<uint32_t>{1, 2}));
  // Six steps of back-off (1 ms to 32 ms) after the record, then the longest wait.
  EXPECT_LE(polls, 12 + seconds(1) / dryWaitMax);
  EXPECT_GE(polls, seconds(1) / dryWaitMax);
}

TEST_F(CollectorTest, BlocksPerCycleLimit) {
  SetBlocksPerCycle(10);
  std::string stream;
  for (uint32_t k = 0; k < 100; k++) {
    stream += Record(k);
  }
  Append("lumo-trace-log0", stream);
  auto st = Read({"lumo-trace-log0"}, hours(1));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(got_.size(), 10u);
  EXPECT_EQ(collector_->GetDebugStat().validBlocks.load(), 10u);
  EXPECT_NE(ReadLog().find("DEBUG: reached blocksPerCycle limit: 10, cancel round\n"), std::string::npos);
}

TEST_F(CollectorTest, ContextIsTestedEvery128Items) {
  std::string stream;
  for (uint32_t k = 0; k < 1000; k++) {
    stream += Record(k);
  }
  Append("lumo-trace-log0", stream);
  // The deadline has passed: the 128th item sees it.
  auto st = Read({"lumo-trace-log0"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(got_.size(), 127u);
  EXPECT_EQ(collector_->GetDebugStat().validBlocks.load(), 127u);

  collector_->ResetForNewRound();
  auto ctx = collector_->RoundContext();
  ctx->Cancel();
  got_.clear();
  auto cancelled = collector_->ReadRoundInline(ctx, FileSources({FilePath("lumo-trace-log0")}),
                                               [this](const QuadInfo& q) { got_.push_back(q); });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

TEST_F(CollectorTest, FilesAreReadInTurnsOf4096Records) {
  std::string a;
  std::string b;
  for (uint32_t k = 0; k < 5000; k++) {
    a += Record(k);
    b += Record(100000 + k);
  }
  Append("lumo-trace-log0", a);
  Append("lumo-trace-log1", b);
  ASSERT_FALSE(Read({"lumo-trace-log0", "lumo-trace-log1"}, seconds(1)).has_value());
  auto keys = GotKeys();
  ASSERT_EQ(keys.size(), 10000u);
  // Pass 1: 4096 of each file in list order; pass 2: the rest of each.
  std::vector<std::pair<size_t, uint32_t>> marks = {{0, 0},         {4095, 4095},  {4096, 100000},
                                                    {8191, 104095}, {8192, 4096},  {9095, 4999},
                                                    {9096, 104096}, {9999, 104999}};
  for (auto [pos, key] : marks) {
    EXPECT_EQ(keys[pos], key) << "at " << pos;
  }
  EXPECT_NE(
      ReadLog().find(fmt::format("DEBUG: File {} processed: valid=5000, sent=5000, skipped=0, incomplete=0",
                                 FilePath("lumo-trace-log1"))),
      std::string::npos);
  EXPECT_EQ(collector_->GetDebugStat().sentBlocks.load(), 10000u);
}

TEST_F(CollectorTest, OpenFailureClosesWhatWasOpened) {
  Append("lumo-trace-log0", Record(1));
  collector_->ResetForNewRound();
  std::string missing = FilePath("lumo-trace-log9");
  bool called = false;
  auto st = collector_->ReadRoundInline(collector_->RoundContext(),
                                        FileSources({FilePath("lumo-trace-log0"), missing}),
                                        [&](const QuadInfo&) { called = true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(called);
  EXPECT_NE(ReadLog().find(fmt::format("DEBUG: File {} processed: valid=0, sent=0, skipped=0, incomplete=0",
                                       FilePath("lumo-trace-log0"))),
            std::string::npos);
}

TEST_F(CollectorTest, DebugStatPrint) {
  auto& stat = const_cast<DebugStat&>(collector_->GetDebugStat());
  stat.validBlocks = 60000;
  stat.sentBlocks = 60000;
  stat.skippedBytes = 12;
  stat.incompleteBlocks = 3;
  collector_->PrintDebugStat(4);
  EXPECT_EQ(LogBodies(), (std::vector<std::string>{
                             "INFO: ===============round 4===========",
                             "INFO:   有效总字节数: 2MB",
                             "INFO:   有效数据块: 60000",
                             "INFO:   发送数据块: 60000",
                             "INFO:   跳过字节数: 12",
                             "INFO:   不完整块数: 3",
                             "INFO: ============================",
                         }));
  collector_->ClearDebugStat();
  EXPECT_EQ(stat.validBlocks.load() + stat.sentBlocks.load() + stat.skippedBytes.load() +
                stat.incompleteBlocks.load(),
            0u);
}

TEST_F(CollectorTest, ListFiles) {
  auto empty = collector_->ListFiles();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  Append("lumo-trace-log2", "");
  Append("lumo-trace-log10", "");
  Append("lumo-trace-log0", "");
  Append("status", "");
  Append("lumo-trace", "");
  fs::create_directory(dir_ / "watch" / "lumo-trace-logdir");
  fs::create_symlink(FilePath("lumo-trace-log0"), FilePath("lumo-trace-log-link"));
  ASSERT_EQ(mkfifo(FilePath("lumo-trace-log-fifo").c_str(), 0600), 0);
  auto files = collector_->ListFiles();
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{FilePath("lumo-trace-log0"), FilePath("lumo-trace-log10"),
                                              FilePath("lumo-trace-log2")}));

  fs::remove_all(dir_ / "watch");
  auto gone = collector_->ListFiles();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "open " + WatchDir() + ": no such file or directory");
}

TEST_F(CollectorTest, ValidateAndUpdateConfig) {
  std::string file = (dir_ / "not-a-dir").string();
  std::ofstream(file).close();
  struct Case {
    std::string name;
    config::Collector in;
    config::Collector want;
  };
  std::string dflt(DefaultWatchDir);
  std::vector<Case> cases = {
      {"kept", {3, 10, true, WatchDir()}, {3, 10, true, WatchDir()}},
      {"interval 0", {0, 10, false, WatchDir()}, {1, 10, false, WatchDir()}},
      {"interval 6", {6, 10, false, WatchDir()}, {1, 10, false, WatchDir()}},
      {"interval 5", {5, 10, false, WatchDir()}, {5, 10, false, WatchDir()}},
      {"negative interval", {-2, 10, false, WatchDir()}, {1, 10, false, WatchDir()}},
      {"blocks 0", {1, 0, false, WatchDir()}, {1, DefaultBlocksPerCycle, false, WatchDir()}},
      {"negative blocks", {1, -5, false, WatchDir()}, {1, DefaultBlocksPerCycle, false, WatchDir()}},
      {"watch_dir names a file", {1, 10, false, file}, {1, 10, false, dflt}},
      {"watch_dir missing", {1, 10, false, WatchDir() + "/nope"}, {1, 10, false, dflt}},
      {"watch_dir empty", {1, 10, false, ""}, {1, 10, false, dflt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config conf;
    conf.Collector = c.in;
    ASSERT_TRUE(collector_->UpdateConfig(conf, entity_).has_value());
    // The fixes are written back into the record.
    EXPECT_EQ(conf.Collector->IntervalMin, c.want.IntervalMin);
    EXPECT_EQ(conf.Collector->BlocksPerCycle, c.want.BlocksPerCycle);
    EXPECT_EQ(conf.Collector->WatchDir, c.want.WatchDir);
    EXPECT_EQ(collector_->GetInterval(), minutes(c.want.IntervalMin));
    EXPECT_EQ(collector_->getBlocksPerCycle(), c.want.BlocksPerCycle);
    EXPECT_EQ(collector_->getWatchDir(), c.want.WatchDir);
    EXPECT_EQ(collector_->GetStopCollect(), c.want.StopCollect);
    EXPECT_EQ(collector_->GetRestTime(), seconds(60));
  }

  config::Config debugConf;
  debugConf.Global.emplace();
  debugConf.Global->Debug = true;
  EXPECT_FALSE(collector_->GetDebug());
  ASSERT_TRUE(collector_->UpdateConfig(debugConf, entity_).has_value());
  EXPECT_TRUE(collector_->GetDebug());
  EXPECT_TRUE(debugConf.Collector.has_value()) << "an absent section is filled with the defaults";
}

// The source is taken at start; a reload that asks for another one only says so, once per
// change, and a reload back to the running settings says nothing.
TEST_F(CollectorTest, SourceChangeNeedsARestart) {
  conf_.Collector->Source = "ebpf";
  conf_.Collector->EbpfCgroupPath = "/sys/fs/cgroup/x";
  ASSERT_TRUE(collector_->UpdateConfig(conf_, entity_).has_value());
  ASSERT_TRUE(collector_->UpdateConfig(conf_, entity_).has_value());
  conf_.Collector->Source = "module";
  ASSERT_TRUE(collector_->UpdateConfig(conf_, entity_).has_value());
  std::vector<std::string> want = {
      "INFO: collector: source=ebpf ebpf.cgroup_path=/sys/fs/cgroup/x ebpf.ringbuf_kb=0 ebpf.send_path=auto "
      "takes effect after a "
      "restart (running with source=module)"};
  EXPECT_EQ(LogBodies(), want);
  EXPECT_EQ(collector_->ListFiles().value(), std::vector<std::string>{});
}

TEST_F(CollectorTest, UnknownSource) {
  conf_.Collector->Source = "epbf";
  auto c = NewCollector(conf_, entity_, clock_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "unknown collector.source \"epbf\" (valid values: module, ebpf, auto)");
}

// auto takes the module's record files when the watch directory holds one, else the probes;
// the log says which and why.
TEST_F(CollectorTest, AutoSourceChoosesTheRecordFilesWhenThereAreAny) {
  conf_.Collector->Source = "auto";
  fs::create_directory(FilePath("lumo-trace-log-not-a-file"));
  {
    auto c = NewCollector(conf_, entity_, clock_);
    // No record file: the probes, which a test run cannot usually open (no root, or not built).
    if (c.has_value()) {
      EXPECT_NE((*c)->Source(), nullptr);
    } else {
      EXPECT_TRUE(c.error().message().starts_with("source auto (no record files in " + WatchDir() +
                                                  "): ebpf source: "))
          << c.error();
    }
    EXPECT_THAT(
        LogBodies(),
        ::testing::Contains("INFO: collector: source auto chose ebpf: no record files in " + WatchDir()));
  }
  Append("lumo-trace-log0", "");
  auto c = NewCollector(conf_, entity_, clock_);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ((*c)->Source(), nullptr);
  EXPECT_EQ(LogBodies().back(), "INFO: collector: source auto chose module: 1 record file in " + WatchDir());
}

TEST_F(CollectorTest, ResetForNewRoundCancelsThePreviousRound) {
  collector_->ResetForNewRound();
  auto first = collector_->RoundContext();
  auto deadline = Context::WithDeadline(first, clock_.Now() + hours(1));
  EXPECT_FALSE(first->Done());
  collector_->ResetForNewRound();
  EXPECT_EQ(first->Err()->message(), "context canceled");
  EXPECT_EQ(deadline->Err()->message(), "context canceled");
  EXPECT_FALSE(collector_->RoundContext()->Done());
  EXPECT_FALSE(collector_->RoundContext()->Deadline().has_value());
}

TEST_F(CollectorTest, DiscardBytes) {
  Append("lumo-trace-log0", OptionData(5));
  auto reader = fileReader::Open(FilePath("lumo-trace-log0"), 64);
  ASSERT_TRUE(reader.has_value());
  auto r = collector_->discardBytes(**reader, 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ((*reader)->stats.skippedBytes, 3u);
  auto end = collector_->discardBytes(**reader, 12);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
  EXPECT_EQ((*reader)->buffered(), 0u) << "what was there is consumed";
  EXPECT_EQ((*reader)->stats.skippedBytes, 3u);
  EXPECT_EQ((*reader)->stats.incompleteBlocks, 1u);
  EXPECT_NE(ReadLog().find("DEBUG: incomplete option data, expected 12 bytes but discarded 2\n"),
            std::string::npos);
  EXPECT_TRUE(*collector_->discardBytes(**reader, 0));

  // A read failure other than the end of the data is returned.
  auto dir = fileReader::Open(WatchDir(), 64);
  ASSERT_TRUE(dir.has_value());
  auto failed = collector_->discardBytes(**dir, 8);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "read " + WatchDir() + ": is a directory");
}

TEST_F(CollectorTest, ReadFailureIsTheEndOfTheDataForThePass) {
  // A directory opens read-only but fails every read: the round goes on until its deadline.
  collector_->ResetForNewRound();
  auto ctx = Context::WithDeadline(collector_->RoundContext(), clock_.Now());
  auto st = collector_->ReadRoundInline(ctx, FileSources({WatchDir()}), [](const QuadInfo&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

// A record source as the eBPF ring buffer behaves: whole records only, taken out as read; its
// poll descriptor (/dev/null) always reports ready, so the dry wait sleeps on the fake clock.
class FakeSource : public RecordSource {
 public:
  FakeSource() : pollFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~FakeSource() override { ::close(pollFd_); }
  void Push(const std::string& record) { waiting_.push_back(record); }
  size_t Waiting() const { return waiting_.size(); }
  int reads = 0;

  const std::string& Name() const override { return name_; }
  size_t Read(uint8_t* dst, size_t cap) override {
    reads++;
    size_t used = 0;
    while (!waiting_.empty() && cap - used >= BlockSizeDelta) {
      std::memcpy(dst + used, waiting_.front().data(), BlockSizeDelta);
      used += BlockSizeDelta;
      waiting_.erase(waiting_.begin());
    }
    return used;
  }
  int PollFd() const override { return pollFd_; }
  Status DiscardPending() override {
    waiting_.clear();
    return {};
  }

 private:
  std::string name_ = "ebpf:test";
  int pollFd_;
  std::vector<std::string> waiting_;
};

class RecordSourceTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    auto source = std::make_unique<FakeSource>();
    source_ = source.get();
    collector_->SetSource(std::move(source));
  }
  Status ReadSource(nanoseconds d) {
    collector_->ClearDebugStat();
    collector_->ResetForNewRound();
    auto ctx = Context::WithDeadline(collector_->RoundContext(), clock_.Now() + d);
    got_.clear();
    auto sources = collector_->ListSources();
    EXPECT_TRUE(sources.has_value());
    return collector_->ReadRoundInline(ctx, *sources, [this](const QuadInfo& q) { got_.push_back(q); });
  }
  FakeSource* source_ = nullptr;
};

// The source is listed as itself, whatever record files the watch directory holds; without it
// the record files are the sources.
TEST_F(RecordSourceTest, ListedInPlaceOfTheFiles) {
  Append("lumo-trace-log0", Record(9));
  auto listed = collector_->ListSources();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().get(), source_);
  collector_->SetSource(nullptr);
  auto files = collector_->ListSources();
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front()->Name(), FilePath("lumo-trace-log0"));
}

// The same reading path as a file: records waiting at the start and records that arrive while
// the collector waits are all delivered, whole and in order, with any read buffer and read size.
TEST_F(RecordSourceTest, ReadsLikeARecordFile) {
  for (auto [bufferSize, readSize] :
       {std::pair{size_t{64}, defaultReadSize}, std::pair{size_t{100}, defaultReadSize},
        std::pair{BufferSize, defaultReadSize}, std::pair{BufferSize, size_t{100}}}) {
    SCOPED_TRACE(fmt::format("buffer {}, reads of at most {}", bufferSize, readSize));
    collector_->SetReadBufferSize(bufferSize);
    collector_->SetReadSize(readSize);
    for (uint32_t k = 1; k <= 3; k++) {
      source_->Push(Record(k));
    }
    clock_.onSleep = [&] {
      source_->Push(Record(4));
      source_->Push(Record(5));
    };
    auto st = ReadSource(seconds(1));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
    EXPECT_EQ(GotKeys(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    const auto& stat = collector_->GetDebugStat();
    EXPECT_EQ(stat.validBlocks.load(), 5u);
    EXPECT_EQ(stat.sentBlocks.load(), 5u);
    EXPECT_EQ(stat.skippedBytes.load(), 0u);
    EXPECT_EQ(stat.incompleteBlocks.load(), 0u);
  }
}

TEST_F(RecordSourceTest, BlocksPerCycleLimitLeavesTheRestWaiting) {
  SetBlocksPerCycle(10);
  for (uint32_t k = 0; k < 100; k++) {
    source_->Push(Record(k));
  }
  collector_->SetReadBufferSize(64);
  auto st = ReadSource(hours(1));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(got_.size(), 10u);
  // With room for one record per read, nothing beyond the limit was taken from the source.
  EXPECT_EQ(source_->Waiting(), 90u);
}

TEST_F(RecordSourceTest, DiscardPending) {
  source_->Push(Record(1));
  ASSERT_TRUE(source_->DiscardPending().has_value());
  EXPECT_EQ(source_->Waiting(), 0u);
  // A record file drains as a stream; one that is gone reports ENOENT, which the round loop
  // leaves to the read.
  Append("lumo-trace-log0", Record(2));
  auto files = FileSources({FilePath("lumo-trace-log0"), FilePath("gone")});
  ASSERT_TRUE(files[0]->DiscardPending().has_value());
  auto missing = files[1]->DiscardPending();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

TEST(ParseRawLogLineInto, Errors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  std::string good = Record(5);
  std::string noE = good;
  noE[38] = 'e';
  std::vector<Case> cases = {
      {"empty", "", "invalid block header"},
      {"one byte", "B", "invalid block header"},
      {"no B", "Xf", "invalid block header"},
      {"version 101", "Be", "unsupported relay version: 101 (only v102 delta supported)"},
      {"short", good.substr(0, 39), "delta block too short: 39"},
      {"no E", noE, "delta line does not end with 'E'"},
      {"IPv6 short", Record6(5).substr(0, 79), "delta block too short: 79"},
      {"IPv6 no E at 79", Record6(5).substr(0, 79) + "e", "delta line does not end with 'E'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuadInfo q;
    q.Line.TSKey = 77;
    auto st =
        ParseRawLogLineInto(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), &q);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(q.Line.TSKey, 77u) << "left unchanged";
  }
  for (const std::string& ok : {good, Record6(5)}) {
    QuadInfo q;
    ASSERT_TRUE(ParseRawLogLineInto(std::span(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()), &q));
    EXPECT_EQ(q.Line.TSKey, 5u);
  }
}

}  // namespace
}  // namespace lumo::collector
