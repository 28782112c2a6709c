/*
 * Runs the round loop on scripted fakes and a fake clock, then checks the finalised rounds, the
 * recorded sleeps and the log lines. The loop never returns, so a script ends it by throwing
 * StopTest, which RunUntilStopped catches. Time moves in two ways: the loop's own waits go through
 * SleepFor and are recorded, while a fake read uses Advance, which leaves no entry in Sleeps. The
 * last test replaces the fakes with the real collector and parser working on regular files.
 */
#include "internal/pipeline/pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/test_support.h"
#include "internal/testing/fake_clock.h"

namespace lumo::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Thrown by a fake to end Run where a test has seen enough.
struct StopTest {};

// A local wall-clock time in the zone the fixture sets.
SysTime Local(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving time applies.
  t.tm_isdst = -1;
  return SysTime(seconds(mktime(&t)));
}

// Stands in for the collector with the operations RunLoop calls. A test sets the function members
// to script the listings, reads and stop flag; a member left empty gives the default behaviour.
// The counters show afterwards how often the loop came by.
class FakeCollector {
 public:
  explicit FakeCollector(FakeClock& clock) : clock_(clock) {}

  // Script of the fake; each is called with the number of the call, from 1.
  std::function<Result<std::vector<std::string>>(int)> list;
  std::function<Status(int, const ContextPtr&)> read;  // default: the round runs to its deadline
  std::function<bool(int)> stop;
  nanoseconds interval = minutes(5);
  bool debug = false;
  std::vector<std::string> files;
  config::GlobalEntityPtr entity;

  int lists = 0;
  int reads = 0;
  int printed = 0;
  int stops = 0;

  // The listed paths as record files, so the round start drains real files.
  Result<collector::RecordSources> ListSources() {
    lists++;
    // A list script takes precedence over files. The count is raised first, so the script sees 1
    // on its first call.
    auto listed = list ? list(lists) : files;
    if (!listed) {
      return std::unexpected(listed.error());
    }
    return collector::FileSources(*listed);
  }
  nanoseconds GetInterval() const { return interval; }
  void ClearDebugStat() {}
  // Has to run before RoundContext in each round, as the loop does it: ctx_ is null until the
  // first call. A new context per round keeps a cancelled one from ending the next round.
  void ResetForNewRound() { ctx_ = Context::WithCancel(Context::Background(clock_)); }
  ContextPtr RoundContext() const { return ctx_; }
  template <class Callback>
  Status ReadRoundBatches(const ContextPtr& ctx, const collector::RecordSources&, Callback&& callback) {
    reads++;
    // Hands over one zeroed record before the script decides how the read ends. A round whose read
    // then fails has therefore still received 1, while a script that throws leaves the round
    // unfinalised.
    const std::array<uint8_t, models::BlockSizeDelta> record{};
    const models::DeltaRecordView view{record.data()};
    callback(models::RecordBatch(&view, 1));
    if (read) {
      return read(reads, ctx);
    }
    RunToDeadline(ctx);
    // Err is set by now, because the context's deadline is measured on the same fake clock that
    // was just moved up to it.
    return std::unexpected(*ctx->Err());
  }
  // Moves the fake time to the round's deadline without recording a sleep.
  void RunToDeadline(const ContextPtr& ctx) {
    auto left = *ctx->Deadline() - clock_.Now();
    // A read script may already have moved the clock past the deadline; time must not be turned
    // back then.
    if (left > nanoseconds::zero()) {
      clock_.Advance(left);
    }
  }
  void PrintDebugStat(int64_t) { printed++; }
  bool GetStopCollect() {
    // The loop asks once after each finished round and once more after each pause, so the number
    // of the call tells a script how many pauses there have been.
    stops++;
    return stop ? stop(stops) : false;
  }
  nanoseconds GetRestTime() const { return seconds(60); }
  bool GetDebug() const { return debug; }
  log::LoggerPtr logger() const { return entity->Logger(); }

 private:
  FakeClock& clock_;
  ContextPtr ctx_;
};

struct FakeAggregator {
  int64_t records = 0;
};
struct FakeStrategy {};

