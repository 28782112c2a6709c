/*
 * Tests the agent from two sides. Some tests run the built program as a child process and judge it
 * by exit status, output and log file; others call the reload and warning functions in-process,
 * with a fake clock where time matters. Most share a fixture that owns a directory, writes the
 * configuration into it and reads the log back, polling for expected lines while an agent runs. A
 * derived fixture waits until a started agent reports that it takes signals, and kills what a
 * failed test left running. The configuration has to be written before a start or a reload, and
 * the final log is read once the process has ended or the reload has returned.
 */
#include "cmd/lumo/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of environ to the program; the spawn calls below pass it on so that
// the child gets this process's environment.
extern char** environ;

#include "internal/testing/emulator.h"
#include "internal/testing/fake_clock.h"
#include "internal/utils/run_command.h"

namespace lumo::agent {
namespace {

namespace fs = std::filesystem;

// Gives a test a directory of its own, removed at the end, with the configuration and the log at
// fixed names inside it. The helpers that start and stop processes are here too, while killing
// leftovers is left to RunningAgent.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run side by side apart. Tests within one process run in
    // turn and reuse the path, which TearDown has emptied by then.
    dir_ = fs::temp_directory_path() / ("lumo_agent_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the one configuration file of the test and returns its path, which is the same on
  // each call. A second call is therefore how a test changes what a running agent, or the next
  // ReloadOnce, will read.
  std::string WriteConf(const std::string& content) {
    std::string path = (dir_ / "conf.yaml").string();
    // The temporary stream closes at the end of this statement, so the whole content is in the
    // file before the path is returned.
    std::ofstream(path, std::ios::trunc) << content;
    return path;
  }
  std::string LogPath() const { return (dir_ / "agent.log").string(); }
  // The log as it is now; an empty string while the file does not exist yet, so pollers can call
  // this before the agent has opened it.
  std::string ReadLog() const {
    std::ifstream in(LogPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // async_write is off so that a line can be read back without waiting for a flush. The text ends
  // inside the log mapping: a key appended with four spaces joins it, and one without indentation
  // opens a new top-level section.
  std::string SyncLogConf(int level) const {
    return "global:\n  log:\n    level: " + std::to_string(level) +
           "\n    enable_file: true\n    async_write: false\n    file_path: " + LogPath() + "\n";
  }
  // The results in this test's directory: an agent started with the default output directory
  // holds it, and an agent of a test running beside this one could not start.
  std::string OwnResults() const {
    // A complete top-level section, so it can stand before the global section; AgentConf puts it
    // first to leave the log keys at the end.
    return "parser:\n  level: default\n  output_dir: " + (dir_ / "results").string() + "\n";
  }
  // SyncLogConf with OwnResults; further log keys may follow it, as they may follow SyncLogConf.
  std::string AgentConf(int level) const { return OwnResults() + SyncLogConf(level); }

  // The agent binary with args, standard output on stdoutFd when given. argv[0] may name a
  // wrapper (sh).
  pid_t Spawn(std::vector<std::string> argv, int stdoutFd = -1) {
    // posix_spawnp wants an array of mutable char pointers that ends in a null. The pointers lead
    // into argv, taken by value, which outlives the call.
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
      // Carried out in the child only; the test's own standard output stays as it is.
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    }
    pid_t pid = 0;
    // The p variant looks a name without a slash, such as sh, up in PATH. A failure is the return
    // value, not errno.
    EXPECT_EQ(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    pids_.push_back(pid);
    return pid;
  }
  // Waits up to 30 s for text in the log.
  bool WaitForLog(const std::string& text) {
    // 3000 tries 10 ms apart make the 30 s. The whole log is searched each time, so a line from an
    // earlier agent in the same file counts as well.
    for (int i = 0; i < 3000; i++) {
      if (ReadLog().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Sends sig and waits for the process; its wait status.
  int StopWith(pid_t pid, int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // Once waitpid has reaped the child, the system may give its number to another process, which
    // TearDown would then kill.
    std::erase(pids_, pid);
    return status;
  }
  // Descriptors of process pid open on path.
  int OpenOn(pid_t pid, const std::string& path) {
    int n = 0;
    std::error_code ec;
    // Entries here are symbolic links to what the descriptors refer to. With ec given, a process
    // that is already gone yields an empty range and the count 0, and a descriptor closed in the
    // meantime reads as an empty path that does not match.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      if (fs::read_symlink(e.path(), ec) == path) {
        n++;
      }
    }
    return n;
  }

  fs::path dir_;
  std::vector<pid_t> pids_;  // killed at the end if a test failed before stopping them
};

// The agent as the unit runs it, but with the given configuration text.
class RunningAgent : public AgentTest {
 protected:
  // The skip comes before the directory is made. The base SetUp has to be called by hand because
  // this one overrides it.
  void SetUp() override {
    if (UnderEmulator()) {
      GTEST_SKIP() << "starts the agent as a child process, which the emulator cannot";
    }
    AgentTest::SetUp();
  }
  // Waits for each killed child before the directory is removed, since an agent still ending could
  // otherwise go on writing into it.
  void TearDown() override {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    AgentTest::TearDown();
  }
  // Writes conf, starts the agent on it and returns when it is ready for signals. The line waited
  // for is an INFO line, so conf must log at level 0 or 1; at a higher level the wait runs its
  // full 30 s and the test fails.
  pid_t Start(const std::string& conf, int stdoutFd = -1) {
    pid_t pid = Spawn({LUMO_BINARY, "-conf", WriteConf(conf)}, stdoutFd);
    // Logged at INFO once the stop and reload signals are taken.
    EXPECT_TRUE(WaitForLog("INFO: kernelstatus: started")) << ReadLog();
    return pid;
  }
};

// Level 0 is needed because the line that confirms the reload is a DEBUG line.
TEST_F(RunningAgent, SighupReloadsAtOnceAndSigintStops) {
  pid_t pid = Start(AgentConf(0));
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  // Well before the 30 s period.
  EXPECT_TRUE(
      WaitForLog("DEBUG: config hot reloaded and updated to collector/parser/self_monitor/kernelstatus"))
      << ReadLog();
  EXPECT_NE(ReadLog().find("INFO: SIGHUP received, reloading config\n"), std::string::npos);
  int status = StopWith(pid, SIGINT);
  // WIFEXITED tells a normal return from death by the signal: without a handler, SIGINT would end
  // the process and no exit status would exist.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadLog().find("INFO: SIGINT received, shutting down\n"), std::string::npos) << ReadLog();
}

// The shutdown line goes to the logger that the reload put in place. With a flush interval of
// 600000 ms it can reach the file during this test only if the shutdown closes that logger too.
TEST_F(RunningAgent, LinesOfALoggerReplacedByAReloadAreWrittenAtShutdown) {
  pid_t pid = Start(AgentConf(1));
  // Asynchronous now: a new logger that writes only every ten minutes, or when closed.
  WriteConf(
      "global:\n  log:\n    level: 1\n    enable_file: true\n    async_write: true\n"
      "    flush_interval_ms: 600000\n    file_path: " +
      LogPath() + "\n");
  // The new logger's lines cannot be polled for, as they stay in memory. The second descriptor on
  // the log file is the visible sign that the reload has replaced the logger.
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  // The new logger opens the log file beside the start logger.
  for (int i = 0; i < 3000 && OpenOn(pid, LogPath()) < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two, because the start logger stays open beside its replacement until the agent ends.
  ASSERT_EQ(OpenOn(pid, LogPath()), 2);
  int status = StopWith(pid, SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadLog().find("INFO: SIGTERM received, shutting down\n"), std::string::npos) << ReadLog();
}

// Writing to a pipe that has no reader raises SIGPIPE, which ends a process by default. The exit
// status 0 and the shutdown line in the file show that the agent outlives this and that its file
// output goes on.
TEST_F(RunningAgent, StandardOutputWithoutAReaderIsNotFatal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the reader is gone before the agent writes
  // The four spaces make enable_stdout one more key of the log mapping that AgentConf leaves open.
  pid_t pid = Start(AgentConf(0) + "    enable_stdout: true\n", fds[1]);
  // The child has its own copy of the write end by now.
  close(fds[1]);
  int status = StopWith(pid, SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadLog().find("INFO: SIGTERM received, shutting down\n"), std::string::npos) << ReadLog();
}

// A second agent on the same files stops before it opens, attaches or writes anything, and
// names the running one; once that one is gone (even killed) the next start runs.
TEST_F(RunningAgent, SecondAgentOnTheSameFilesExitsNamingTheFirst) {
  fs::create_directories(dir_ / "out");
  const std::string conf =
      SyncLogConf(1) + "parser:\n  level: default\n  output_dir: " + (dir_ / "out").string() + "\n";
  pid_t first = Start(conf);
  // RunCommand returns once the second agent has ended, while the first still runs on the same
  // configuration, log file included.
  auto second = RunCommand({LUMO_BINARY, "-conf", WriteConf(conf)}, {.mergeStderr = true});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->exitStatus, 2);
  EXPECT_EQ(second->out, "start failed: another agent (pid " + std::to_string(first) +
                             ") is running: it holds " + (dir_ / "out").string() + " (parser.output_dir)\n");
  const std::string log = ReadLog();
  // The first and the last occurrence are at the same place, so the start line is there no more
  // than once: the second agent left nothing in the shared log.
  EXPECT_EQ(log.find("starting"), log.rfind("starting")) << "the second agent logged:\n" << log;

  // SIGKILL cannot be handled, so the agent gets no chance to release anything. The next start can
  // succeed only if its hold on the directory ends with the process.
  StopWith(first, SIGKILL);
  // The killed agent's "kernelstatus: started" would satisfy that wait at once, and SIGTERM could
  // then arrive before the new agent handles it.
  fs::resize_file(LogPath(), 0);  // Start waits for the next agent's own lines
  pid_t next = Start(conf);
  int status = StopWith(next, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// "Max open files" of process pid: soft and hard.
std::pair<std::string, std::string> DescriptorLimits(pid_t pid) {
  // A line reads like "Max open files  64  4096  files". The label itself contains spaces, so it
  // is cut off first and the next two fields are soft and hard. Without such a file or line, both
  // strings are empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

// Start cannot lower a limit first, so a shell does it: ulimit -Sn sets the soft limit alone to 64
// and leaves the hard one. exec then turns the shell into the agent under the same pid, which is
// what lets the log line and the limits be looked up by the pid from Spawn. $0 and $1 are the two
// arguments after the script.
TEST_F(RunningAgent, RaisesTheSoftDescriptorLimitToTheHardOne) {
  std::string conf = WriteConf(AgentConf(0));
  pid_t pid = Spawn({"sh", "-c", "ulimit -Sn 64 && exec \"$0\" -conf \"$1\"", LUMO_BINARY, conf});
  ASSERT_TRUE(WaitForLog("DEBUG: pid: " + std::to_string(pid))) << ReadLog();
  auto [soft, hard] = DescriptorLimits(pid);
  EXPECT_NE(soft, "64");
  EXPECT_EQ(soft, hard);
  int status = StopWith(pid, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Errors before the agent runs end with status 2, help and version with 0. Standard error is
// merged into the output, so the exact comparisons also show that nothing else was printed.
TEST_F(AgentTest, CommandLineErrorsAndHelp) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "starts our program as a child process, which the emulator cannot";
  }
  std::string missing = (dir_ / "missing.yaml").string();
  auto r = RunCommand({LUMO_BINARY, "-conf", missing}, {.mergeStderr = true});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exitStatus, 2);
  EXPECT_EQ(r->out, "load config failed: read config file " + missing + " failed: open " + missing +
                        ": no such file or directory\n");

  auto help = RunCommand({LUMO_BINARY, "-h"}, {.mergeStderr = true});
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->exitStatus, 0);
  EXPECT_EQ(help->out,
            "extending ts user cmdline tool\nusage : lumo_agent [ Options ]\nOptions:\n"
            "  -conf string\n    \tapplication config file path (default \"../config/conf.yaml\")\n"
            "  -version\n    \tprint the version and exit\n");

  auto version = RunCommand({LUMO_BINARY, "-version"}, {.mergeStderr = true});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->exitStatus, 0);
  EXPECT_EQ(version->out, std::string("lumo ") + AgentVersionText + "\n");

  auto bad = RunCommand({LUMO_BINARY, "-nope"}, {.mergeStderr = true});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->exitStatus, 2);
  // rfind with position 0 matches only at the very beginning, so this checks the first line and
  // leaves open what follows it.
  EXPECT_EQ(bad->out.rfind("flag provided but not defined: -nope\n", 0), 0u) << bad->out;

  auto noValue = RunCommand({LUMO_BINARY, "-conf"}, {.mergeStderr = true});
  ASSERT_TRUE(noValue.has_value());
  EXPECT_EQ(noValue->exitStatus, 2);

  // The file is turned on without a path. LoadConfig accepts that and the global entity refuses
  // it, hence a message with another prefix than that of the missing file above. The path is also
  // given as -conf=path here, the other accepted spelling.
  std::string badLog = WriteConf(OwnResults() + "global:\n  log:\n    enable_file: true\n");
  auto entityFail = RunCommand({LUMO_BINARY, "-conf=" + badLog}, {.mergeStderr = true});
  ASSERT_TRUE(entityFail.has_value());
  EXPECT_EQ(entityFail->exitStatus, 2);
  EXPECT_EQ(entityFail->out, "load global entity failed: file path is empty\n");
}

// The endpoint's TLS or authentication must not be dropped silently: a web configuration file
// that does not load stops the agent.
TEST_F(AgentTest, AnExporterWebConfigThatDoesNotLoadIsAStartError) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "starts our program as a child process, which the emulator cannot";
  }
  const std::string web = (dir_ / "web.yml").string();
  // The user's value is the word plain where a bcrypt hash is required.
  std::ofstream(web) << "basic_auth_users: {alice: plain}\n";
  // The agent's own configuration is valid. The fault lies in the file it names, which is read
  // when the endpoint starts, so the error begins with "start metrics exporter failed" and not
  // with "load config failed".
  const std::string conf =
      WriteConf(AgentConf(0) + "exporter:\n  listen: 127.0.0.1:1\n  web_config_file: " + web + "\n");
  auto r = RunCommand({LUMO_BINARY, "-conf", conf}, {.mergeStderr = true});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exitStatus, 2);
  EXPECT_NE(r->out.find("start metrics exporter failed: web config " + web +
                        ": basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$)\n"),
            std::string::npos)
      << r->out;
}

TEST_F(AgentTest, StartsLogsAndStopsOnSigterm) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "starts our program as a child process, which the emulator cannot";
  }
  std::string conf = WriteConf(AgentConf(0));
  std::string binary = LUMO_BINARY;
  // The pointers lead into binary and conf, which must stay unchanged until the spawn has
  // returned.
  char* args[] = {binary.data(), const_cast<char*>("-conf"), conf.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, args, environ), 0);

  // The start logger writes synchronously: the pid line shows the agent is up.
  std::string want = "DEBUG: pid: " + std::to_string(pid);
  for (int i = 0; i < 3000 && ReadLog().find(want) == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ReadLog().find(want), std::string::npos) << ReadLog();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read after waitpid, when the process can add no more lines.
  std::string log = ReadLog();
  EXPECT_NE(
      log.find(std::string("INFO: lumo ") + AgentVersionText + " starting, configuration " + conf + "\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO: SIGTERM received, shutting down\n"), std::string::npos) << log;
}

