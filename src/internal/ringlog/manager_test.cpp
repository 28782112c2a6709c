/*
 * Exercises the manager that decides which delta latencies are slow enough to export and hands
 * them to a ring file writer. A typical test builds a manager from a config, feeds it synthetic
 * deltas, calls Flush, then decodes the ring file from disk and compares the keys of the surviving
 * records. The log file, read back without time prefixes, shows which state changes and failures
 * were reported. Flush or a close has to come before the file is read, since records may still be
 * queued in the writer. The later tests swap descriptors, block the opening of the file, tamper
 * with the path and race threads.
 */
#include "internal/ringlog/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <regex>
#include <thread>

#include "internal/ringlog/reader.h"
#include "internal/ringlog/testutil.h"
#include "internal/testing/fake_clock.h"

namespace lumo::ringlog {

struct RingLogManagerTestPeer {
  // The manager keeps ownership, so the pointer is good only until a config update closes or
  // replaces the writer.
  static RingLogWriter* Writer(RingLogManager& m) { return m.writer_.get(); }
};
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t kMs = 1000000;  // ns

// Builds a delta that passes every check except the one under test. The tsKey comes back as
// Stage2TsKey in the exported record, which is how Exported tells records apart.
models::QuadInfo delta(models::StageType stage, uint64_t latencyNs, uint32_t tsKey = 1) {
  models::QuadInfo q;
  q.Key = testing::QuadKeyOf("10.0.0.1", 8080, "10.0.0.2", 80);
  q.Line.TSKey = tsKey;
  q.Line.Stage = stage;
  q.Line.RecordVersion = models::RelayVersionDelta;
  q.Line.Localtime = 1700000000000000000ULL;
  q.Line.Latency = latencyNs;
  return q;
}

class RingLogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Config lc;
    lc.Level = log::LevelDebug;
    lc.EnableFile = true;
    lc.FilePath = dir_.Path("agent.log");
    // LogLines reads the file right after the calls it checks, so a line must not still be waiting
    // in a background queue.
    lc.AsyncWrite = false;
    auto logger = log::NewLogger(lc);
    ASSERT_TRUE(logger.has_value()) << logger.error();
    logger_ = *logger;
  }

  // The fixture never creates this directory. It appears only when a manager switches the export
  // on, which lets a test prove that a disabled manager touches nothing on disk.
  std::string exportDir() const { return dir_.Path("export"); }
  std::string ringPath() const { return exportDir() + "/exceed_ring.log"; }

  config::Config Conf(int64_t quotaMB = 1, float sendMs = 200, float recvMs = 10) const {
    config::Config c;
    c.DelayExport = config::DelayExport{};
    c.DelayExport->Enabled = true;
    c.DelayExport->OutputDir = exportDir();
    c.DelayExport->DiskQuotaMB = quotaMB;
    c.DelayExport->SendExceedThresholdMs = sendMs;
    c.DelayExport->RecvExceedThresholdMs = recvMs;
    return c;
  }
  // The section is present but disabled. A default config::Config has no section at all, and both
  // must leave the export off.
  static config::Config Off() {
    config::Config c;
    c.DelayExport = config::DelayExport{};
    c.DelayExport->Enabled = false;
    return c;
  }

  std::shared_ptr<RingLogManager> Make(const config::Config& c) {
    return NewRingLogManager(c, logger_, clock_);
  }

  // The log lines without their time prefix.
  std::vector<std::string> LogLines() {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::ifstream in(dir_.Path("agent.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(std::regex_replace(line, prefix, "", std::regex_constants::format_first_only));
    }
    return out;
  }

  // TsKeys of the records in the ring file, oldest first.
  std::vector<uint32_t> Exported() {
    // Sees only what has reached the file; records still queued in the writer are missing until
    // Flush or a close. The bytes stay in a local because MemoryReader does not own them.
    auto bytes = testing::ReadBytes(ringPath());
    MemoryReader r(bytes);
    auto h = ReadFileHeader(r);
    if (!h) {
      // The ASSERT macros need a function returning void, so the failure is recorded by hand and
      // an empty list is returned.
      ADD_FAILURE() << h.error();
      return {};
    }
    auto recs = ReadAllRecords(r, *h);
    EXPECT_TRUE(recs.has_value());
    std::vector<uint32_t> keys;
    for (const Record& rec : *recs) {
      keys.push_back(rec.Stage2TsKey);
    }
    return keys;
  }

  testing::TempDir dir_;
  FakeClock clock_;
  log::LoggerPtr logger_;
};

