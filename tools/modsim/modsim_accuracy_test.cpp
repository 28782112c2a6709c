// The collector against a mounted modsim: what one round delivers is held against what
// modsim reports it wrote. Needs root and /dev/fuse; skips itself otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/collector/collector.h"
#include "tools/modsim/workload.h"

// Passed to both spawn calls, so the child processes inherit this test's environment.
extern char** environ;

namespace lumo::modsim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs modsim on a fresh mountpoint; unmounts and reaps it at the end.
class ModsimMount {
 public:
  explicit ModsimMount(fs::path dir) : dir_(std::move(dir)) {}
  ~ModsimMount() { Stop(); }

  // Empty on success, otherwise why FUSE cannot be used here.
  std::string Start(std::vector<std::string> args) {
    if (geteuid() != 0) {
      return "not running as root";
    }
    int fd = ::open("/dev/fuse", O_RDWR);
    if (fd < 0) {
      return "cannot open /dev/fuse: " + std::string(strerror(errno));
    }
    ::close(fd);
    fs::create_directories(Mountpoint());
    // argv owns the strings and cargv points into them, so argv must not grow or change once cargv
    // is being filled.
    std::vector<std::string> argv = {MODSIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(Mountpoint().string());
    std::vector<char*> cargv;
    for (auto& a : argv) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (dir_ / "modsim.out").string();
    std::string err = (dir_ / "modsim.err").string();
    // Output goes to files so that readAll can fetch it while modsim runs and after it ends;
    // O_TRUNC keeps an earlier run's text out.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number rather than reporting it through errno. pid_ is
    // unspecified after a failure, so it goes back to -1.
    if (rc != 0) {
      pid_ = -1;
      return "cannot start modsim: " + std::string(strerror(rc));
    }
    // Mounted once the root holds the record files.
    for (int i = 0; i < 500; i++) {
      struct stat st {};
      if (::stat((Mountpoint() / "lumo-trace-log0").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return "";
      }
      int status = 0;
      // With WNOHANG, waitpid returns 0 while modsim runs. Getting the pid back means it has
      // exited and is reaped, so pid_ is forgotten; a later kill could otherwise reach an
      // unrelated process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "modsim could not mount: " + readAll(dir_ / "modsim.err");
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return "modsim did not mount within 5 s: " + readAll(dir_ / "modsim.err");
  }

  void Signal(int sig) const {
    // A pid of -1 would make kill signal every process the caller may signal, which for root is
    // nearly all of them.
    if (pid_ > 0) {
      kill(pid_, sig);
    }
  }

  // Ends modsim (it unmounts and prints its totals) and returns its standard output.
  std::string Stop() {
    // Resetting pid_ lets Stop run twice: a test calls it for the output, and the destructor calls
    // it again without signalling.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    // Whatever happened, leave no mount behind.
    std::string target = Mountpoint().string();
    // -z detaches the mount even while it is busy. The exit status is ignored, because modsim has
    // usually unmounted already.
    std::vector<std::string> argv = {"fusermount3", "-u", "-z", "-q", target};
    std::vector<char*> cargv;
    for (auto& a : argv) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    pid_t p = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&p, "fusermount3", &actions, nullptr, cargv.data(), environ) == 0) {
      int status = 0;
      waitpid(p, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return readAll(dir_ / "modsim.out");
  }

  fs::path Mountpoint() const { return dir_ / "mnt"; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class ModsimAccuracyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumo_modsim_accuracy_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload does not throw. The ModsimMount is local to the test body, so its
    // destructor has run the unmount before this walks the directory.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

TEST_F(ModsimAccuracyTest, OneRoundDeliversExactlyWhatModsimWrote) {
  ModsimMount mount(dir_);
  // Must equal the -threshold_us argument below, or the two over-threshold counts use different
  // limits.
  constexpr double kThresholdUs = 300;
  // 2 s of workload at 3000 records/s inside a 3 s round; stray bytes, line feeds, option
  // data and split writes included.
  std::string why =
      mount.Start({"-files", "3", "-rate", "3000", "-stray", "0.05", "-line_feed", "0.05", "-split", "0.1",
                   "-threshold_us", "300", "-duration", "2", "-start_paused", "-latency",
                   "2=exp:250;11=uniform:10:900", "-stage_mix", "2:50,11:30,0:10,12:10"});
  if (!why.empty()) {
    GTEST_SKIP() << "FUSE is not usable here: " << why;
  }

  config::Global global;
  auto entity = config::LoadGlobalEntity(global);
  ASSERT_TRUE(entity.has_value());
  config::Config conf;
  conf.Collector.emplace();
  conf.Collector->WatchDir = mount.Mountpoint().string();
  auto c = collector::NewCollector(conf, *entity);
  ASSERT_TRUE(c.has_value());
  collector::Collector& col = **c;

  auto files = col.ListSources();
  ASSERT_TRUE(files.has_value()) << files.error();
  ASSERT_EQ(files->size(), 3u);
  for (const auto& f : *files) {
    ASSERT_TRUE(f->DiscardPending().has_value());
  }

  std::map<int, StageTotals> seen;
  col.ClearDebugStat();
  col.ResetForNewRound();
  // The extra second over the 2 s workload gives the reader time to drain the last records,
  // including the second part of a split one.
  auto ctx = Context::WithDeadline(col.RoundContext(), SystemClock().Now() + seconds(3));
  Status st;
  // seen and st have no lock: the test reads them only after the join, and the callback must not
  // run on two threads at once.
  std::jthread reader([&] {
    st = col.ReadRoundInline(ctx, *files, [&](const models::QuadInfo& q) {
      auto& s = seen[q.Line.Stage];
      s.sent++;
      s.latencySumNs += q.Line.Latency;
      s.overThreshold += OverThreshold(q.Line.Latency, kThresholdUs) ? 1 : 0;
    });
  });
  mount.Signal(SIGUSR2);  // start the workload
  reader.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");

  auto totals = ParseTotals(mount.Stop());
  ASSERT_TRUE(totals.has_value()) << readAll(dir_ / "modsim.out");
  StageTotals all = totals->All();
  // 3000 records/s for 2 s is nominally 6000; the lower bound leaves slack for timing and rules
  // out comparing two nearly empty runs.
  EXPECT_GT(all.sent, 5000u);
  EXPECT_GT(totals->splitWrites, 0u);
  // Dropped records are not part of sent, so a full buffer does not by itself make the counts
  // differ.
  for (const auto& [stage, t] : totals->stages) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    // operator[] adds a zero entry for a stage the collector never delivered, so the mismatch
    // shows as 0 against the sent count.
    EXPECT_EQ(seen[stage].sent, t.sent);
    EXPECT_EQ(seen[stage].latencySumNs, t.latencySumNs);
    EXPECT_EQ(seen[stage].overThreshold, t.overThreshold);
  }
  // The loop has put every reported stage into seen, so a larger size means a delivered stage that
  // modsim did not report.
  EXPECT_EQ(seen.size(), totals->stages.size());
  EXPECT_EQ(col.GetDebugStat().validBlocks.load(), all.sent);
  EXPECT_EQ(col.GetDebugStat().skippedBytes.load(), totals->strayBytes + totals->optionBytes);
}

TEST_F(ModsimAccuracyTest, StatusFileAndTotalsOnRequest) {
  ModsimMount mount(dir_);
  std::string why = mount.Start({"-files", "1", "-rate", "0"});
  if (!why.empty()) {
    GTEST_SKIP() << "FUSE is not usable here: " << why;
  }
  std::string status = readAll(mount.Mountpoint() / "status");
  EXPECT_TRUE(status.starts_with("dropped: 0\ntoobig: 0\nsd_drop: ")) << status;
  EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 65);
  EXPECT_NE(status.find("\nss_retrans: "), std::string::npos);

  mount.Signal(SIGUSR1);
  std::string out;
  // The signal is handled asynchronously, so the output is polled for up to 500 x 10 ms = 5 s
  // until the closing line appears.
  for (int i = 0; i < 500 && out.find("modsim totals end") == std::string::npos; i++) {
    std::this_thread::sleep_for(milliseconds(10));
    out = readAll(dir_ / "modsim.out");
  }
  EXPECT_NE(out.find("all sent=0 dropped=0"), std::string::npos) << out;
  std::string final = mount.Stop();
  // The first and last positions differ only when the closing line occurs at least twice, once for
  // the signal and once for the exit.
  EXPECT_NE(final.rfind("modsim totals end"), final.find("modsim totals end")) << "printed again at exit";
}

}  // namespace
}  // namespace lumo::modsim
