// Ring log figures beside yardsticks measured in the same run:
//   1. RingLogWriter records/s (batches of 1024 to a file on /dev/shm) against plain pwrite of
//      the same 64 KiB batches to the same file;
//   2. the manager's per-record export check for records under the threshold and while off;
//   3. lumo_decode text and CSV of a full-size ring file against xxd of the same file, with
//      the decoder's peak RSS;
//   4. migrating a full, wrapped ring file to twice its size (256 -> 512 MiB, 512 -> 1024 MiB):
//      the peak RSS growth of the process during NewRingLogWriter, and its time against a plain
//      pread/pwrite copy of the same bytes.
//
// Usage: ringlog_bench [--records N] [--no-decode] [--no-migration] [--dir /dev/shm]
//   --records N  records in the decoded file (default 16777215, a full 1 GiB file)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/ringlog/format.h"
#include "internal/ringlog/manager.h"
#include "internal/ringlog/writer.h"

extern char** environ;

namespace {

using namespace lumo;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

ringlog::Record sampleRecord(uint32_t n, uint64_t baseNs, std::mt19937_64& rng) {
  ringlog::Record r;
  const uint8_t src[] = {10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  const uint8_t dst[] = {10, 0, 0, 2};
  r.QuadKey = models::QuadKey{models::IPAddress::FromIPv4(src), models::IPAddress::FromIPv4(dst), 8080,
                              static_cast<uint16_t>((n >> 16 & 0xff) << 8 | 0x50)};
  r.Stage0Localtime = baseNs + uint64_t{n} * 1000000;  // one record per millisecond
  r.Stage2TsKey = static_cast<uint32_t>(rng());
  r.Stage2Localtime = r.Stage0Localtime + 10000000 + rng() % 500000000;
  r.StageCount = 2;
  r.TriggerStageInterval = static_cast<uint8_t>(1 + n % 8);
  return r;
}

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// 1. Writer against pwrite.

struct WriterFigures {
  double writerRps = 0;
  double pwriteRps = 0;
};

WriterFigures benchWriter(const std::string& dir) {
  // At 64 bytes a record, 16 Mi records go 16 times round the 1 Mi slots, so a timed run mostly
  // measures overwriting and wrapping, not growing the file.
  const int64_t dataSize = int64_t{64} << 20;      // 1 Mi slots
  const int64_t totalRecords = int64_t{16} << 20;  // 1 GiB through each path
  std::string path = dir + "/lumo_bench_writer.ring";
  // Starts without a file left by an earlier run, whose size and contents NewRingLogWriter might
  // otherwise take over.
  std::filesystem::remove(path);

  std::mt19937_64 rng(1);
  std::vector<ringlog::Record> recs;
  for (uint32_t i = 0; i < ringlog::flushBatchSize; i++) {
    recs.push_back(sampleRecord(i, 1700000000000000000ULL, rng));
  }
  // The pwrite path sends this one batch, encoded beforehand, so its rate is the bare cost of the
  // write calls. The writer is given the same records unencoded.
  std::vector<uint8_t> batch(static_cast<size_t>(ringlog::flushBatchSize * ringlog::RecordSize));
  for (size_t i = 0; i < recs.size(); i++) {
    ringlog::EncodeRecord(recs[i], batch.data() + i * ringlog::RecordSize);
  }

  auto writer = ringlog::NewRingLogWriter(path, dataSize);
  if (!writer) {
    std::fprintf(stderr, "writer: %s\n", writer.error().message().c_str());
    std::exit(1);
  }
  // No O_CREAT, as the writer has just created the file. This second descriptor writes to it while
  // the writer stays open, which serves here because only the rates are used and the contents are
  // never read back.
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) {
    die("open");
  }
  auto runWriter = [&] {
    auto t = Clock::now();
    for (int64_t i = 0; i < totalRecords; i++) {
      // The mask replaces a modulo and needs recs.size() to be a power of two; with 1024 records
      // index 1025 maps to 1.
      if (!(*writer)->WriteRecord(recs[static_cast<size_t>(i) & (recs.size() - 1)])) {
        std::fprintf(stderr, "write failed\n");
        std::exit(1);
      }
    }
    return static_cast<double>(totalRecords) / secondsSince(t);
  };
  auto runPwrite = [&] {
    auto t = Clock::now();
    int64_t offset = 0;
    for (int64_t i = 0; i < totalRecords / ringlog::flushBatchSize; i++) {
      if (pwrite(fd, batch.data(), batch.size(), ringlog::HeaderSize + offset) !=
          static_cast<ssize_t>(batch.size())) {
        die("pwrite");
      }
      offset += static_cast<int64_t>(batch.size());
      // Wraps when the next batch would not fit: after 1024 batches of 65536 bytes the offset
      // reaches 67108864 and goes back to 0.
      if (offset + static_cast<int64_t>(batch.size()) > dataSize) {
        offset = 0;
      }
    }
    return static_cast<double>(totalRecords) / secondsSince(t);
  };
  // Warm-up fills every page of the file once, then the two paths alternate; best of three.
  runPwrite();
  WriterFigures f;
  for (int round = 0; round < 3; round++) {
    f.writerRps = std::max(f.writerRps, runWriter());
    f.pwriteRps = std::max(f.pwriteRps, runPwrite());
  }
  close(fd);
  (void)(*writer)->Close();
  std::filesystem::remove(path);
  return f;
}

// ---------------------------------------------------------------------------------------------
// 2. The per-record export check.

struct CheckFigures {
  double underNs = 0;
  double offNs = 0;
  double plainNs = 0;
};

// A loop that touches the same records without the check, so the figures can be read as the
// check's own cost.
__attribute__((noinline)) uint64_t plainLoop(const std::vector<models::QuadInfo>& infos, int64_t n) {
  uint64_t sum = 0;
  for (int64_t i = 0; i < n; i++) {
    const auto& q = infos[static_cast<size_t>(i) & (infos.size() - 1)];
    sum += q.Line.Latency;
    // Makes the compiler treat sum as read and changed in each pass, so it can neither vectorize
    // the loop nor replace it by a shorter computation.
    asm volatile("" : "+r"(sum));
  }
  return sum;
}

// Kept out of line so the on and off cases run the same loop code and differ only in the manager
// passed in. The mask needs infos.size() to be a power of two, here 4096.
__attribute__((noinline)) void checkLoop(ringlog::RingLogManager& m,
                                         const std::vector<models::QuadInfo>& infos, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    m.CheckExceedAndWriteFromDelta(infos[static_cast<size_t>(i) & (infos.size() - 1)]);
  }
}