// A latency of 10 s would pass the usual thresholds, so only the off state can keep it out. Flush
// still succeeds, and neither a directory nor a log line is left behind.
TEST_F(RingLogManagerTest, AbsentOrDisabledSectionIsOff) {
  for (const config::Config& c : {config::Config{}, Off()}) {
    auto m = Make(c);
    EXPECT_FALSE(m->IsEnabled());
    m->CheckExceedAndWriteFromDelta(delta(models::SendAck, 10000 * kMs));
    EXPECT_TRUE(m->Flush().has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(exportDir()));
  EXPECT_THAT(LogLines(), IsEmpty());
}

TEST_F(RingLogManagerTest, QuotaIsTheWholeFileLength) {
  auto m = Make(Conf(1));
  ASSERT_TRUE(m->IsEnabled());
  EXPECT_EQ(testing::FileSize(ringPath()), 1048576);
  auto bytes = testing::ReadBytes(ringPath());
  auto h = DeserializeFileHeader(bytes);
  ASSERT_TRUE(h.has_value());
  // The 64-byte header is taken out of the quota, not added to it: 1048576 - 64 = 1048512 bytes of
  // data, which is exactly 16383 slots of 64 bytes.
  EXPECT_EQ(h->DataSize, 1048576 - 64);
  EXPECT_EQ(usableDataSize(h->DataSize) / RecordSize, 16383);
  // The config is in milliseconds and the manager answers in microseconds: 200 ms becomes 200000
  // and 10 ms becomes 10000. Both receive intervals share the one receive threshold.
  EXPECT_EQ(m->ExceedThresholdUsForInterval(models::Interval::Send2Ack), 200000.0f);
  EXPECT_EQ(m->ExceedThresholdUsForInterval(models::Interval::Drv2L4), 10000.0f);
  EXPECT_EQ(m->ExceedThresholdUsForInterval(models::Interval::Drv2Recv), 10000.0f);
}

TEST_F(RingLogManagerTest, UncreatableDirectoryLeavesTheExportOff) {
  // A regular file stands where a parent directory is needed, so creation fails whatever the
  // user's permissions are. The expected message quotes the full output directory first, then the
  // path component at which mkdir failed.
  testing::WriteBytes(dir_.Path("plainfile"), {1});
  config::Config c = Conf();
  c.DelayExport->OutputDir = dir_.Path("plainfile/export");
  auto m = Make(c);
  EXPECT_FALSE(m->IsEnabled());
  EXPECT_TRUE(m->Flush().has_value());
  std::string dir = dir_.Path("plainfile/export");
  EXPECT_THAT(
      LogLines(),
      ElementsAre("ERROR: ring log init failed, feature disabled: create output directory \"" + dir +
                  "\" failed (check permissions): mkdir " + dir_.Path("plainfile") + ": not a directory"));
}

TEST_F(RingLogManagerTest, ThresholdsInSinglePrecision) {
  auto m = Make(Conf(1, 200, 10));
  ASSERT_TRUE(m->IsEnabled());
  struct Case {
    const char* name;
    models::StageType stage;
    uint64_t latencyNs;
    bool exported;
  };
  // Thresholds are inclusive and compared as floats. For 200 ms less 1 ns, 199999999 has no exact
  // float; neighbours there are 16 apart, so it becomes 200000000, gives 200000 us and is
  // exported. With 1 us less the quotient is about 199999 us and stays below.
  const Case cases[] = {
      {"send2ack 1 us below 200 ms", models::SendAck, 200 * kMs - 1000, false},
      {"send2ack exactly 200 ms", models::SendAck, 200 * kMs, true},
      {"send2ack 1 ns below 200 ms rounds up to 200 ms", models::SendAck, 200 * kMs - 1, true},
      {"send2write over the send threshold", models::SendTcpWrite, 300 * kMs, true},
      {"drv2l4 at the receive threshold", models::RecvL4, 10 * kMs, true},
      {"drv2recv below the receive threshold", models::RecvTcp, 9 * kMs, false},
      {"send2drv at the receive threshold uses the send threshold", models::SendDrv, 10 * kMs, false},
      {"SendTcp ends no interval", models::SendTcp, 100000 * kMs, false},
      {"stage 200 ends no interval", 200, 100000 * kMs, false},
      {"latency 0", models::RecvL4, 0, false},
  };
  uint32_t key = 0;
  std::vector<uint32_t> want;
  for (const Case& c : cases) {
    // Keys start at 1, so a key is the case's index plus one. The table above gives want = {2, 3,
    // 4, 5}.
    key++;
    m->CheckExceedAndWriteFromDelta(delta(c.stage, c.latencyNs, key));
    if (c.exported) {
      want.push_back(key);
    }
  }
  // At 50 ms this is well over the 10 ms receive threshold, so only its record version can keep
  // key 999 out of the file.
  auto notDelta = delta(models::RecvL4, 50 * kMs, 999);
  notDelta.Line.RecordVersion = models::RelayVersionAbsolute;
  m->CheckExceedAndWriteFromDelta(notDelta);

  ASSERT_TRUE(m->Flush().has_value());
  EXPECT_EQ(Exported(), want);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    bool found = std::find(want.begin(), want.end(), i + 1) != want.end();
    EXPECT_EQ(found, cases[i].exported);
  }
}

