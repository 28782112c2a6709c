/*
 * Builds a disposable host out of a temporary directory, small shell stubs and a fixed clock. The
 * constructor points PATH and TZ at the fixture and the destructor puts them back; both belong to
 * the whole process, so hosts that overlap must end in reverse order of creation. A stub looks up
 * its answer in files on each run, so a test can change what a command says at any time by
 * rewriting them.
 */
#include "internal/checker/checker_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "internal/kernelstatus/status_parser.h"

namespace lumo::checker::testing {
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Tells apart the trees of one process, while the process id in the directory name tells apart
// test processes running side by side.
std::atomic<int> hostCounter{0};

// Answers from <stubs>/<program args>.out and .rc; an unknown argument list fails.
constexpr const char* kStubScript = R"SH(#!/bin/sh
key="${0##*/} $*"
d='@STUBS@'
if [ -f "$d/$key.out" ]; then
  /bin/cat "$d/$key.out"
  if [ -f "$d/$key.rc" ]; then exit "$(/bin/cat "$d/$key.rc")"; fi
  exit 0
fi
exit 1
)SH";

}  // namespace

FakeHost::FakeHost() {
  root_ = fs::temp_directory_path() /
          ("lumo_checker_" + std::to_string(getpid()) + "_" + std::to_string(hostCounter.fetch_add(1)));
  // A crashed earlier run whose process id has been reused may have left a tree of this name, and
  // its old stub answers would leak into this test.
  fs::remove_all(root_);
  fs::create_directories(root_ / "stubs");
  bin_ = root_ / "bin";
  fs::create_directories(bin_);
  std::string script = kStubScript;
  // The 7 is the length of "@STUBS@". The path lands between single quotes in the script, so it
  // must not contain one.
  script.replace(script.find("@STUBS@"), 7, (root_ / "stubs").string());
  for (const char* prog : {"lsmod", "sysctl", "lumoctl", "systemctl"}) {
    std::ofstream(bin_ / prog) << script;
    // The stubs need the execute bit to be run through PATH; a newly created stream file does not
    // have it.
    fs::permissions(bin_ / prog, fs::perms::owner_all);
  }
  // The old values are copied before setenv runs, since the pointers getenv returns may not
  // survive a change to the environment.
  if (const char* p = std::getenv("PATH")) {
    oldPath_ = p;
  }
  if (const char* tz = std::getenv("TZ")) {
    hadTZ_ = true;
    oldTZ_ = tz;
  }
  setenv("PATH", bin_.c_str(), 1);
  // POSIX writes the offset with its sign reversed, so "CST-8" is eight hours ahead of UTC. This
  // agrees with the "CST" times in the systemctl answers and the +08:00 stamps in the result file.
  setenv("TZ", "CST-8", 1);
  tzset();
  clock_ = std::make_unique<FakeClock>(Now());
}