class FakeParser {
 public:
  struct Finalized {
    int64_t received;
    SysTime start;
    SysTime end;
  };
  std::vector<Finalized> finalized;

  std::pair<std::unique_ptr<FakeAggregator>, std::shared_ptr<FakeStrategy>> NewRoundAggregator() {
    return {std::make_unique<FakeAggregator>(), std::make_shared<FakeStrategy>()};
  }
  void ProcessRecords(FakeAggregator& a, models::RecordBatch batch, parser::RoundStats& s) {
    a.records += static_cast<int64_t>(batch.size());
    s.Received += static_cast<int64_t>(batch.size());
    s.ValidStage += static_cast<int64_t>(batch.size());
  }
  void FinalizeRound(std::unique_ptr<FakeAggregator> a, parser::RoundStats s, SysTime start, SysTime end) {
    // ProcessRecords raises both counters by the batch size, so a difference would mean that the
    // loop finalised an aggregator together with the statistics of another round.
    EXPECT_EQ(a->records, s.Received);
    finalized.push_back({s.Received, start, end});
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      // Copied into a string, because the setenv below may invalidate the pointer that getenv
      // returned.
      savedTz_ = tz;
    }
    setenv("TZ", "Asia/Shanghai", 1);
    // localtime_r is not required to look at a changed TZ by itself, so the new zone is loaded
    // explicitly.
    tzset();
    clock_.Set(Local(2024, 5, 6, 10, 7, 30));  // now that the zone is set
    fs::create_directories(dir_ / "watch");
    entity_->Logger()->SetClock(clock_);
    file_ = (dir_ / "watch" / "lumo-trace-log0").string();
    // An empty but real file, so that the drain at the start of a round has something to open.
    std::ofstream(file_).close();
    collector_.files = {file_};
    collector_.entity = entity_;
  }
  void TearDown() override {
    // Restores the zone for tests that run later in the same process; a TZ that was not set before
    // is removed, not left empty.
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Runs the loop until it throws; returns the fatal text, or "" when a fake stopped it.
  std::string RunUntilStopped() { return RunUntilStopped(collector_); }
  // Tests compare the result with "" to show that the loop went on until the script stopped it.
  // Exceptions of other types pass through and fail the test.
  std::string RunUntilStopped(FakeCollector& collector) {
    try {
      RunLoop(collector, parser_, clock_);
    } catch (const FatalError& e) {
      return e.what();
    } catch (const StopTest&) {
      return "";
    }
  }

  std::vector<std::string> LogBodies() const { return tmp_.LogLines(); }
  // The log lines that begin with one of the prefixes, in order.
  std::vector<std::string> LinesWith(std::initializer_list<std::string_view> prefixes) const {
    std::vector<std::string> out;
    for (const auto& l : LogBodies()) {
      for (auto p : prefixes) {
        if (std::string_view(l).starts_with(p)) {
          out.push_back(l);
          // A line that matches several prefixes is taken once.
          break;
        }
      }
    }
    return out;
  }

  std::optional<std::string> savedTz_;
  FakeClock clock_;
  // After clock_: the logger reads clock_ until tmp_ closes it.
  config::LoggedTempDir tmp_{"lumo_pipeline_test"};
  const fs::path dir_ = tmp_.Dir();
  config::GlobalEntityPtr entity_ = tmp_.Entity();
  std::string file_;
  FakeCollector collector_{clock_};
  FakeParser parser_;
};

TEST(Helpers, RestartBackoffAndStamp) {
  // The large counts guard the clamp: shifting by INT64_MAX would be undefined, and 30 s times
  // 2^62 would overflow.
  std::vector<std::pair<int64_t, nanoseconds>> backoffs = {
      {0, seconds(30)},  {1, seconds(60)},  {2, seconds(120)},  {3, seconds(240)},
      {4, seconds(300)}, {5, seconds(300)}, {62, seconds(300)}, {INT64_MAX, seconds(300)}};
  for (auto [n, want] : backoffs) {
    EXPECT_EQ(restartBackoff(n), want) << n;
  }
}