// The integer form of the rule gives the same decision as the float rule for every latency.
TEST(MinExportLatency, SameDecisionAsTheFloatRule) {
  // The negated comparisons matter for NaN: both inner tests are false, so a NaN threshold exports
  // everything. Rewriting this as thresholdUs > 0 && delayUs >= thresholdUs would turn that into
  // exporting nothing.
  auto floatRule = [](float thresholdUs, uint64_t latencyNs) {
    float delayUs = static_cast<float>(latencyNs) / 1000.0f;
    return !(thresholdUs <= 0) && !(thresholdUs > delayUs);
  };
  // A fixed seed gives the same thresholds and probes on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // The values near 1.8e16 us sit at the top of the uint64 nanosecond range. 1.9e16 us is beyond
  // any latency that fits, so its integer minimum has to be 0, the value for never exporting.
  std::vector<float> thresholds = {200000.0f,
                                   10000.0f,
                                   199999.0f,
                                   0.001f,
                                   1.0f,
                                   1e-30f,
                                   1.5e16f,
                                   1.8446744e16f,
                                   1.9e16f,
                                   0.0f,
                                   -1.0f,
                                   std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN()};
  for (int i = 0; i < 200; i++) {
    thresholds.push_back(
        std::ldexp(static_cast<float>(rng() % 1000000) / 1000000.0f, static_cast<int>(rng() % 60)));
  }
  for (float t : thresholds) {
    SCOPED_TRACE(t);
    uint64_t min = minExportLatencyNs(t);
    // A minimum of 0 has to be tested separately; otherwise every latency would satisfy latencyNs
    // >= 0 and be exported.
    auto intRule = [&](uint64_t latencyNs) { return min != 0 && latencyNs >= min; };
    std::vector<uint64_t> probes = {1, 2, 999, 1000, 1001, UINT64_MAX, UINT64_MAX - 1};
    if (min > 1) {
      probes.push_back(min - 1);
    }
    if (min > 0) {
      probes.push_back(min);
      // The decision flips between min - 1 and min, so the boundary and its neighbours are probed
      // directly. Should min be UINT64_MAX, this sum wraps to 0 and is skipped below.
      probes.push_back(min + 1);
    }
    for (int shift = 0; shift < 64; shift++) {
      // Shifting by 0 to 63 bits spreads the probes over all magnitudes; plain 64-bit random
      // numbers would nearly all be huge.
      probes.push_back(rng() >> shift);
    }
    for (uint64_t latency : probes) {
      // The rules are compared for nonzero latencies only. With a NaN threshold the float rule
      // accepts 0, while the integer minimum of 1 rejects it.
      if (latency == 0) {
        continue;
      }
      ASSERT_EQ(intRule(latency), floatRule(t, latency)) << "latency " << latency;
    }
  }
  // 1 ns below 200 ms already rounds to 200 ms; 1 us below does not.
  EXPECT_LE(minExportLatencyNs(200000.0f), 200000000u - 1);
  // The two bounds enclose the turning point. The float below 200000000 is 199999984, and the
  // midpoint 199999992 rounds up to the even neighbour, so the shortest exported latency is
  // 199999992 ns.
  EXPECT_GT(minExportLatencyNs(200000.0f), 200000000u - 1000);
  EXPECT_EQ(minExportLatencyNs(0.0f), 0u);
  EXPECT_EQ(minExportLatencyNs(std::numeric_limits<float>::quiet_NaN()), 1u);
}

