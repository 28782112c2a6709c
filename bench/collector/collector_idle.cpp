// The collector's cost while every record file is dry, and the delay from a write to its
// delivery, for the kinds of record files the collector meets:
//   - regular files (always ready: the collector waits in short sleeps),
//   - modsim streams with poll() support (the collector waits in poll()),
//   - modsim streams without poll() support (always ready over FUSE).
// The modsim rows need root and /dev/fuse and are left out where FUSE cannot be mounted.
//
// One round runs for -idle seconds with no writes (the CPU time of the reading thread over
// that window is the idle cost) and then for -delay seconds while single records arrive after
// quiet spells of about a third of a second (long enough for the dry wait to back off to its
// longest step), each carrying its write time in Localtime; the callback measures
// now - Localtime: the delay of the first record after a quiet spell.
//
// The burst row (modsim streams without poll(), the slowest to notice data): after the idle
// window modsim writes at -burst_rate records/s for 2 s into files the collector had backed off
// on; modsim's own count of records it dropped because the reader lagged must stay 0, and every
// record it wrote must arrive.
//
// Usage: collector_idle [-idle 10] [-delay 8] [-modsim PATH] [-rows files,poll,nopoll,burst]
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/collector/collector.h"
#include "internal/utils/flags.h"

extern char** environ;