CheckFigures benchCheck(const std::string& dir) {
  const int64_t n = 400000000;
  std::mt19937_64 rng(2);
  const models::StageType stages[] = {models::SendAck,   models::SendDrv,      models::RecvL4,
                                      models::RecvTcp,   models::SendTcpWrite, models::SendQdisc,
                                      models::HostSched, models::HostSnd};
  std::vector<models::QuadInfo> infos(4096);
  for (auto& q : infos) {
    q.Line.RecordVersion = models::RelayVersionDelta;
    q.Line.Stage = stages[rng() % 8];
    q.Line.Latency = 1000 + rng() % 5000000;  // at most 5 ms: under both thresholds
    q.Line.Localtime = 1700000000000000000ULL;
  }
  config::Config conf;
  conf.DelayExport = config::DelayExport{};
  conf.DelayExport->OutputDir = dir + "/lumo_bench_export";
  conf.DelayExport->ValidateAndSetDefaults();
  // Set after ValidateAndSetDefaults, so this value stands whatever the defaults are.
  conf.DelayExport->DiskQuotaMB = 1;
  // The first manager gets a config with DelayExport set, the second one where it is left unset.
  // The run stops below if the first is not enabled, since both figures would then describe the
  // off case.
  auto on = ringlog::NewRingLogManager(conf, nullptr);
  auto off = ringlog::NewRingLogManager(config::Config{}, nullptr);
  if (!on->IsEnabled()) {
    std::fprintf(stderr, "manager did not switch on\n");
    std::exit(1);
  }
  CheckFigures f{1e9, 1e9, 1e9};
  for (int round = 0; round < 3; round++) {
    auto t = Clock::now();
    checkLoop(*on, infos, n);
    f.underNs = std::min(f.underNs, secondsSince(t) * 1e9 / static_cast<double>(n));
    t = Clock::now();
    checkLoop(*off, infos, n);
    f.offNs = std::min(f.offNs, secondsSince(t) * 1e9 / static_cast<double>(n));
    t = Clock::now();
    volatile uint64_t sink = plainLoop(infos, n);
    (void)sink;
    f.plainNs = std::min(f.plainNs, secondsSince(t) * 1e9 / static_cast<double>(n));
  }
  std::filesystem::remove_all(dir + "/lumo_bench_export");
  return f;
}