// A round ends normally on its context's own errors, told by their code: a failure that only
// reads like one, wraps one, or is a system error of a similar name restarts the loop.
TEST(Helpers, RoundEndIsTheContextsErrorCode) {
  FakeClock clock;
  // A deadline equal to the current time has already passed, so Err holds a value at once and can
  // be dereferenced below.
  auto expired = Context::WithDeadline(Context::Background(clock), clock.Now());
  auto cancelled = Context::WithCancel(Context::Background(clock));
  cancelled->Cancel();
  const Error deadline = *expired->Err();
  const Error canceled = *cancelled->Err();
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"deadline passed", deadline, true},
      {"cancelled", canceled, true},
      {"option data unreadable", Error("failed to skip option data: read x: input/output error", EIO), false},
      {"only the text of a deadline", Error("context deadline exceeded"), false},
      {"only the text of a cancel", Error("context canceled"), false},
      {"a wrapped deadline", Wrapf(deadline, "ebpf source: {}", deadline), false},
      {"a read that timed out", SysError("read", "/sys/kernel/debug/lumo-trace-log0", ETIMEDOUT), false},
      {"a read that was cancelled", SysError("read", "/sys/kernel/debug/lumo-trace-log0", ECANCELED), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRoundEnd(c.err), c.want) << c.err;
  }
}

TEST_F(PipelineTest, StampIsLocalWithMilliseconds) {
  EXPECT_EQ(formatStampMilli(Local(2026, 12, 4, 17, 5, 0) + milliseconds(2)), "Dec  4 17:05:00.002");
  // Microseconds are cut off, not rounded: 9.999999 s prints as 09.999 and does not carry over to
  // 10.000.
  EXPECT_EQ(formatStampMilli(Local(2026, 12, 14, 7, 5, 9) + microseconds(999999)), "Dec 14 07:05:09.999");
}

TEST_F(PipelineTest, RoundsFollowTheGridFromTheFirstAlignedStart) {
  collector_.read = [&](int n, const ContextPtr& ctx) -> Status {
    // The third read throws before its round is finalised, which leaves exactly two finalised
    // rounds to look at.
    if (n == 3) {
      throw StopTest{};
    }
    collector_.RunToDeadline(ctx);
    return std::unexpected(*ctx->Err());
  };
  EXPECT_EQ(RunUntilStopped(), "");
  ASSERT_EQ(parser_.finalized.size(), 2u);
  EXPECT_EQ(parser_.finalized[0].start, Local(2024, 5, 6, 10, 10, 0));
  EXPECT_EQ(parser_.finalized[0].end, Local(2024, 5, 6, 10, 15, 0));
  EXPECT_EQ(parser_.finalized[0].received, 1);
  EXPECT_EQ(parser_.finalized[1].start, Local(2024, 5, 6, 10, 15, 0)) << "the second round starts at once";
  EXPECT_EQ(parser_.finalized[1].end, Local(2024, 5, 6, 10, 20, 0));
  // From 10:07:30 to the grid point 10:10:00 is 150 s. Both reads run up to their boundary, so
  // there is no wait after them, and the second round needs no alignment.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{seconds(150)}));
  // The second "read round" line belongs to round 2; its other lines carry the number 2 and are
  // filtered out.
  EXPECT_EQ(LinesWith({"INFO: collector round 1", "DEBUG: collector round 1", "DEBUG: read round"}),
            (std::vector<std::string>{
                "INFO: collector round 1; wait aligned start 2m30s",
                "DEBUG: collector round 1 start",
                "DEBUG: read round timeout or reached blocksPerCycle limit,type: context deadline exceeded",
                "INFO: collector round 1;start:May  6 10:10:00.000;end:May  6 10:15:00.000,cost: 5m0s",
                "INFO: collector round 1 done",
                "DEBUG: read round timeout or reached blocksPerCycle limit,type: context deadline exceeded",
            }));
  EXPECT_EQ(collector_.printed, 0) << "global.debug is off";
  EXPECT_EQ(collector_.lists, 1);
}