// The two directions are independent: a send latency of 100 s is ignored, while a 20 ms receive is
// still exported.
TEST_F(RingLogManagerTest, NonPositiveThresholdDisablesItsDirection) {
  config::Config c = Conf(1, 0, 10);  // unvalidated: the send threshold is 0
  auto m = Make(c);
  m->CheckExceedAndWriteFromDelta(delta(models::SendAck, 100000 * kMs, 1));
  m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, 2));
  ASSERT_TRUE(m->Flush().has_value());
  EXPECT_THAT(Exported(), ElementsAre(2));
}

TEST_F(RingLogManagerTest, ReloadTransitions) {
  auto m = Make(Conf(1));
  ASSERT_TRUE(m->IsEnabled());
  for (uint32_t k = 1; k <= 3; k++) {
    m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, k));
  }
  ASSERT_TRUE(m->Flush().has_value());

  // On -> on: only the thresholds change; the new quota waits for an off/on cycle.
  m->UpdateConfig(Conf(2, 200, 50));
  // The size stays at 1 MiB although the new config asks for 2, because the open writer is kept.
  EXPECT_EQ(testing::FileSize(ringPath()), 1048576);
  EXPECT_EQ(m->ExceedThresholdUsForInterval(models::Interval::Drv2L4), 50000.0f);
  m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, 99));  // now below
  m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 60 * kMs, 4));
  ASSERT_TRUE(m->Flush().has_value());
  EXPECT_THAT(Exported(), ElementsAre(1, 2, 3, 4));

  // On -> off closes the writer and drops the thresholds.
  m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 60 * kMs, 5));  // queued, kept by Close
  m->UpdateConfig(Off());
  EXPECT_FALSE(m->IsEnabled());
  EXPECT_EQ(m->ExceedThresholdUsForInterval(models::Interval::Send2Ack), 0.0f);
  // Key 98 arrives while the export is off and is discarded, not held for a later switch-on; the
  // lists below must not contain it.
  m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 60 * kMs, 98));
  EXPECT_TRUE(m->Flush().has_value());
  EXPECT_THAT(Exported(), ElementsAre(1, 2, 3, 4, 5));

  // Off -> off: nothing.
  m->UpdateConfig(config::Config{});
  EXPECT_FALSE(m->IsEnabled());

  // Off -> on with the new quota migrates the file.
  m->UpdateConfig(Conf(2, 200, 10));
  ASSERT_TRUE(m->IsEnabled());
  EXPECT_EQ(testing::FileSize(ringPath()), 2 * 1048576);
  EXPECT_THAT(Exported(), ElementsAre(1, 2, 3, 4, 5));

  // Only real on/off changes are logged. The first start, the threshold change and the off-to-off
  // update leave no line.
  EXPECT_THAT(LogLines(), ElementsAre("INFO: ring log disabled by config update",
                                      "INFO: ring log enabled by config update, send_threshold=200000.000us "
                                      "recv_threshold=10000.000us"));
}

// A failed switch-on must not leave the manager stuck: it stays off, logs the reason, and the next
// update tries again from scratch.
TEST_F(RingLogManagerTest, ReloadThatCannotCreateTheWriterStaysOff) {
  auto m = Make(Off());
  testing::WriteBytes(dir_.Path("plainfile"), {1});
  config::Config c = Conf();
  c.DelayExport->OutputDir = dir_.Path("plainfile");
  m->UpdateConfig(c);
  EXPECT_FALSE(m->IsEnabled());
  EXPECT_THAT(
      LogLines(),
      ElementsAre("ERROR: ring log create writer on config update failed: create output directory \"" +
                  dir_.Path("plainfile") + "\" failed (check permissions): mkdir " + dir_.Path("plainfile") +
                  ": not a directory"));
  // A later reload with a usable directory switches it on.
  m->UpdateConfig(Conf());
  EXPECT_TRUE(m->IsEnabled());
}