// Goes through one logger's life: DEBUG is dropped at level 1, written after a reload to level 0,
// and still written after a reload that fails.
TEST_F(AgentTest, ReloadAppliesGlobalSectionAndKeepsItOnFailure) {
  std::string conf = WriteConf(AgentConf(1));
  auto loaded = config::LoadConfig(conf);
  ASSERT_TRUE(loaded.has_value());
  auto entity = config::LoadGlobalEntity(*loaded->Global);
  ASSERT_TRUE(entity.has_value()) << entity.error();
  ReloadState state{*entity};
  // Kept so that the logger after the reloads can be compared with this one by pointer.
  auto logger = state.entity->Logger();

  logger->Debugf("before reload");
  WriteConf(AgentConf(0));
  FakeClock clock;
  std::stop_source stop;
  // Three reload periods, then stop: the fake clock's sleeps return at once.
  int rounds = 0;
  std::jthread task([&] {
    // Rounds 1, 2 and 3 each reload; the fourth sleep raises the counter to 4 and ends the loop.
    // The three reloads read the same file, so applying an unchanged configuration again is
    // covered as well.
    while (clock.SleepFor(ReloadInterval, stop.get_token()) && ++rounds <= 3) {
      ReloadOnce(conf, state);
    }
  });
  // The state belongs to one thread at a time, so the task has to end before the test reads the
  // entity.
  task.join();
  EXPECT_EQ(state.entity->Logger(), logger) << "a level change is applied in place";
  logger->Debugf("after reload");

  // The level must be spelled in lower case, so ALL is refused. The empty global section would
  // have changed the logger if a part of the file had been applied before the refusal.
  WriteConf("global: {}\nparser: {level: ALL}\n");
  ReloadOnce(conf, state);
  logger->Debugf("still debug");
  (void)logger->Close();

  std::string log = ReadLog();
  EXPECT_EQ(log.find("before reload"), std::string::npos);
  EXPECT_NE(log.find("DEBUG: after reload"), std::string::npos);
  EXPECT_NE(log.find("DEBUG: config hot reloaded and updated to collector/parser/self_monitor/kernelstatus"),
            std::string::npos);
  EXPECT_NE(
      log.find(
          "ERROR: reload config failed: invalid parser.level: \"ALL\", valid values: \"default\", \"all\""),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("DEBUG: still debug"), std::string::npos);
}