TEST_F(PipelineTest, ReadFailuresRestartWithBackoff) {
  collector_.list = [&](int n) -> Result<std::vector<std::string>> {
    // Six listings lead to six failed rounds and six back-offs; the seventh ends the test.
    if (n == 7) {
      throw StopTest{};
    }
    return std::vector<std::string>{file_};
  };
  collector_.read = [&](int, const ContextPtr&) -> Status {
    // The one second keeps the aligned waits apart from the back-offs. The first failure comes at
    // 10:10:01, the back-off ends at 10:10:31 and the next aligned wait is 269 s. Without it, the
    // wait after the 60 s back-off would be 240 s and would pass the filter below as a back-off.
    clock_.Advance(seconds(1));
    return std::unexpected(Error("open " + file_ + ": no such file or directory"));
  };
  EXPECT_EQ(RunUntilStopped(), "");
  EXPECT_EQ(parser_.finalized.size(), 6u) << "a failed round is finalised with what it gathered";
  EXPECT_EQ(LinesWith({"INFO: restart collector"}), (std::vector<std::string>{
                                                        "INFO: restart collector, retry: 1, sleep 30s",
                                                        "INFO: restart collector, retry: 2, sleep 1m0s",
                                                        "INFO: restart collector, retry: 3, sleep 2m0s",
                                                        "INFO: restart collector, retry: 4, sleep 4m0s",
                                                        "INFO: restart collector, retry: 5, sleep 5m0s",
                                                        "INFO: restart collector, retry: 6, sleep 5m0s",
                                                    }));
  auto errors = LinesWith({"ERROR: "});
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[0], "ERROR: read round err: open " + file_ + ": no such file or directory");
  // Every restart begins again at round 1 with an aligned start.
  EXPECT_EQ(LinesWith({"DEBUG: collector round 1 start"}).size(), 6u);
  // A failed read leaves the inner loop before the round number is raised.
  EXPECT_EQ(LinesWith({"DEBUG: collector round 2 start"}).size(), 0u);
  // The aligned waits between the restarts are not whole half minutes here, so the back-off
  // sleeps are the ones that are.
  std::vector<nanoseconds> backoffs;
  for (auto s : clock_.Sleeps()) {
    if (s == seconds(30) || s == seconds(60) || s == seconds(120) || s == seconds(240) || s == seconds(300)) {
      backoffs.push_back(s);
    }
  }
  EXPECT_EQ(backoffs, (std::vector<nanoseconds>{seconds(30), seconds(60), seconds(120), seconds(240),
                                                seconds(300), seconds(300)}));
}

TEST_F(PipelineTest, StopCollectPausesInRestStepsAndRealigns) {
  // Set at start: round 1 runs, then three pauses, then the flag is cleared.
  collector_.stop = [](int n) { return n <= 3; };
  collector_.read = [&](int n, const ContextPtr& ctx) -> Status {
    if (n == 3) {
      throw StopTest{};
    }
    collector_.RunToDeadline(ctx);
    return std::unexpected(*ctx->Err());
  };
  EXPECT_EQ(RunUntilStopped(), "");
  ASSERT_EQ(parser_.finalized.size(), 2u);
  EXPECT_EQ(parser_.finalized[0].end, Local(2024, 5, 6, 10, 15, 0));
  // Three minutes of pause end at 10:18:00; the next round waits for 10:20:00.
  EXPECT_EQ(parser_.finalized[1].start, Local(2024, 5, 6, 10, 20, 0));
  EXPECT_EQ(LinesWith({"DEBUG: stop collector", "INFO: collector round 2; wait"}),
            (std::vector<std::string>{
                "DEBUG: stop collector,sleep 1m0s",
                "DEBUG: stop collector,sleep 1m0s",
                "DEBUG: stop collector,sleep 1m0s",
                "INFO: collector round 2; wait aligned start 2m0s",
            }));
  // The round ends on its boundary, so the first pause follows with no sleep in between: 150 s to
  // the first start, three rests of 60 s, then 120 s of new alignment.
  EXPECT_EQ(clock_.Sleeps(),
            (std::vector<nanoseconds>{seconds(150), seconds(60), seconds(60), seconds(60), seconds(120)}));
}