namespace {

using namespace lumo;
namespace fs = std::filesystem;
using namespace std::chrono;

#ifndef MODSIM_BINARY
#define MODSIM_BINARY ""
#endif

uint64_t wallNs() {
  return static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

double threadCpuSeconds(pthread_t t) {
  clockid_t cid;
  if (pthread_getcpuclockid(t, &cid) != 0) {
    return 0;
  }
  timespec ts{};
  clock_gettime(cid, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string record(uint64_t localtime) {
  std::string r(40, '\0');
  r[0] = 'B';
  r[1] = 102;
  for (int i = 0; i < 8; i++) {
    r[16 + i] = static_cast<char>(localtime >> (8 * i));
  }
  r[24] = 1;
  r[36] = 2;
  r[38] = 'E';
  return r;
}

struct Row {
  std::string name;
  double idleCpuPercent = 0;
  std::vector<double> delaysMs;
  uint64_t received = 0;
};

int run(const std::vector<std::string>& argv, const std::string& out, pid_t* pid) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int rc = posix_spawnp(pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

class Modsim {
 public:
  bool Start(const std::string& binary, const fs::path& mnt, const std::vector<std::string>& args,
             std::string* why) {
    mnt_ = mnt;
    fs::create_directories(mnt);
    if (binary.empty() || geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
      *why = "needs root, /dev/fuse and the modsim binary";
      return false;
    }
    std::vector<std::string> argv = {binary, "-files", "2", "-start_paused"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(mnt.string());
    if (run(argv, (mnt.parent_path() / "modsim.log").string(), &pid_) != 0) {
      *why = "cannot start modsim";
      return false;
    }
    for (int i = 0; i < 500; i++) {
      struct stat st {};
      if (::stat((mnt / "lumo-trace-log0").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    *why = "modsim did not mount";
    Stop();
    return false;
  }
  void Go() const { kill(pid_, SIGUSR2); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    pid_t p = -1;
    if (run({"fusermount3", "-u", "-z", "-q", mnt_.string()}, "/dev/null", &p) == 0) {
      int status = 0;
      waitpid(p, &status, 0);
    }
  }
  ~Modsim() { Stop(); }

 private:
  fs::path mnt_;
  pid_t pid_ = -1;
};

// One round over dir's record files: idle first, then startWrites() and the delay window.
// timed: the records carry their write time (not modsim's pool, whose times are old).
Row measure(const std::string& name, const std::string& dir, double idleSec, double delaySec,
            const std::function<void()>& startWrites, const std::function<void()>& stopWrites,
            bool timed = true) {
  Row row;
  row.name = name;
  config::Global global;
  auto entity = config::LoadGlobalEntity(global);
  config::Config conf;
  conf.Collector.emplace();
  conf.Collector->WatchDir = dir;
  auto c = collector::NewCollector(conf, *entity);
  auto files = (*c)->ListSources();
  if (!files || files->empty()) {
    std::cerr << name << ": no record files in " << dir << "\n";
    return row;
  }
  std::mutex mu;
  std::atomic<bool> measuring = false;
  (*c)->ResetForNewRound();
  auto ctx = Context::WithDeadline(
      (*c)->RoundContext(),
      SystemClock().Now() + duration_cast<nanoseconds>(duration<double>(idleSec + delaySec + 1)));
  std::thread reader([&] {
    (void)(*c)->ReadRoundInline(ctx, *files, [&](const models::QuadInfo& q) {
      if (!measuring) {
        return;
      }
      row.received++;
      if (!timed) {
        return;
      }
      double ms = static_cast<double>(static_cast<int64_t>(wallNs() - q.Line.Localtime)) / 1e6;
      std::lock_guard lock(mu);
      row.delaysMs.push_back(ms);
    });
  });
  std::this_thread::sleep_for(milliseconds(500));
  double cpu0 = threadCpuSeconds(reader.native_handle());
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(idleSec));
  double cpu1 = threadCpuSeconds(reader.native_handle());
  double wall = duration<double>(steady_clock::now() - t0).count();
  row.idleCpuPercent = 100.0 * (cpu1 - cpu0) / wall;
  measuring = true;
  startWrites();
  std::this_thread::sleep_for(duration<double>(delaySec));
  stopWrites();
  reader.join();
  return row;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("collector_idle", std::cerr);
  int64_t idle = 10;
  int64_t delay = 8;
  int64_t burstRate = 3000000;
  std::string modsim = MODSIM_BINARY;
  std::string only;
  flags.Int("idle", &idle, idle, "seconds with every file dry");
  flags.Int("delay", &delay, delay, "seconds of writes for the delay figures");
  flags.String("modsim", &modsim, modsim, "modsim binary (empty: no modsim rows)");
  flags.Int("burst_rate", &burstRate, burstRate, "records/s of the burst row");
  flags.String("rows", &only, "files,poll,nopoll,burst", "rows to measure: files, poll, nopoll, burst");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc)) != FlagSet::Outcome::kOk) {
    return 2;
  }
  fs::path base = fs::path("/dev/shm") / ("lumo_collector_idle_" + std::to_string(getpid()));
  fs::create_directories(base / "files");
  std::vector<Row> rows;

  auto wanted = [&](const std::string& row) {
    return ("," + only + ",").find("," + row + ",") != std::string::npos;
  };
  if (wanted("files")) {
    std::vector<std::string> paths = {(base / "files" / "lumo-trace-log0").string(),
                                      (base / "files" / "lumo-trace-log1").string()};
    for (const auto& p : paths) {
      ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }
    std::atomic<bool> stop = false;
    std::thread writer;
    rows.push_back(measure(
        "regular files", (base / "files").string(), static_cast<double>(idle), static_cast<double>(delay),
        [&] {
          writer = std::thread([&] {
            int fds[2] = {::open(paths[0].c_str(), O_WRONLY | O_APPEND),
                          ::open(paths[1].c_str(), O_WRONLY | O_APPEND)};
            for (int i = 0; !stop; i++) {
              std::string r = record(wallNs());
              (void)!::write(fds[i % 2], r.data(), r.size());
              std::this_thread::sleep_for(microseconds(250000 + (i * 7919) % 200000));
            }
            ::close(fds[0]);
            ::close(fds[1]);
          });
        },
        [&] {
          stop = true;
          writer.join();
        }));
  }
  for (bool poll : {true, false}) {
    if (!wanted(poll ? "poll" : "nopoll")) {
      continue;
    }
    Modsim m;
    std::string why;
    fs::path mnt = base / (poll ? "poll" : "nopoll") / "mnt";
    std::string name = poll ? "modsim streams with poll()" : "modsim streams without poll()";
    std::vector<std::string> args = {"-rate", "3"};
    if (!poll) {
      args.push_back("-no_poll");
    }
    if (!m.Start(modsim, mnt, args, &why)) {
      std::cerr << name << ": skipped: " << why << "\n";
      continue;
    }
    rows.push_back(measure(
        name, mnt.string(), static_cast<double>(idle), static_cast<double>(delay), [&] { m.Go(); }, [] {}));
    m.Stop();
  }
  std::string burst;
  if (wanted("burst")) {
    Modsim m;
    std::string why;
    fs::path mnt = base / "burst" / "mnt";
    std::string name = "burst, streams without poll()";
    std::vector<std::string> args = {
        "-rate", std::to_string(burstRate), "-pool", "262144", "-duration", "2", "-no_poll"};
    if (!m.Start(modsim, mnt, args, &why)) {
      std::cerr << name << ": skipped: " << why << "\n";
    } else {
      Row row = measure(
          name, mnt.string(), static_cast<double>(idle), 3, [&] { m.Go(); }, [] {}, false);
      // modsim's own counters: what it wrote and what it dropped because the reader lagged.
      uint64_t dropped = 0;
      std::ifstream status(mnt / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("dropped:", 0) == 0) {
          dropped = std::stoull(line.substr(8));
        }
      }
      m.Stop();
      // modsim prints its totals at exit: "all sent=<n> dropped=<n> ...".
      uint64_t sent = 0;
      std::ifstream log(mnt.parent_path() / "modsim.log");
      for (std::string line; std::getline(log, line);) {
        if (line.rfind("all sent=", 0) == 0) {
          sent = std::stoull(line.substr(9));
        }
      }
      rows.push_back(row);
      burst = fmt::format(
          "burst: {} records/s for 2 s after {} s dry: modsim wrote {}, dropped {}; received {} ({:.2f} "
          "M/s)\n",
          burstRate, idle, sent, dropped, row.received, static_cast<double>(row.received) / 2e6);
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);

  std::printf("%-34s %12s %8s %10s %10s %10s %10s\n", "record files", "idle CPU", "records", "delay p50",
              "p90", "p99", "max");
  std::printf("%-34s %12s %8s %10s\n", "", "", "", "(first record after a quiet spell)");
  for (const auto& r : rows) {
    if (r.delaysMs.empty()) {
      std::printf("%-34s %11.3f%%\n", r.name.c_str(), r.idleCpuPercent);
      continue;
    }
    std::printf("%-34s %11.3f%% %8zu %8.3fms %8.3fms %8.3fms %8.3fms\n", r.name.c_str(), r.idleCpuPercent,
                r.delaysMs.size(), pct(r.delaysMs, 0.5), pct(r.delaysMs, 0.9), pct(r.delaysMs, 0.99),
                pct(r.delaysMs, 1.0));
  }
  std::fputs(burst.c_str(), stdout);
  return 0;
}
