// kelpsim: a stand-in for the host agent on machines that do not run it.
//
// Creates the inbound region (3 MiB, used = 4) and the semaphore (value 1), drains the
// pending items every interval while holding the semaphore, and prints one JSON line per
// pushed metric group on standard output. Diagnostics and the "ready" line go to standard
// error. Removes both objects when it ends: on SIGINT, SIGTERM or SIGHUP, after -items
// items, or after -timeout_ms. SIGUSR1 makes it take the semaphore and keep it without
// draining ("holding the semaphore" on standard error), so that a SIGKILL then plays a host
// agent that died in the middle of a drain.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drain.h"
#include "hostpush/transport/shm_layout.h"
#include "internal/utils/flags.h"

namespace {

using namespace lumo;

struct Objects {
  std::string shmName;
  std::string semName;
  uint8_t* region = nullptr;
  sem_t* sem = nullptr;

  ~Objects() {
    if (region != nullptr) {
      munmap(region, transport::kRegionSize);
      shm_unlink(shmName.c_str());
    }
    if (sem != nullptr) {
      sem_close(sem);
      sem_unlink(semName.c_str());
    }
  }
};

bool create(Objects& o, bool replace) {
  if (replace) {
    shm_unlink(o.shmName.c_str());
    sem_unlink(o.semName.c_str());
  }
  int fd = shm_open(o.shmName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) {
    fmt::print(stderr, "kelpsim: create /dev/shm/{}: {}{}\n", o.shmName, std::strerror(errno),
               errno == EEXIST ? " (another host agent, or a stale one: -replace removes it)" : "");
    return false;
  }
  if (ftruncate(fd, transport::kRegionSize) != 0) {
    fmt::print(stderr, "kelpsim: size /dev/shm/{}: {}\n", o.shmName, std::strerror(errno));
    close(fd);
    shm_unlink(o.shmName.c_str());
    return false;
  }
  void* p = mmap(nullptr, transport::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    fmt::print(stderr, "kelpsim: map /dev/shm/{}: {}\n", o.shmName, std::strerror(errno));
    shm_unlink(o.shmName.c_str());
    return false;
  }
  o.region = static_cast<uint8_t*>(p);
  transport::StoreI32(o.region + transport::kUsedOffset, transport::kFirstItemOffset);
  sem_t* s = sem_open(o.semName.c_str(), O_CREAT | O_EXCL, 0600, 1);
  if (s == SEM_FAILED) {
    fmt::print(stderr, "kelpsim: create /dev/shm/sem.{}: {}{}\n", o.semName, std::strerror(errno),
               errno == EEXIST ? " (another host agent, or a stale one: -replace removes it)" : "");
    return false;
  }
  o.sem = s;
  return true;
}

// One drain: take the items under the semaphore, decode and print them outside it.
// Returns the number of items taken.
int64_t drainOnce(Objects& o) {
  while (sem_wait(o.sem) != 0) {
    if (errno != EINTR) {
      fmt::print(stderr, "kelpsim: semaphore wait: {}\n", std::strerror(errno));
      return 0;
    }
  }
  kelpsim::Drained d = kelpsim::DrainRegion(o.region, transport::kRegionSize);
  sem_post(o.sem);

  for (const auto& p : d.problems) {
    fmt::print(stderr, "kelpsim: region: {}\n", p);
  }
  for (const auto& item : d.items) {
    auto decoded = kelpsim::DecodeItem(item);
    for (const auto& line : decoded.lines) {
      fmt::print(stdout, "{}\n", line);
    }
    if (!decoded.error.empty()) {
      fmt::print(stderr, "kelpsim: item of {} bytes: {}\n", item.size(), decoded.error);
    }
  }
  std::fflush(stdout);
  return int64_t(d.items.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string shmName;
  std::string semName;
  int64_t intervalMs = 0;
  int64_t maxItems = 0;
  int64_t timeoutMs = 0;
  bool replace = false;
  lumo::FlagSet flags("kelpsim", std::cerr);
  flags.String("shm", &shmName, std::string(transport::kDefaultShmName), "shared-memory object name");
  flags.String("sem", &semName, std::string(transport::kDefaultSemName), "semaphore name");
  flags.Int("interval_ms", &intervalMs, 100, "drain interval in milliseconds");
  flags.Int("items", &maxItems, 0, "exit after draining this many items (0: run until a signal)");
  flags.Int("timeout_ms", &timeoutMs, 0,
            "exit after this many milliseconds (0: no limit); "
            "status 1 when -items were not all received");
  flags.Bool("replace", &replace, false, "remove existing objects of the same names first");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case lumo::FlagSet::Outcome::kHelp:
      return 0;
    case lumo::FlagSet::Outcome::kError:
      return 2;
    case lumo::FlagSet::Outcome::kOk:
      break;
  }
  if (intervalMs <= 0) {
    intervalMs = 100;
  }

  // Signals are taken synchronously between drains, so a drain is never cut short.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigset_t waitSignals = stopSignals;
  sigaddset(&waitSignals, SIGUSR1);
  sigprocmask(SIG_BLOCK, &waitSignals, nullptr);

  Objects objects{shmName, semName};
  if (!create(objects, replace)) {
    return 1;
  }
  fmt::print(stderr, "kelpsim: ready shm=/dev/shm/{} sem=/dev/shm/sem.{}\n", shmName, semName);
  std::fflush(stderr);

  using Clock = std::chrono::steady_clock;
  const auto deadline =
      timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point::max();
  int64_t received = 0;
  while (true) {
    received += drainOnce(objects);
    if (maxItems > 0 && received >= maxItems) {
      return 0;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      return maxItems > 0 ? 1 : 0;
    }
    auto wait = std::min<Clock::duration>(std::chrono::milliseconds(intervalMs), deadline - now);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    int sig = sigtimedwait(&waitSignals, nullptr, &ts);
    if (sig == SIGUSR1) {
      while (sem_wait(objects.sem) != 0 && errno == EINTR) {
      }
      fmt::print(stderr, "kelpsim: holding the semaphore\n");
      std::fflush(stderr);
      while (sigwaitinfo(&stopSignals, nullptr) < 0) {
      }
      sem_post(objects.sem);
      return 0;
    }
    if (sig > 0) {
      // What was pushed before the signal still gets printed.
      drainOnce(objects);
      return 0;
    }
  }
}