// A file the next start would refuse is refused by a reload as well, with the start's reason,
// and the running settings stay.
TEST_F(AgentTest, ReloadRefusesWhatTheStartRefuses) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "starts our program as a child process, which the emulator cannot";
  }
  const std::string good = AgentConf(0);
  std::string conf = WriteConf(good);
  auto loaded = config::LoadConfig(conf);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto entity = config::LoadGlobalEntity(*loaded->Global);
  ASSERT_TRUE(entity.has_value()) << entity.error();
  ReloadState state{*entity};
  // At level 3 the start would log nothing, and the level shows what a reload kept.
  const std::string quiet = OwnResults() +
      "global:\n  log:\n    level: 3\n    enable_file: true\n    async_write: false\n    file_path: " +
      LogPath() + "\n";
  // A refused file and the exact line the start prints for it. The last case has a log file
  // without a path, which the global entity refuses and not the load.
  struct Case {
    std::string content;
    std::string reason;  // as the start says it
  } cases[] = {
      {quiet + "collector:\n  source: ebpf\n  ebpf:\n    send_path: bogus\n",
       "load config failed: unknown collector.ebpf.send_path \"bogus\" (valid values: auto, tstamp, trace)"},
      {quiet + "collector:\n  source: auto\n  ebpf:\n    send_path: Trace\n",
       "load config failed: unknown collector.ebpf.send_path \"Trace\" (valid values: auto, tstamp, trace)"},
      {quiet + "collector:\n  source: epbf\n",
       "load config failed: unknown collector.source \"epbf\" (valid values: module, ebpf, auto)"},
      {OwnResults() + "global:\n  log:\n    level: 3\n    enable_file: true\n    ring_buffer_size: 5\n",
       "load global entity failed: file path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteConf(c.content);
    // The same file goes through a real start first and then through ReloadOnce, so the two
    // reasons are compared on identical input.
    auto start = RunCommand({LUMO_BINARY, "-conf", conf}, {.mergeStderr = true});
    ASSERT_TRUE(start.has_value()) << start.error();
    EXPECT_EQ(start->exitStatus, 2);
    EXPECT_EQ(start->out, c.reason + "\n");

    ReloadOnce(conf, state);
    // A level 3 taken over from the refused file would suppress this line.
    state.entity->Logger()->Debugf("still at level 0");
    std::string log = ReadLog();
    // The reload has its own prefix in place of "load config failed: ", which is 20 characters
    // long. A reason from the global entity keeps its full text: "reload config failed: load
    // global entity failed: file path is empty".
    const std::string reason = c.reason.substr(c.reason.starts_with("load config failed: ") ? 20 : 0);
    EXPECT_NE(log.find("ERROR: reload config failed: " + reason + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG: still at level 0"), std::string::npos) << log;
  }
  (void)state.entity->Logger()->Close();
}

// Settings the rules replace are told at start, and by a reload only when they are new.
TEST_F(AgentTest, ReplacedSettingsAreToldOnce) {
  // 9 lies outside 1..5 and is replaced by 1, not cut to the nearest bound 5.
  std::string conf = WriteConf(SyncLogConf(1) + "collector:\n  interval_min: 9\n");
  auto loaded = config::LoadConfig(conf);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto entity = config::LoadGlobalEntity(*loaded->Global);
  ASSERT_TRUE(entity.has_value()) << entity.error();
  ReloadState state{*entity};
  // Logs the interval_min replacement and stores it in state, so the reload of the same file that
  // follows has nothing new to tell.
  LogStartNotes(*loaded, conf, state);
  ReloadOnce(conf, state);
  WriteConf(SyncLogConf(1) + "collector:\n  interval_min: 9\nparser:\n  granularity: Pod\n");
  // Only granularity is new here. The next call finds both replacements in state already, so each
  // line is expected once over the start and three reloads.
  ReloadOnce(conf, state);
  ReloadOnce(conf, state);
  (void)state.entity->Logger()->Close();

  std::string log = ReadLog();
  auto count = [&log](const std::string& line) {
    size_t n = 0;
    // Searching on from at + 1 moves past the match just counted; npos ends the loop.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      n++;
    }
    return n;
  };
  EXPECT_EQ(count("INFO: warning: configuration collector.interval_min: 9 is outside 1..5, using 1\n"), 1u)
      << log;
  EXPECT_EQ(
      count("INFO: warning: configuration parser.granularity: \"Pod\" is not \"host\" or \"pod\", using "
            "host\n"),
      1u)
      << log;
}

TEST_F(AgentTest, WarnsAboutOutputDirectoriesOthersCanChange) {
  // Mode 0755, set explicitly so that the result does not depend on the umask. The log file lies
  // in this directory, which must not cause a warning of its own.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::all);
  fs::create_directories(dir_ / "private");
  // The results directory is not made by the test. What others can change is its existing parent
  // with mode 0777, so the warning names both: the configured path and the directory that is open.
  std::string conf =
      WriteConf(SyncLogConf(1) + "parser:\n  output_dir: " + (dir_ / "open" / "results").string() +
                "\ndelay_export:\n  output_dir: " + (dir_ / "private").string() + "\n");
  auto loaded = config::LoadConfig(conf);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto entity = config::LoadGlobalEntity(*loaded->Global);
  ASSERT_TRUE(entity.has_value()) << entity.error();
  WarnAboutOpenOutputDirs(*loaded, *(*entity)->Logger());
  (void)(*entity)->Logger()->Close();

  std::string log = ReadLog();
  const std::string open = (dir_ / "open").string();
  EXPECT_NE(
      log.find(
          "INFO: output directory " + open + "/results can be changed by other users: " + open +
          " is writable by others (mode 0777); files the agent writes there could be planted or replaced\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("private"), std::string::npos) << log;
  // The space after the path matters: without it, the expected warning about open/results below
  // this directory would match too.
  EXPECT_EQ(log.find("output directory " + dir_.string() + " "), std::string::npos) << log;  // the log's own
}

// The check is about the file's mode alone, so the certificate and the key may hold any text.
// key_file is relative, and the message expected below shows it resolved against the directory of
// the web configuration file.
TEST_F(AgentTest, WarnsAboutATlsKeyEveryUserCanRead) {
  std::ofstream(dir_ / "server.crt") << "cert";
  std::ofstream(dir_ / "server.key") << "key";
  const std::string web = (dir_ / "web.yml").string();
  std::ofstream(web) << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  std::string conf = WriteConf(AgentConf(1));
  auto loaded = config::LoadConfig(conf);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto entity = config::LoadGlobalEntity(*loaded->Global);
  ASSERT_TRUE(entity.has_value()) << entity.error();
  // Mode 0600 first: this call must log nothing. The second call sees the same key with mode 0644.
  fs::permissions(dir_ / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  WarnAboutOpenWebConfigKey(web, *(*entity)->Logger());
  fs::permissions(dir_ / "server.key", fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
  WarnAboutOpenWebConfigKey(web, *(*entity)->Logger());
  (void)(*entity)->Logger()->Close();
  // Compares everything from the first INFO to the end of the log, so a warning from the first
  // call would make the text too long and fail the test.
  EXPECT_EQ(ReadLog().substr(ReadLog().find("INFO")),
            "INFO: warning: exporter web config " + web + ": TLS key " + (dir_ / "server.key").string() +
                " is readable by every user (mode 0644); make it readable by the agent only (chmod 600)\n");
}

// The clock stands still, so the period never ends and the missing file is not read. What is
// checked is the length of the wait and that a stop request ends it; otherwise join would hang.
TEST(RunReloadTask, ReloadsEveryThirtySecondsUntilStopped) {
  FakeClock clock(SysTime(std::chrono::seconds(0)), false);
  auto entity = config::LoadGlobalEntity(config::Global{});
  ASSERT_TRUE(entity.has_value());
  ReloadState state{*entity};
  std::jthread task([&](std::stop_token st) { RunReloadTask(st, clock, "/nonexistent/conf.yaml", state); });
  // A waiter on the clock means that the task is inside its sleep. A stop requested earlier could
  // end the task before it had recorded one.
  while (clock.Waiters() == 0) {
    std::this_thread::yield();
  }
  task.request_stop();
  task.join();
  ASSERT_FALSE(clock.Sleeps().empty());
  EXPECT_EQ(clock.Sleeps().front(), std::chrono::seconds(30));
}

// Reloads are counted by their log lines: one for a request made before the start, one for a
// request during the wait, and one for the period.
TEST_F(AgentTest, ReloadRequestReloadsWithoutWaitingForThePeriod) {
  std::string conf = WriteConf(AgentConf(0));
  auto loaded = config::LoadConfig(conf);
  ASSERT_TRUE(loaded.has_value());
  auto entity = config::LoadGlobalEntity(*loaded->Global);
  ASSERT_TRUE(entity.has_value());
  ReloadState state{*entity};
  FakeClock clock(SysTime(std::chrono::seconds(0)), false);  // time never moves by itself
  const std::string reloaded = "config hot reloaded";
  auto reloads = [&] {
    std::string log = ReadLog();
    size_t n = 0;
    for (size_t at = log.find(reloaded); at != std::string::npos; at = log.find(reloaded, at + 1)) {
      n++;
    }
    return n;
  };
  auto waitFor = [&](size_t n) {
    // Waits for the nth reload and also until the task sleeps again. If the clock were advanced
    // before that, the sleep would start from the new time and its period would not be over.
    for (int i = 0; i < 3000 && (reloads() < n || clock.Waiters() != 1); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Returns the real count and not whether n was reached, so a reload too many fails the
    // comparison as well.
    return reloads();
  };
  state.reloadNow.Request();  // before the task starts: taken by its first wait
  std::jthread task([&](std::stop_token st) { RunReloadTask(st, clock, conf, state); });
  EXPECT_EQ(waitFor(1), 1u);
  state.reloadNow.Request();
  EXPECT_EQ(waitFor(2), 2u);
  // No time has passed since the task started, so a whole interval is needed to end the wait.
  clock.Advance(ReloadInterval);  // the period still reloads as before
  EXPECT_EQ(waitFor(3), 3u);
  task.request_stop();
  task.join();
  // Counted again after the join: the stop request itself must not cause one more reload.
  EXPECT_EQ(reloads(), 3u);
}

}  // namespace
}  // namespace lumo::agent