TEST_F(PipelineTest, RecordLimitSleepsToTheBoundary) {
  collector_.interval = minutes(1);
  collector_.read = [&](int n, const ContextPtr&) -> Status {
    if (n == 2) {
      throw StopTest{};
    }
    clock_.Advance(seconds(20));
    // Success before the deadline is how a read reports that the record limit was reached.
    return {};
  };
  collector_.debug = true;
  EXPECT_EQ(RunUntilStopped(), "");
  EXPECT_EQ(LinesWith({"INFO: collector round 1;reached"}),
            (std::vector<std::string>{
                "INFO: collector round 1;reached blocks_per_cycle, sleep 40s to next boundary"}));
  EXPECT_EQ(LinesWith({"DEBUG: read round"}).size(), 0u) << "no error, nothing to classify";
  // With one-minute rounds the start is 10:08:00, 30 s away. The read takes 20 s of the round,
  // which leaves 40 s until 10:09:00.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{seconds(30), seconds(40)}));
  // The second read throws before the counters would be printed again.
  EXPECT_EQ(collector_.printed, 1) << "global.debug prints the counters";
}

// Record files missing at start (the module loads after the agent), a listing that fails
// (out of descriptors) and a file that cannot be drained: each logs its error and waits for
// the restart back-off, and collection starts once the files are there.
TEST_F(PipelineTest, FileFailuresRetryWithBackoffUntilTheFilesAppear) {
  // A directory serves as the record file that cannot be drained: it can be opened, but reading it
  // fails with an error other than ENOENT, so the loop must restart and not leave it to the read.
  std::string dirPath = (dir_ / "watch").string();
  struct Listing {
    Result<std::vector<std::string>> files;
    std::string wantError;
  };
  const std::vector<Listing> listings = {
      {std::vector<std::string>{}, "ERROR: check agent module,get files failed: <nil>"},
      {std::unexpected(Error("open /x: too many open files")),
       "ERROR: check agent module,get files failed: open /x: too many open files"},
      {std::vector<std::string>{dirPath},
       "ERROR: discard file " + dirPath + " content err: read " + dirPath + ": is a directory"},
      {std::vector<std::string>{}, "ERROR: check agent module,get files failed: <nil>"},
      {std::vector<std::string>{file_}, ""},
  };
  collector_.list = [&](int n) -> Result<std::vector<std::string>> {
    // A sixth listing would make at() throw std::out_of_range, which RunUntilStopped does not
    // catch, so a loop that lists too often fails the test.
    return listings.at(static_cast<size_t>(n - 1)).files;
  };
  collector_.read = [&](int, const ContextPtr&) -> Status { throw StopTest{}; };
  EXPECT_EQ(RunUntilStopped(), "");
  EXPECT_EQ(collector_.lists, 5);
  EXPECT_EQ(collector_.reads, 1) << "collection starts once the record file is listed";
  std::vector<std::string> wantErrors;
  for (const auto& l : listings) {
    if (!l.wantError.empty()) {
      wantErrors.push_back(l.wantError);
    }
  }
  EXPECT_EQ(LinesWith({"ERROR: "}), wantErrors);
  EXPECT_EQ(LinesWith({"INFO: restart collector"}), (std::vector<std::string>{
                                                        "INFO: restart collector, retry: 1, sleep 30s",
                                                        "INFO: restart collector, retry: 2, sleep 1m0s",
                                                        "INFO: restart collector, retry: 3, sleep 2m0s",
                                                        "INFO: restart collector, retry: 4, sleep 4m0s",
                                                    }));
  // The listing follows each back-off at once; a listed file waits for the grid first
  // (10:09:00 to 10:10:00, then 10:16:00 to 10:20:00).
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{seconds(30), seconds(60), seconds(60), seconds(120),
                                                       seconds(240), seconds(240)}));
}

