// modsim: a stand-in for the kernel module on machines without it.
//
// Mounts a FUSE file system at the directory given on the command line holding
// lumo-trace-log0 .. lumo-trace-log<N-1>, regular files whose reads return only bytes not read
// before (a read of a dry file returns nothing), fed by a synthetic workload or by replaying a
// file of raw records, and a "status" file with the module's 65 counters as "key: value"
// lines. The record files support poll() unless -no_poll is given. Removing a record file
// (rm) takes it away as the module would: it is no longer listed or opened, and readers
// that still have it open see it dry.
//
// Totals per stage (records sent, dropped, sum of latencies, count above -threshold_us) are
// printed on standard output on SIGUSR1 and at exit (SIGTERM, SIGINT or unmount). SIGUSR2
// pauses a running workload and resumes a paused one; -start_paused starts it paused, and
// -duration ends it after that many seconds of work while the files stay mounted.
// -pool N generates N records once and repeats them, for rates beyond what generating each
// record allows on a small machine. -delay_log writes the stage and delay of every record sent,
// for tests that need every delay (a quantile held against the records themselves).
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/flags.h"
#include "tools/modsim/workload.h"

namespace {

using lumo::modsim::Simulator;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kTracePrefix = "/lumo-trace-log";
constexpr std::string_view kStatusPath = "/status";

struct State {
  Simulator* sim = nullptr;
  // Start of the workload, in steady-clock nanoseconds; set again when a paused workload starts.
  std::atomic<int64_t> startNs{Steady::now().time_since_epoch().count()};
  bool poll = true;
  std::mutex pollMu;
  std::vector<fuse_pollhandle*> pollHandles;
  std::mutex printMu;

  double Elapsed() const {
    return std::chrono::duration<double>(Steady::now() - Steady::time_point(Steady::duration(startNs.load())))
        .count();
  }
  void PrintTotals() {
    std::lock_guard lock(printMu);
    std::string text = sim->GetTotals(Elapsed()).Format(sim->Config().thresholdUs);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

State g;

// The index of a record file path, or -1.
int traceIndex(const char* path) {
  std::string_view p(path);
  if (!p.starts_with(kTracePrefix)) {
    return -1;
  }
  std::string_view digits = p.substr(kTracePrefix.size());
  if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0')) {
    return -1;
  }
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return -1;
    }
    n = n * 10 + (c - '0');
  }
  return n < g.sim->Files() && !g.sim->Removed(n) ? n : -1;
}

// What an open file handle reads: a record file by index, or a snapshot of the status file.
struct Handle {
  int trace = -1;
  std::string status;
};

void notifyData(int file) {
  fuse_pollhandle* ph = nullptr;
  {
    std::lock_guard lock(g.pollMu);
    std::swap(ph, g.pollHandles[file]);
  }
  if (ph != nullptr) {
    fuse_notify_poll(ph);
    fuse_pollhandle_destroy(ph);
  }
}

void* msInit(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  // A removed record file goes at once, even while the reader still has it open.
  cfg->hard_remove = 1;
  return nullptr;
}

int msGetattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (traceIndex(path) >= 0 || kStatusPath == path) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

int msReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) {
    return -ENOENT;
  }
  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  fill(buf, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", &st, 0, static_cast<fuse_fill_dir_flags>(0));
  st.st_mode = S_IFREG | 0444;
  for (int i = 0; i < g.sim->Files(); i++) {
    if (g.sim->Removed(i)) {
      continue;
    }
    std::string name = "lumo-trace-log" + std::to_string(i);
    fill(buf, name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  fill(buf, "status", &st, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int msOpen(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    return -EACCES;
  }
  fi->direct_io = 1;
  fi->keep_cache = 0;
  int idx = traceIndex(path);
  if (idx >= 0) {
    fi->nonseekable = 1;
    fi->fh = reinterpret_cast<uint64_t>(new Handle{.trace = idx});
    return 0;
  }
  if (kStatusPath == path) {
    // Each open reads one consistent snapshot.
    fi->fh = reinterpret_cast<uint64_t>(new Handle{.status = g.sim->StatusText(g.Elapsed())});
    return 0;
  }
  return -ENOENT;
}

int msRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const auto* h = reinterpret_cast<const Handle*>(fi->fh);
  if (h->trace >= 0) {
    return static_cast<int>(g.sim->Read(h->trace, reinterpret_cast<uint8_t*>(buf), size));
  }
  if (off < 0 || static_cast<size_t>(off) >= h->status.size()) {
    return 0;
  }
  size_t n = std::min(size, h->status.size() - static_cast<size_t>(off));
  std::memcpy(buf, h->status.data() + off, n);
  return static_cast<int>(n);
}

int msRelease(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<Handle*>(fi->fh);
  return 0;
}

// Removing a record file stands for the module taking it away; the status file stays.
int msUnlink(const char* path) {
  int idx = traceIndex(path);
  if (idx < 0) {
    return kStatusPath == path ? -EACCES : -ENOENT;
  }
  g.sim->RemoveFile(idx);
  std::cerr << "modsim: removed lumo-trace-log" << idx << "\n";
  return 0;
}

int msPoll(const char*, fuse_file_info* fi, fuse_pollhandle* ph, unsigned* reventsp) {
  int idx = reinterpret_cast<const Handle*>(fi->fh)->trace;
  if (idx < 0 || g.sim->Removed(idx)) {
    if (ph != nullptr) {
      fuse_pollhandle_destroy(ph);
    }
    // The status file is always ready; a removed record file never is again.
    *reventsp = idx < 0 ? (POLLIN | POLLRDNORM) : 0;
    return 0;
  }
  fuse_pollhandle* old = nullptr;
  {
    // Stored before the data is looked at, so a write that comes in between notifies it.
    std::lock_guard lock(g.pollMu);
    if (ph != nullptr) {
      old = g.pollHandles[idx];
      g.pollHandles[idx] = ph;
    }
  }
  if (old != nullptr) {
    fuse_pollhandle_destroy(old);
  }
  *reventsp = g.sim->HasData(idx) ? (POLLIN | POLLRDNORM) : 0;
  return 0;
}

std::optional<double> parseNumber(const std::string& s) {
  try {
    size_t used = 0;
    double v = std::stod(s, &used);
    if (used != s.size()) {
      return std::nullopt;
    }
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::string readFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  lumo::FlagSet flags("modsim", std::cerr);
  int64_t files = 2;
  std::string rate = "1000";
  std::string stageMix = "2:40,0:15,14:10,1:10,11:15,16:10";
  std::string latency;
  std::string defaultLatency = "lognormal:150:0.6";
  std::string sources = "10.0.0.1:80,10.0.0.2:443";
  std::string destinations = "10.0.1.1:8080,10.0.1.2:3306";
  std::string optionMix = "0:90,1:4,2:3,3:3";
  std::string stray = "0";
  std::string lineFeed = "0";
  std::string split = "0";
  int64_t bufferKB = 4096;
  int64_t seed = 1;
  std::string threshold = "1000";
  std::string duration = "0";
  bool startPaused = false;
  std::string replay;
  bool replayLoop = false;
  int64_t pool = 0;
  bool noPoll = false;
  std::string delayLog;
  std::string ipv6Share = "0";
  flags.Int("files", &files, 2, "number of record files lumo-trace-log0..N-1");
  flags.String("rate", &rate, "1000", "records per second over all files (0: none)");
  flags.String("stage_mix", &stageMix, stageMix, "stage:weight list");
  flags.String("latency", &latency, "",
               "per-stage latency, e.g. \"2=lognormal:200:0.5;11=exp:40\" (microseconds)");
  flags.String("default_latency", &defaultLatency, defaultLatency,
               "latency of other stages: fixed:US | uniform:LO:HI | exp:MEAN | lognormal:MEDIAN:SIGMA");
  flags.String("src", &sources, sources,
               "source addresses a.b.c.d:port,... (a.b.c.d+N:port: N consecutive ones)");
  flags.String("ipv6_share", &ipv6Share, "0",
               "share (0..1) of the sources written as IPv6 records (version 106, fd00::a.b.c.d)");
  flags.String("dst", &destinations, destinations, "destination addresses a.b.c.d:port,...");
  flags.String("option_mix", &optionMix, optionMix, "option byte:weight list (0..3)");
  flags.String("stray", &stray, "0", "chance of 1-3 stray bytes before a record");
  flags.String("line_feed", &lineFeed, "0", "chance of a line feed before a record");
  flags.String("split", &split, "0", "chance of a record written in two parts");
  flags.Int("buffer_kb", &bufferKB, 4096, "bytes each file holds before it drops records, in KiB");
  flags.Int("seed", &seed, 1, "random seed");
  flags.String("threshold_us", &threshold, "1000", "totals count delays strictly above this (microseconds)");
  flags.String("duration", &duration, "0", "seconds of workload, then stop writing (0: no end)");
  flags.Bool("start_paused", &startPaused, false, "start paused: SIGUSR2 starts the workload");
  flags.String("replay", &replay, "", "file of raw records to stream instead of the generator");
  flags.Bool("replay_loop", &replayLoop, false, "repeat the replay file");
  flags.Int("pool", &pool, 0,
            "generate this many records once and repeat them (cheaper per record; 0: generate each)");
  flags.Bool("no_poll", &noPoll, false, "record files do not support poll (always ready)");
  flags.String("delay_log", &delayLog, "",
               "file to write \"<stage> <latency_ns>\" of every record sent to, one line each, in order");
  flags.SetUsage([&] { std::cerr << "usage: modsim [options] <mountpoint>\n" << flags.Defaults(); });
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case lumo::FlagSet::Outcome::kHelp:
      return 0;
    case lumo::FlagSet::Outcome::kError:
      return 2;
    case lumo::FlagSet::Outcome::kOk:
      break;
  }
  if (flags.Args().size() != 1) {
    std::cerr << "modsim: one mountpoint expected\n";
    return 2;
  }
  std::string mountpoint = flags.Args()[0];

  lumo::modsim::WorkloadConfig wc;
  auto fail = [](const std::string& what) {
    std::cerr << "modsim: " << what << "\n";
    return 2;
  };
  wc.files = static_cast<int>(files);
  if (files < 1 || files > 1024) {
    return fail("-files must be 1..1024");
  }
  auto num = [&](const std::string& name, const std::string& text, double* out) {
    auto v = parseNumber(text);
    if (!v || *v < 0) {
      std::cerr << "modsim: invalid -" << name << " \"" << text << "\"\n";
      return false;
    }
    *out = *v;
    return true;
  };
  double durationSec = 0;
  if (!num("rate", rate, &wc.rate) || !num("stray", stray, &wc.strayProb) ||
      !num("line_feed", lineFeed, &wc.lineFeedProb) || !num("split", split, &wc.splitProb) ||
      !num("threshold_us", threshold, &wc.thresholdUs) || !num("duration", duration, &durationSec) ||
      !num("ipv6_share", ipv6Share, &wc.ipv6Share)) {
    return 2;
  }
  if (wc.ipv6Share > 1) {
    return fail("-ipv6_share must be 0..1");
  }
  auto mix = lumo::modsim::ParseWeights(stageMix, 255);
  auto opts = lumo::modsim::ParseWeights(optionMix, 3);
  auto lat = lumo::modsim::ParseLatencyMap(latency);
  auto dlat = lumo::modsim::ParseLatencyDist(defaultLatency);
  auto src = lumo::modsim::ParseEndpoints(sources);
  auto dst = lumo::modsim::ParseEndpoints(destinations);
  for (const lumo::Error* e :
       {mix ? nullptr : &mix.error(), opts ? nullptr : &opts.error(), lat ? nullptr : &lat.error(),
        dlat ? nullptr : &dlat.error(), src ? nullptr : &src.error(), dst ? nullptr : &dst.error()}) {
    if (e != nullptr) {
      return fail(e->message());
    }
  }
  wc.stageMix = *mix;
  wc.optionMix = *opts;
  wc.latency = *lat;
  wc.defaultLatency = *dlat;
  wc.sources = *src;
  wc.destinations = *dst;
  wc.bufferBytes = static_cast<size_t>(std::max<int64_t>(bufferKB, 1)) * 1024;
  wc.seed = static_cast<uint64_t>(seed);

  Simulator sim(wc);
  if (!replay.empty()) {
    bool ok = false;
    std::string raw = readFile(replay, &ok);
    if (!ok) {
      return fail("cannot read replay file " + replay);
    }
    sim.SetReplay(lumo::modsim::SplitReplayItems(raw), replayLoop);
  } else if (pool > 0) {
    sim.UsePool(static_cast<size_t>(pool),
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()));
  }
  // Written by the workload thread alone, flushed after each tick that wrote to it.
  std::FILE* delays = nullptr;
  if (!delayLog.empty()) {
    delays = std::fopen(delayLog.c_str(), "w");
    if (delays == nullptr) {
      return fail("cannot create delay log " + delayLog + ": " + std::strerror(errno));
    }
    sim.onSent = [delays](int stage, uint64_t latencyNs) {
      std::fprintf(delays, "%d %llu\n", stage, static_cast<unsigned long long>(latencyNs));
    };
  }
  g.sim = &sim;
  g.poll = !noPoll;
  g.pollHandles.assign(static_cast<size_t>(wc.files), nullptr);
  sim.onData = notifyData;

  // SIGUSR1 / SIGUSR2 are taken by a thread of their own; every other thread blocks them.
  sigset_t usr;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  sigaddset(&usr, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr, nullptr);

  fuse_operations ops{};
  ops.init = msInit;
  ops.getattr = msGetattr;
  ops.readdir = msReaddir;
  ops.open = msOpen;
  ops.read = msRead;
  ops.release = msRelease;
  ops.unlink = msUnlink;
  if (g.poll) {
    ops.poll = msPoll;
  }
  std::vector<std::string> fargs = {"modsim", "-o", "fsname=modsim,subtype=modsim,default_permissions"};
  std::vector<char*> fargv;
  for (auto& a : fargs) {
    fargv.push_back(a.data());
  }
  fuse_args fa = FUSE_ARGS_INIT(static_cast<int>(fargv.size()), fargv.data());
  fuse* fs = fuse_new(&fa, &ops, sizeof ops, nullptr);
  if (fs == nullptr) {
    fuse_opt_free_args(&fa);
    return fail("fuse_new failed");
  }
  if (fuse_mount(fs, mountpoint.c_str()) != 0) {
    fuse_destroy(fs);
    fuse_opt_free_args(&fa);
    return fail("cannot mount at " + mountpoint);
  }
  fuse_session* se = fuse_get_session(fs);
  if (fuse_set_signal_handlers(se) != 0) {
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&fa);
    return fail("cannot set signal handlers");
  }

  std::atomic<bool> paused = startPaused;
  std::atomic<bool> stopping = false;
  std::thread signals([&] {
    for (;;) {
      int sig = 0;
      sigwait(&usr, &sig);
      if (stopping) {
        return;
      }
      if (sig == SIGUSR1) {
        g.PrintTotals();
      } else if (sig == SIGUSR2) {
        const bool pause = !paused;  // only this thread changes it
        paused = pause;
        std::cerr << (pause ? "modsim: workload paused\n" : "modsim: workload running\n");
      }
    }
  });
  std::thread workload([&] {
    while (paused && !stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The rate and -duration count working time only: a pause leaves no backlog to catch up.
    auto begin = Steady::now();
    g.startNs = begin.time_since_epoch().count();
    const auto duration =
        durationSec > 0
            ? std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(durationSec))
            : Steady::duration::max();
    Steady::duration pausedFor{0};
    while (!stopping) {
      if (paused) {
        // Second parts go out first, so a paused workload leaves only whole records behind.
        sim.FinishPending();
        auto since = Steady::now();
        while (paused && !stopping) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pausedFor += Steady::now() - since;
        continue;
      }
      auto worked = Steady::now() - begin - pausedFor;
      if (worked >= duration) {
        break;
      }
      auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      sim.Tick(worked, static_cast<uint64_t>(wall));
      if (delays != nullptr) {
        std::fflush(delays);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sim.FinishPending();
  });

  std::cerr << "modsim: mounted at " << mountpoint << " with " << wc.files << " record files\n";
  int rc = fuse_loop_mt(fs, 0);

  stopping = true;
  workload.join();
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  g.PrintTotals();
  fuse_remove_signal_handlers(se);
  fuse_unmount(fs);
  {
    std::lock_guard lock(g.pollMu);
    for (auto*& ph : g.pollHandles) {
      if (ph != nullptr) {
        fuse_pollhandle_destroy(ph);
        ph = nullptr;
      }
    }
  }
  fuse_destroy(fs);
  fuse_opt_free_args(&fa);
  if (delays != nullptr) {
    std::fclose(delays);
  }
  return rc == 0 ? 0 : 1;
}