TEST_F(RingLogManagerTest, WriteFailuresAreLoggedWithTheDropCount) {
  auto m = Make(Conf(8));
  ASSERT_TRUE(m->IsEnabled());
  RingLogWriter* w = RingLogManagerTestPeer::Writer(*m);
  ASSERT_NE(w, nullptr);
  int fd = RingLogWriterTestPeer::Fd(*w);
  int saved = dup(fd);
  int readOnly = open(ringPath().c_str(), O_RDONLY);
  // The writer's descriptor number now refers to a read-only open file, so its writes fail with
  // EBADF without the writer knowing. The duplicate in saved keeps the original file open so it
  // can be put back.
  ASSERT_GE(dup2(readOnly, fd), 0);

  // One record more than the queue holds, so exactly one, the oldest with key 0, is dropped. The 8
  // MiB file has 131071 slots, which leaves room for the whole queue once writes work again.
  const uint32_t total = static_cast<uint32_t>(RingLogWriter::maxQueuedRecords) + 1;
  for (uint32_t k = 0; k < total; k++) {
    m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, k));
  }
  ASSERT_GE(dup2(saved, fd), 0);
  close(saved);
  close(readOnly);

  // Every record fails the same way: the repeat limit of the logger writes each text once.
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  std::string plain = "ERROR: ring log write record failed: write data at offset 64: write " + ringPath() +
                      ": bad file descriptor";
  EXPECT_EQ(lines.front(), plain);
  EXPECT_EQ(lines.back(), plain + "; 1 oldest queued records dropped");

  // With the descriptor restored, the queued records are written after all: keys 1 up to
  // maxQueuedRecords, with key 0 gone.
  ASSERT_TRUE(m->Flush().has_value());
  auto keys = Exported();
  ASSERT_EQ(keys.size(), static_cast<size_t>(RingLogWriter::maxQueuedRecords));
  EXPECT_EQ(keys.front(), 1u);
}

// Switching the export on opens (here: migrates) the file without the lock the record path
// takes: records meanwhile return at once, those over a threshold are counted and the count is
// logged; flushes succeed with nothing to write.
TEST_F(RingLogManagerTest, RecordsDuringTheOpeningOfTheFileAreCountedNotWaitedFor) {
  // Prepares a 1 MiB file holding key 1. Switching off closes the writer, which writes the queued
  // record and leaves the file free for the second manager to migrate.
  auto m = Make(Conf(1));
  m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, 1));
  m->UpdateConfig(Off());

  // These form a gate: the writer factory signals entered, then blocks until release is set. The
  // gated manager starts off, so the factory first runs inside UpdateConfig; a second call would
  // throw, since a promise can be set only once.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto gated =
      NewRingLogManager(Off(), logger_, clock_, [&](const std::string& path, int64_t size, Clock& c) {
        entered.set_value();
        released.wait();
        return NewRingLogWriter(path, size, c);
      });
  auto reload = std::async(std::launch::async, [&] { gated->UpdateConfig(Conf(2)); });
  // Records may start only once the factory is known to be running; otherwise they could arrive
  // before the opening began and be discarded as in the plain off state, without being counted.
  entered.get_future().wait();
  auto records = std::async(std::launch::async, [&] {
    for (uint32_t k = 10; k < 13; k++) {
      gated->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, k));
    }
    gated->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 1 * kMs, 99));  // under the threshold
    EXPECT_FALSE(gated->IsEnabled());
    EXPECT_TRUE(gated->Flush().has_value());
  });
  // The wait is bounded and the gate is released whatever the outcome. If the record path did
  // block on the opening, the test would fail after 30 s instead of hanging.
  const bool recordsDone = records.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  reload.wait();
  records.wait();
  EXPECT_TRUE(recordsDone) << "the record path waited for the file to open";

  ASSERT_TRUE(gated->IsEnabled());
  gated->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, 20));
  ASSERT_TRUE(gated->Flush().has_value());
  EXPECT_THAT(Exported(), ElementsAre(1, 20));  // the migrated record, then the new one
  EXPECT_EQ(testing::FileSize(ringPath()), 2 * 1048576);
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 2u);
  // Counted from the end because the first manager logged to the same file. The count is 3, for
  // keys 10 to 12; key 99 at 1 ms is under the 10 ms threshold and is not included.
  EXPECT_EQ(lines[lines.size() - 2],
            "INFO: ring log dropped 3 records over the threshold while its file was being opened");
  EXPECT_THAT(lines.back(), HasSubstr("INFO: ring log enabled by config update"));
}