// ---------------------------------------------------------------------------------------------
// 3. Decoder against xxd.

struct RunFigures {
  double seconds = 0;
  // User and system time of the program: on a machine shared with other work the wall time
  // includes the waits for a core.
  double cpuSeconds = 0;
  long maxRssKiB = 0;
  int64_t outputBytes = 0;
};

// Runs one program to its end with stdout sent to a file, and returns its times and peak memory.
// argv is taken by value because the spawn call wants pointers to writable strings. Wall time
// starts before the spawn, so it includes process start. A non-zero exit or a signal ends the
// whole benchmark, so a failed run gives no row. outputBytes is left 0 for the caller to fill in.
RunFigures runProgram(std::vector<std::string> argv, const std::string& stdoutPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  auto t = Clock::now();
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    die(argv[0].c_str());
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  // wait4 returns the usage of just this child; getrusage for children would mix in the programs
  // run before it.
  if (wait4(pid, &status, 0, &ru) != pid) {
    die("wait4");
  }
  RunFigures r;
  r.seconds = secondsSince(t);
  r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.maxRssKiB = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return r;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void benchDecode(const std::string& dir, int64_t records) {
  std::string ring = dir + "/lumo_bench_decode.ring";
  std::filesystem::remove(ring);
  auto t = Clock::now();
  {
    // The data area is sized for exactly the records written, so they fill it without wrapping. By
    // default that is 16777215 x 64 = 1073741760 bytes, one slot short of 1 GiB. The enclosing
    // block closes and destroys the writer before a decoder opens the file.
    auto writer = ringlog::NewRingLogWriter(ring, records * ringlog::RecordSize);
    if (!writer) {
      std::fprintf(stderr, "writer: %s\n", writer.error().message().c_str());
      std::exit(1);
    }
    std::mt19937_64 rng(3);
    for (int64_t i = 0; i < records; i++) {
      if (!(*writer)->WriteRecord(sampleRecord(static_cast<uint32_t>(i), 1709593689000000000ULL, rng))) {
        std::fprintf(stderr, "write failed\n");
        std::exit(1);
      }
    }
    (void)(*writer)->Close();
  }
  std::printf("generated %lld records (%.0f MiB) in %.1f s\n\n", static_cast<long long>(records),
              static_cast<double>(fileSize(ring)) / 1048576, secondsSince(t));

  struct Row {
    const char* name;
    RunFigures f;
  };
  std::vector<Row> rows;
  std::string out = dir + "/lumo_bench_decode.out";
  // Runs one command so that its output ends up in the same file either way: through stdout, or
  // through -output with stdout discarded. The size is read before the file is removed, and the
  // removal frees the space for the next run.
  auto measure = [&](const char* name, std::vector<std::string> argv, bool toStdout) {
    std::string target = toStdout ? out : "/dev/null";
    if (!toStdout) {
      argv.push_back("-output");
      argv.push_back(out);
    }
    RunFigures f = runProgram(std::move(argv), target);
    f.outputBytes = fileSize(out);
    std::filesystem::remove(out);
    rows.push_back({name, f});
  };
  measure("xxd", {"xxd", ring}, true);
  measure("lumo_decode text", {LUMO_DECODE_BIN, "-file", ring}, false);
  measure("lumo_decode csv", {LUMO_DECODE_BIN, "-file", ring, "-format", "csv"}, false);
  measure("lumo_decode text >stdout", {LUMO_DECODE_BIN, "-file", ring}, true);
  std::filesystem::remove(ring);

  // Relies on xxd having been measured first, since the ratios below divide by its figures: a
  // decoder at 0.8 s against xxd at 10 s shows 0.080x.
  double xxd = rows[0].f.seconds;
  double xxdCpu = rows[0].f.cpuSeconds;
  std::printf("%-26s | %8s | %8s | %12s | %10s | %9s | %9s | %9s\n", "decoder", "seconds", "CPU s",
              "records/s", "output MiB", "vs xxd", "CPU vs", "peak RSS");
  std::printf(
      "---------------------------+----------+----------+--------------+------------+-----------+-----------+"
      "-------"
      "---\n");
  for (const Row& r : rows) {
    std::printf("%-26s | %8.2f | %8.2f | %12.0f | %10.0f | %8.3fx | %8.3fx | %5ld MiB\n", r.name, r.f.seconds,
                r.f.cpuSeconds, static_cast<double>(records) / r.f.seconds,
                static_cast<double>(r.f.outputBytes) / 1048576, r.f.seconds / xxd, r.f.cpuSeconds / xxdCpu,
                r.f.maxRssKiB / 1024);
  }
  std::printf("\ngoal: lumo_decode time <= 0.1 x xxd, peak RSS < 64 MiB\n");
}

// ---------------------------------------------------------------------------------------------
// 4. Migration.

int64_t procStatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) {
    return -1;
  }
  char line[256];
  int64_t value = -1;
  size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      value = std::atoll(line + len + 1);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// A ring of dataSize bytes filled one and a third times, so it is wrapped with its oldest