FakeHost::~FakeHost() {
  setenv("PATH", oldPath_.c_str(), 1);
  if (hadTZ_) {
    setenv("TZ", oldTZ_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The error_code form keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

SysTime FakeHost::Now() {
  using namespace std::chrono;
  return SysTime(sys_days(year(2024) / 3 / 1)) + hours(4);  // 12:00 at +08:00
}

Options FakeHost::options() {
  Options o;
  o.defaultConfFile = ConfPath();
  o.statusPath = Path("sys/kernel/debug/lumo/status");
  o.moduleParamDir = Path("sys/module/lumo/parameters");
  o.unitFile = Path("usr/lib/systemd/system/lumo_agent.service");
  o.unitOverrideFile = Path("etc/systemd/system/lumo_agent.service");
  o.unitDropInDirs = {Path("usr/lib/systemd/system/lumo_agent.service.d"),
                      Path("run/systemd/system/lumo_agent.service.d"),
                      Path("etc/systemd/system/lumo_agent.service.d")};
  o.defaultOutputDir = Path("opt/lumo_agent/");
  o.kelpLockFile = Path("var/lib/kelp/kelp.lock");
  o.quarryPidFile = Path("usr/local/quarry/quarry-service.pid");
  o.marlPidFile = Path("usr/local/quarry/plugins/marl-taskchannel.pid");
  o.procDir = Path("proc");
  o.cgroupRoot = Path("sys/fs/cgroup");
  // The host keeps ownership of the clock, so the returned options must not outlive it.
  o.clock = clock_.get();
  return o;
}

// An existing file is replaced. rel must not begin with a slash, because joining an absolute path
// would discard root_ and write outside the tree.
std::string FakeHost::WriteFile(const std::string& rel, const std::string& content) {
  fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p.string();
}

void FakeHost::Remove(const std::string& rel) {
  fs::remove_all(root_ / rel);
}

std::string FakeHost::stubKey(const std::string& argv) const {
  // The script's key is "<program> <args joined by spaces>", so a bare program ends in a space.
  return argv.find(' ') == std::string::npos ? argv + " " : argv;
}

// argv becomes part of a file name, so it cannot contain a slash. The status file is written even
// for 0; otherwise a failure set earlier for the same arguments would stay in force.
void FakeHost::Command(const std::string& argv, const std::string& out, int rc) {
  std::string key = stubKey(argv);
  std::ofstream(root_ / "stubs" / (key + ".out"), std::ios::binary | std::ios::trunc) << out;
  std::ofstream(root_ / "stubs" / (key + ".rc"), std::ios::trunc) << rc;
}

// Forgetting an argument list that was never set is harmless, as fs::remove just reports that
// nothing was there.
void FakeHost::ForgetCommand(const std::string& argv) {
  std::string key = stubKey(argv);
  fs::remove(root_ / "stubs" / (key + ".out"));
  fs::remove(root_ / "stubs" / (key + ".rc"));
}

void FakeHost::RemoveProgram(const std::string& name) {
  fs::remove(bin_ / name);
}

// Built from the parser's own key table, so a key added there appears here without an edit.
std::string FakeHost::StatusText(const std::vector<std::string>& without) {
  std::string text = "# lumo status\n";
  for (auto key : kernelstatus::AllKnownKeys) {
    if (std::find(without.begin(), without.end(), key) == without.end()) {
      text += std::string(key) + ": 1\n";
    }
  }
  return text;
}

std::string FakeHost::HealthyConf(const std::string& outputDir) {
  return "global:\n"
         "  env: test\n"
         "collector:\n"
         "  interval_min: 1\n"
         "parser:\n"
         "  level: default\n"
         "  output_dir: " +
         outputDir +
         "\n"
         "  send_threshold_ms: 200\n"
         "  recv_threshold_ms: 10\n"
         "pusher:\n"
         "  push: false\n"
         "  method: kelp\n"
         "delay_export:\n"
         "  enabled: true\n"
         "  send_exceed_threshold_ms: 200\n"
         "  recv_exceed_threshold_ms: 10\n"
         "kernel:\n"
         "  rules:\n"
         "    - dir: out\n"
         "      src_ip: 10.0.0.1\n"
         "      src_ports: \"80,443\"\n"
         "resource_limit:\n"
         "  cpu_cores: \"0-1\"\n"
         "  cpu_usage_limit: 50\n"
         "  memory_limit: 512M\n";
}

// The entries depend on one another and must change together: the configuration, the unit and the
// cgroup files state the same limits, the rules match the lumoctl rows, and the times are set
// relative to Now().
void FakeHost::SetUpHealthy() {
  WriteFile("etc/lumo_agent.conf", HealthyConf(Path("out")));
  Command("lsmod", "Module                  Size  Used by\nlumo                  163840  0\n");
  Command("sysctl -n net.lumo.enable_lumo", "2\n");
  Command("sysctl -n net.lumo.monitor_mode", "0\n");
  Command("sysctl -n net.lumo.atomic_wrt", "2\n");
  Command("lumoctl list",
          "idx  dir  family  src          dst  sport  dport\n"
          "0    out  ipv4    10.0.0.1/32  any  80     any\n"
          "1    out  ipv4    10.0.0.1/32  any  443    any\n");
  WriteFile("sys/kernel/debug/lumo/status", StatusText());
  Command(
      "systemctl status lumo_agent",
      "● lumo_agent.service - lumo agent\n     Active: active (running) since Fri 2024-03-01 08:00:00 CST\n");
  Command("systemctl show lumo_agent --property=ActiveEnterTimestamp",
          "ActiveEnterTimestamp=Fri 2024-03-01 08:00:00 CST\n");
  WriteFile("var/lib/kelp/kelp.lock", "1234\n");
  // The s suffix keeps the embedded NUL bytes that separate arguments in cmdline; a plain literal
  // would be cut at the first one.
  WriteFile("proc/1234/cmdline", "/usr/local/kelp/bin/kelp\0-d\0"s);
  WriteFile("usr/local/quarry/quarry-service.pid", "2345");
  WriteFile("proc/2345/cmdline", "/usr/local/quarry/quarry-service\0"s);
  // This pid file has a NUL and a newline after its digits, unlike the other two.
  WriteFile("usr/local/quarry/plugins/marl-taskchannel.pid", "3456\0\n"s);
  WriteFile("proc/3456/cmdline", "marl-taskchannel");
  WriteFile("out/result",
            "[STATS]\n"
            "2024-03-01T11:58:00+08:00 \n"
            "tuple_cnt=0\n"
            "log_cnt=10\n"
            "DrvToL4Metrics: cnt=5 avg=12.50us max=20.00us exceed_thresh_cnt=0\n"
            "[STATS]\n"
            "2024-03-01T11:59:00+08:00 \n"
            "tuple_cnt=0\n"
            "log_cnt=12\n"
            "DrvToL4Metrics: cnt=5 avg=12.50us max=20.00us exceed_thresh_cnt=0\n"
            "TcpToAckMetrics: cnt=3 avg=100.25us max=200.00us exceed_thresh_cnt=1\n");
  // Modified at 11:59:00 local.
  struct timespec times[2];
  // 60 seconds before Now() equals the stamp of the last [STATS] block. The times must be set
  // after the write, which would otherwise leave the real clock's time on the file.
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(Now()) - 60;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, ResultPath().c_str(), times, 0);
  WriteFile("usr/lib/systemd/system/lumo_agent.service",
            "[Unit]\nDescription=lumo agent\n\n[Service]\nExecStart=/opt/lumo_agent/bin/lumo\n"
            "CPUAffinity=0-1\nCPUQuota=50%\nMemoryMax=512M\n");
  // 50000 of every 100000 microseconds is the 50% of CPUQuota, and 536870912 is 512 * 1024 * 1024,
  // the 512M of MemoryMax.
  WriteFile("sys/fs/cgroup/system.slice/lumo_agent.service/cpu.max", "50000 100000\n");
  WriteFile("sys/fs/cgroup/system.slice/lumo_agent.service/memory.max", "536870912\n");
}

}  // namespace lumo::checker::testing