// A ring file removed or replaced behind the agent's back is noticed at the next flush and
// opened anew at its path; records not yet written reach the new file.
TEST_F(RingLogManagerTest, FlushReopensARingFileThatWasRemovedOrReplaced) {
  struct Case {
    const char* name;
    std::function<void()> tamper;
  };
  // The replacement is written elsewhere and renamed over the path, so the path leads to a
  // different file while the writer's descriptor still refers to the old one.
  const Case cases[] = {
      {"removed", [&] { std::filesystem::remove(ringPath()); }},
      {"directory removed", [&] { std::filesystem::remove_all(exportDir()); }},
      {"replaced by another file",
       [&] {
         testing::WriteBytes(dir_.Path("other"), {1, 2, 3});
         std::filesystem::rename(dir_.Path("other"), ringPath());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a ring file, so no records carry over from the case before.
    std::filesystem::remove_all(exportDir());
    auto m = Make(Conf(1));
    ASSERT_TRUE(m->IsEnabled());
    m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, 1));
    ASSERT_TRUE(m->Flush().has_value());
    c.tamper();
    m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, 2));
    ASSERT_TRUE(m->Flush().has_value());
    // Key 1 was already flushed to the old file and is lost with it. Key 2 was recorded after the
    // tampering and must land in the new file.
    EXPECT_THAT(Exported(), ElementsAre(2));
    EXPECT_THAT(LogLines(),
                Contains("ERROR: ring log file " + ringPath() + " was removed or replaced, reopening it"));
    // Later flushes keep writing the new file.
    m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, 3));
    ASSERT_TRUE(m->Flush().has_value());
    EXPECT_THAT(Exported(), ElementsAre(2, 3));
  }
}

// A write, a flush and a close never overlap: records, flushes and reloads race on three
// threads; every file state read afterwards is valid (run under the thread sanitizer too).
TEST_F(RingLogManagerTest, ConcurrentRecordsFlushesAndReloads) {
  auto m = Make(Conf(1));
  ASSERT_TRUE(m->IsEnabled());
  std::atomic<bool> stop{false};
  std::thread records([&] {
    uint32_t k = 0;
    while (!stop.load()) {
      m->CheckExceedAndWriteFromDelta(delta(models::RecvL4, 20 * kMs, k++));
    }
  });
  std::thread flusher([&] {
    while (!stop.load()) {
      if (m->IsEnabled()) {
        (void)m->Flush();
      }
    }
  });
  for (int i = 0; i < 40; i++) {
    // Even steps switch off and odd ones on, so the last step, 39, leaves the export enabled as
    // the checks below require.
    m->UpdateConfig(i % 2 == 0 ? Off() : Conf(1));
  }
  stop.store(true);
  records.join();
  flusher.join();
  ASSERT_TRUE(m->IsEnabled());
  ASSERT_TRUE(m->Flush().has_value());
  // Both threads are joined and the queue is flushed, so nothing writes to the file while it is
  // read.
  auto bytes = testing::ReadBytes(ringPath());
  MemoryReader r(bytes);
  auto h = ReadFileHeader(r);
  ASSERT_TRUE(h.has_value()) << h.error();
  // An offset that is not a multiple of the record size would mean a partly written or interleaved
  // record had moved the write position.
  EXPECT_EQ(h->WriteOffset % RecordSize, 0);
  EXPECT_THAT(LogLines(), Contains(HasSubstr("ring log disabled by config update")));
}

}  // namespace
}  // namespace lumo::ringlog