// record in the middle of the area.
void fillWrappedRing(const std::string& path, int64_t dataSize) {
  std::filesystem::remove(path);
  auto writer = ringlog::NewRingLogWriter(path, dataSize);
  if (!writer) {
    std::fprintf(stderr, "writer: %s\n", writer.error().message().c_str());
    std::exit(1);
  }
  std::mt19937_64 rng(5);
  // A ring of 300 slots gets 400 records: the last 100 overwrite slots 0 to 99, and the oldest
  // record left is number 100 in slot 100.
  int64_t records = dataSize / ringlog::RecordSize * 4 / 3;
  for (int64_t i = 0; i < records; i++) {
    if (!(*writer)->WriteRecord(sampleRecord(static_cast<uint32_t>(i), 1709593689000000000ULL, rng))) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  if (!(*writer)->Close()) {
    std::fprintf(stderr, "close failed\n");
    std::exit(1);
  }
}

struct MigrationFigures {
  double seconds = 0;
  int64_t rssGrowthKiB = 0;
};

// Migrates path to newDataSize in a child process, whose peak RSS is reset before it starts.
MigrationFigures migrateInChild(const std::string& path, int64_t newDataSize) {
  int fds[2];
  if (pipe(fds) != 0) {
    die("pipe");
  }
  // A child gives the measurement a high-water mark of its own. It leaves by _exit so that stdio
  // text buffered before the fork, such as the table header, is not printed twice.
  pid_t pid = fork();
  if (pid < 0) {
    die("fork");
  }
  if (pid == 0) {
    close(fds[0]);
    FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) {
      std::fputs("5", clear);  // resets VmHWM to the current RSS
      std::fclose(clear);
    }
    MigrationFigures f;
    // Taken after the reset. The growth is the later peak minus this value, so a process at 20 MiB
    // that peaks at 52 MiB reports 32 MiB.
    int64_t before = procStatusKiB("VmRSS");
    auto t = Clock::now();
    auto writer = ringlog::NewRingLogWriter(path, newDataSize);
    f.seconds = secondsSince(t);
    f.rssGrowthKiB = procStatusKiB("VmHWM") - before;
    // A ring that kept its old size does not count as migrated.
    if (!writer || (*writer)->Header().DataSize != newDataSize) {
      _exit(1);
    }
    (void)write(fds[1], &f, sizeof f);
    _exit(0);
  }
  // With this copy of the write end closed, read returns 0 when the child exits without sending
  // figures, and the size check below catches it. The struct goes through the pipe as raw bytes,
  // which works because both ends are the same program.
  close(fds[1]);
  MigrationFigures f;
  ssize_t got = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "migration failed\n");
    std::exit(1);
  }
  return f;
}