TEST_F(PipelineTest, RemovedRecordFileRestartsWithANewListing) {
  // This file is listed but never created, so draining it fails with ENOENT. The loop has to skip
  // it there and still reach the read, whose failure causes the restart.
  std::string gone = (dir_ / "watch" / "lumo-trace-log1").string();
  collector_.list = [&](int n) -> Result<std::vector<std::string>> {
    if (n == 2) {
      throw StopTest{};
    }
    return std::vector<std::string>{file_, gone};
  };
  collector_.read = [&](int, const ContextPtr&) -> Status {
    return std::unexpected(Error("open " + gone + ": no such file or directory"));
  };
  EXPECT_EQ(RunUntilStopped(), "");
  EXPECT_EQ(collector_.reads, 1) << "the vanished file is left to the read";
  EXPECT_EQ(LinesWith({"INFO: restart collector"}),
            (std::vector<std::string>{"INFO: restart collector, retry: 1, sleep 30s"}));
}

// The real collector and parser on regular files, until the removed record file has been
// missed at a new listing.
TEST_F(PipelineTest, RealCollectorAndParser) {
  // Uses the calls to SleepFor as hooks: the first one made at or after removeAfter deletes the
  // file, and a later wait of 60 s ends the test.
  class RemovingClock : public FakeClock {
   public:
    using FakeClock::FakeClock;
    SysTime removeAfter;
    std::string path;
    bool SleepFor(nanoseconds d, std::stop_token stop = {}) override {
      if (!path.empty() && Now() >= removeAfter) {
        fs::remove(path);
        // An empty path marks the file as removed, so the deletion happens once and the stop
        // condition below can hold only after it.
        path.clear();
      }
      if (d == seconds(60) && path.empty()) {
        throw StopTest{};  // the second back-off: the listing after the first found nothing
      }
      return FakeClock::SleepFor(d, stop);
    }
  };
  RemovingClock clock(Local(2024, 5, 6, 10, 0, 30));
  std::string record(40, '\0');
  record[0] = 'B';
  record[1] = 102;
  record[24] = 1;  // latency 1 ns
  record[36] = models::SendAck;
  record[38] = 'E';
  // Three copies of the record give the count of 3 that the first round must report.
  std::ofstream(file_, std::ios::binary) << record << record << record;
  // The file disappears during the second round, which has it open already.
  clock.removeAfter = Local(2024, 5, 6, 10, 2, 30);
  clock.path = file_;

  config::Config conf;
  conf.Global = tmp_.GlobalConfig();
  conf.Collector.emplace();
  conf.Collector->WatchDir = (dir_ / "watch").string();
  // One-minute rounds: from 10:00:30 the first starts at 10:01:00, the second at 10:02:00, and the
  // third, at 10:03:00, is the first that has to open the missing file.
  conf.Collector->IntervalMin = 1;
  conf.Parser.emplace();
  conf.Parser->OutputDir = (dir_ / "out").string();
  fs::create_directories(dir_ / "out");
  auto c = collector::NewCollector(conf, entity_, clock);
  auto p = parser::NewParser(conf, entity_, {.clock = &clock});
  ASSERT_TRUE(p.has_value()) << p.error();
  // Run has no normal return, so the exception from the clock is the only way back to the test.
  EXPECT_THROW(pipeline::Run(**c, **p, clock), StopTest);
  (*p)->WaitIdle();
  // The log is read only after WaitIdle, because rounds are finalised on a thread of their own and
  // their lines might not be written yet.
  auto lines = LogBodies();
  auto has = [&](const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  EXPECT_TRUE(has("INFO: collector round 1; wait aligned start 30s"));
  EXPECT_TRUE(has("INFO: collector round 1;start:May  6 10:01:00.000;end:May  6 10:02:00.000,cost: 1m0s"));
  EXPECT_TRUE(has("INFO: 总接收数据块: 3"));
  // These last four lines are the chain after the removal: the failed read, a back-off of 30 s, a
  // new listing that finds nothing, and the 60 s back-off at which the clock stops the run.
  EXPECT_TRUE(has("ERROR: read round err: open " + file_ + ": no such file or directory"));
  EXPECT_TRUE(has("INFO: restart collector, retry: 1, sleep 30s"));
  EXPECT_TRUE(has("ERROR: check agent module,get files failed: <nil>"));
  EXPECT_TRUE(has("INFO: restart collector, retry: 2, sleep 1m0s"));
}

}  // namespace
}  // namespace lumo::pipeline