// The yardstick: the same bytes copied with pread/pwrite in 1 MiB chunks into a new file.
double plainCopySeconds(const std::string& from, const std::string& to) {
  auto t = Clock::now();
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    die("open");
  }
  std::vector<char> buf(1 << 20);
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(in, buf.data(), buf.size(), off);
    if (n <= 0) {
      break;
    }
    if (pwrite(out, buf.data(), static_cast<size_t>(n), off) != n) {
      die("pwrite");
    }
    off += n;
  }
  (void)fsync(out);
  close(in);
  close(out);
  // Taken after the fsync and before the removal, so deleting the copy is not timed.
  double s = secondsSince(t);
  std::filesystem::remove(to);
  return s;
}

void benchMigration(const std::string& dir) {
  constexpr int64_t kMiB = 1048576;
  std::string ring = dir + "/lumo_bench_migrate.ring";
  std::printf("ring migration of a full, wrapped file to twice its size (in %s)\n", dir.c_str());
  std::printf("%-16s | %14s | %8s | %15s | %8s\n", "migration", "peak RSS growth", "seconds",
              "plain copy (s)", "ratio");
  std::printf("-----------------+-----------------+----------+-----------------+---------\n");
  for (auto [fromMiB, toMiB] : {std::pair<int64_t, int64_t>{256, 512}, {512, 1024}}) {
    // The header is taken off the data size, so the whole file is 256 or 512 MiB. Each round
    // starts from a new ring, since fillWrappedRing removes the one migrated before.
    fillWrappedRing(ring, fromMiB * kMiB - ringlog::HeaderSize);
    // The copy has to come first: it reads the ring at its old size, and the migration changes
    // that file.
    double copy = plainCopySeconds(ring, ring + ".copy");
    MigrationFigures f = migrateInChild(ring, toMiB * kMiB - ringlog::HeaderSize);
    std::printf("%5lld -> %4lld MiB | %11.1f MiB | %8.2f | %15.2f | %7.2fx\n",
                static_cast<long long>(fromMiB), static_cast<long long>(toMiB),
                static_cast<double>(f.rssGrowthKiB) / 1024, f.seconds, copy, f.seconds / copy);
  }
  std::filesystem::remove(ring);
  std::printf("goal: peak RSS growth <= 64 MiB for each\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t records = 16777215;
  bool decode = true;
  bool migration = true;
  std::string dir = "/dev/shm";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      records = std::atoll(argv[++i]);
    } else if (a == "--no-decode") {
      decode = false;
    } else if (a == "--no-migration") {
      migration = false;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--records N] [--no-decode] [--no-migration] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }

  // Each benchmark removes its files before the next one starts, so under /dev/shm they do not
  // hold memory at the same time.
  WriterFigures w = benchWriter(dir);
  std::printf("ring writer, 1 GiB in batches of 1024 records to %s (best of 3)\n", dir.c_str());
  std::printf("%-22s | %14s | %10s\n", "path", "records/s", "GB/s");
  std::printf("-----------------------+----------------+-----------\n");
  // Counts 64 bytes a record and decimal gigabytes: 100 million records/s print as 6.40 GB/s.
  std::printf("%-22s | %14.0f | %10.2f\n", "RingLogWriter", w.writerRps, w.writerRps * 64 / 1e9);
  std::printf("%-22s | %14.0f | %10.2f\n", "pwrite 64 KiB", w.pwriteRps, w.pwriteRps * 64 / 1e9);
  std::printf("ratio writer / pwrite: %.2f (goal >= 0.7)\n\n", w.writerRps / w.pwriteRps);

  CheckFigures c = benchCheck(dir);
  std::printf("CheckExceedAndWriteFromDelta, records under the threshold (best of 3)\n");
  std::printf("%-22s | %8s | %14s\n", "case", "ns/rec", "records/s");
  std::printf("-----------------------+----------+---------------\n");
  std::printf("%-22s | %8.2f | %14.0f\n", "export on, under", c.underNs, 1e9 / c.underNs);
  std::printf("%-22s | %8.2f | %14.0f\n", "export off", c.offNs, 1e9 / c.offNs);
  std::printf("%-22s | %8.2f | %14.0f\n", "loop without check", c.plainNs, 1e9 / c.plainNs);
  std::printf("\n");

  if (migration) {
    benchMigration(dir);
  }
  if (decode) {
    benchDecode(dir, records);
  }
  return 0;
}
