/*
 * Checks the push path at three depths: the exact protobuf bytes, the zlib stream, and whole
 * pushes through shared memory. The Channel fixture supplies a fixed identity and IPC names of its
 * own, and captures what the transport prints. Some tests create the region in this process and
 * read the item back by hand; others start kelpsim, which creates the region, decodes the items
 * and prints them as JSON lines. Those must wait for its ready line before pushing and collect its
 * output with Finish().
 */
#include "hostpush/sdk/push_data.h"

#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "internal/testing/emulator.h"
#include "internal/testing/fake_clock.h"

extern char** environ;

namespace lumo::sdk {
namespace {

namespace fs = std::filesystem;
using transport::kFirstItemOffset;
using transport::kRegionSize;
using transport::LoadI32;
using transport::StoreI32;

// The process id keeps parallel test runs apart, and the counter keeps names apart within one run.
std::string UniqueName(std::string_view kind) {
  static std::atomic<int> counter{0};
  return fmt::format("lumo-sdk-test-{}-{}-{}", kind, getpid(), counter++);
}

std::string Inflate(std::string_view in) {
  // The output is capped at 1 MiB; a stream that inflates to more fails the expectation below.
  std::string out(1 << 20, '\0');
  uLongf len = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(in.data()),
                       uLong(in.size())),
            Z_OK);
  out.resize(len);
  return out;
}

// Field numbers at the top level of an encoded message, in wire order.
std::vector<int> TopLevelFields(const std::string& bytes) {
  // Parsing without a schema keeps each field as it stood on the wire, so a repeated field shows
  // up once per element.
  google::protobuf::UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < set.field_count(); i++) {
    numbers.push_back(set.field(i).number());
  }
  return numbers;
}

pb::Metric Num(const std::string& name, double v) {
  pb::Metric m;
  m.set_name(name);
  m.set_num_value(v);
  return m;
}

TEST(WireBytes, ExplicitPresenceAndDefaults) {
  // A tag byte is the field number times 8 plus the wire type: 0x0a is field 1 with a length, 0x41
  // is field 8 as a 64-bit value. A value set to 0 is therefore still sent, as eight zero bytes.
  // "a" stands in a literal of its own because it is a hex digit and would otherwise join the \x01
  // escape.
  EXPECT_EQ(Num("a", 0).SerializeAsString(), std::string("\x0a\x01"
                                                         "a"
                                                         "\x41",
                                                         4) +
                                                 std::string(8, '\0'));

  pb::Metric text;
  text.set_name("v");
  text.set_str_value("");
  // An empty text is sent as well, as tag 0x4a (field 9) and length 0. The explicit size 5 keeps
  // the final zero byte, which a plain literal comparison would lose.
  EXPECT_EQ(text.SerializeAsString(), std::string("\x0a\x01v\x4a\x00", 5));
  pb::Metric unset;
  unset.set_name("v");
  EXPECT_EQ(unset.SerializeAsString(), "\x0a\x01v");

  pb::PluginData plugin;
  plugin.set_name("n");
  plugin.set_version("v");
  plugin.set_secret("");
  plugin.set_ip("");
  plugin.set_data_type(pb::QRMetricsType);
  plugin.add_data("x");
  // Unlike the metric values above, an empty secret and ip leave no bytes at all: only fields 1,
  // 2, 10 (0x50) and 11 (0x5a) appear.
  EXPECT_EQ(plugin.SerializeAsString(), "\x0a\x01n\x12\x01v\x50\x01\x5a\x01x");

  pb::MetricsData md;
  md.add_groups();
  EXPECT_EQ(md.SerializeAsString(), std::string("\x52\x00", 2));
  md.set_ts_ns(5);
  // The timestamp was set last but is written first, in field order: tag 0x09, eight little-endian
  // bytes, then the two bytes of the empty group, 11 in all.
  EXPECT_EQ(md.SerializeAsString(), std::string("\x09\x05\0\0\0\0\0\0\0\x52\x00", 11));
}

TEST(Compression, ZlibStreamAtDefaultLevel) {
  std::string data(10000, 'z');
  std::string c = zlibCompress(data);
  ASSERT_GE(c.size(), 2u);
  // The low four bits, 8, mean deflate; the high four, 7, mean a window of 2^(7+8) bytes, 32 KiB.
  EXPECT_EQ(uint8_t(c[0]), 0x78);
  EXPECT_EQ(uint8_t(c[1]), 0x9c) << "FLEVEL of the default level, no preset dictionary";
  EXPECT_EQ(Inflate(c), data);
  // Even empty input yields a header and a checksum, so an empty string from zlibCompress means
  // failure.
  EXPECT_FALSE(zlibCompress("").empty());
}

// Identity files in a temporary directory, with a fresh cache entry.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumo-channel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    options_.identity.cacheFile = (dir_ / "machine.ip").string();
    options_.identity.serialFile = (dir_ / "serial").string();
    options_.identity.procNetTcp = (dir_ / "tcp").string();
    options_.identity.clock = &clock_;
    // The entry is stamped by the same fake clock the lookup is given, so its age does not depend
    // on when the test runs.
    std::ofstream(options_.identity.cacheFile) << fmt::format(
        "10.20.30.40,{}",
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    std::ofstream(options_.identity.serialFile) << "SN-1\n";
    options_.transport.semName = UniqueName("sem");
    options_.transport.shmName = UniqueName("shm");
    // Both transport streams share one temporary file, so Output() sees their lines together in
    // the order written.
    out_ = std::tmpfile();
    options_.transport.out = out_;
    options_.transport.err = out_;
  }
  void TearDown() override {
    std::fclose(out_);
    fs::remove_all(dir_);
    // region_ and sem_ are set only by CreateRegion(); in the kelpsim tests they stay null and
    // there is nothing to remove here.
    if (region_ != nullptr) {
      munmap(region_, kRegionSize);
      shm_unlink(options_.transport.shmName.c_str());
    }
    if (sem_ != nullptr) {
      sem_close(sem_);
      sem_unlink(options_.transport.semName.c_str());
    }
  }

  // Plays the host agent in this process.
  void CreateRegion() {
    int fd = shm_open(options_.transport.shmName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kRegionSize), 0);
    void* p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    region_ = static_cast<uint8_t*>(p);
    // The first word holds the used size, header included, so an empty region starts at
    // kFirstItemOffset rather than 0.
    StoreI32(region_, kFirstItemOffset);
    // Created last and with count 1, that is unlocked, so whoever finds the semaphore also finds a
    // region that is ready.
    sem_ = sem_open(options_.transport.semName.c_str(), O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(sem_, SEM_FAILED);
  }

  std::string Output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) {
      text.append(buf, n);
    }
    return text;
  }

  static pb::MetricsData Snapshot(uint64_t ts, const std::string& group, std::vector<pb::Metric> metrics) {
    pb::MetricsData md;
    md.set_ts_ns(ts);
    auto* g = md.add_groups();
    g->set_name(group);
    for (auto& m : metrics) {
      *g->add_metrics() = std::move(m);
    }
    return md;
  }

  fs::path dir_;
  FakeClock clock_;
  // Holds plain pointers to clock_ and out_, so no push may run after TearDown() has closed the
  // stream.
  PushOptions options_;
  FILE* out_ = nullptr;
  uint8_t* region_ = nullptr;
  sem_t* sem_ = nullptr;
};

TEST_F(Channel, EnvelopeInTheRegion) {
  CreateRegion();
  std::map<std::string, std::string> attr{{"busi", "demo"}, {"mode", "normal"}, {"ip", "stale"}};
  std::vector<pb::MetricsData> data{Snapshot(11, "agent", {Num("klat_a", 0), Num("klat_b", 2.5)}),
                                    Snapshot(12, "lumo_agent_info", {})};
  ASSERT_EQ(PushData("lumo_collector", "v1.0.0", "", pb::QRMetricsType, attr, data, options_), kPushSucceed);
  EXPECT_EQ(attr, (std::map<std::string, std::string>{
                      {"busi", "demo"}, {"mode", "normal"}, {"ip", "10.20.30.40"}, {"uuid", "SN-1"}}));

  const int32_t size = LoadI32(region_ + kFirstItemOffset);
  // An item takes four bytes of length, the stream and one more byte: a 100-byte stream moves the
  // used size on by 105.
  EXPECT_EQ(LoadI32(region_), kFirstItemOffset + size + 5);
  std::string item(reinterpret_cast<const char*>(region_ + kFirstItemOffset + 4), size_t(size));
  EXPECT_EQ(Output(), fmt::format("push data succeed, used_size={}, json data size={}, item size={}\n"
                                  "push data success\n",
                                  kFirstItemOffset + size + 5, size, size + 5));
  ASSERT_EQ(uint8_t(item[0]), 0x78);

  std::string raw = Inflate(item);
  // Field 4 appears four times, once per attribute: busi, mode, ip and the added uuid. Field 11
  // appears once per snapshot.
  EXPECT_EQ(TopLevelFields(raw), (std::vector<int>{1, 2, 4, 4, 4, 4, 10, 11, 11})) << "no secret, no ip";
  pb::PluginData plugin;
  ASSERT_TRUE(plugin.ParseFromString(raw));
  EXPECT_EQ(plugin.name(), "lumo_collector");
  EXPECT_EQ(plugin.version(), "v1.0.0");
  EXPECT_EQ(plugin.data_type(), pb::QRMetricsType);
  // A protobuf map has no fixed order, so it is copied into a sorted map before comparing.
  EXPECT_EQ((std::map<std::string, std::string>(plugin.attr().begin(), plugin.attr().end())), attr);
  ASSERT_EQ(plugin.data_size(), 2);
  EXPECT_EQ(plugin.data(0), data[0].SerializeAsString());
  EXPECT_EQ(plugin.data(1), data[1].SerializeAsString());
}

// No region or semaphore is created, so the transport gives up. Its code, -102, shows only in the
// printed text, while the caller gets kPushFailed.
TEST_F(Channel, HostAgentDown) {
  std::map<std::string, std::string> attr;
  EXPECT_EQ(PushData("lumo_collector", "v1.0.0", "", 1, attr, {}, options_), kPushFailed);
  EXPECT_EQ(Output(),
            "Failed to get semaphore\nFailed to get ipc sem id 0\npush data failed, return = -102\n");
  EXPECT_EQ(attr["ip"], "10.20.30.40");
}

// The host-agent stand-in as a child process, its standard output and error on pipes.
class Kelpsim {
 public:
  Kelpsim(const transport::TransportOptions& names, int items) {
    std::vector<std::string> args{KELPSIM_PATH,          "-shm",         names.shmName, "-sem",
                                  names.semName,         "-interval_ms", "5",           "-items",
                                  std::to_string(items), "-timeout_ms",  "30000"};
    int out[2];
    int err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    // argv points into the strings of args, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KELPSIM_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its copies of the write ends, or the reads below would never see end
    // of file once the child is gone.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Kelpsim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads standard error up to the ready line; false when the child ended first.
  bool WaitReady() {
    std::string seen;
    char c;
    // Reading byte by byte stops exactly at the end of the ready line; end of file here means the
    // child closed its standard error first.
    while (read(err_, &c, 1) == 1) {
      seen += c;
      if (seen.find("kelpsim: ready") != std::string::npos && c == '\n') {
        return true;
      }
    }
    ADD_FAILURE() << "kelpsim: " << seen;
    return false;
  }

  // Everything it printed on standard output, and its exit status.
  std::pair<std::vector<std::string>, int> Finish() {
    std::string text;
    char buf[4096];
    ssize_t n;
    // Drained before waiting: a child blocked on a full pipe could never exit.
    while ((n = read(out_, buf, sizeof buf)) > 0) {
      text.append(buf, size_t(n));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is reaped, so the destructor must not signal or wait for this id again.
    pid_ = -1;
    std::vector<std::string> lines;
    // Text after the last newline is dropped: "a\nb" gives only "a".
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    // Death by a signal is reported as shells do it, so SIGTERM (15) gives 143.
    return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

TEST_F(Channel, KelpsimDecodesWhatWasPushed) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "starts our program as a child process, which the emulator cannot";
  }
  Kelpsim sim(options_.transport, 1);
  ASSERT_TRUE(sim.WaitReady());
  pb::Metric version;
  version.set_name("lumo_agent.version");
  version.set_str_value("3.0.1");
  pb::Metric start = Num("klat_round_start", 1700000000);
  // This metric carries a time of its own, so it alone shows a "ts_ns" inside the metrics list
  // below.
  start.set_ts_ns(1700000000000000000ULL);
  std::map<std::string, std::string> attr{{"busi", "demo"}, {"mode", "normal"}};
  std::vector<pb::MetricsData> data{
      Snapshot(1700000001000000000ULL, "agent",
               {Num("klat_send_ack_avg", 12.5), Num("klat_log_count", 0), start}),
      Snapshot(1700000001000000000ULL, "lumo_agent_info", {version})};
  ASSERT_EQ(PushData("lumo_collector", "v1.0.0", "", pb::QRMetricsType, attr, data, options_), kPushSucceed);

  auto [lines, status] = sim.Finish();
  EXPECT_EQ(status, 0);
  const std::string envelope =
      R"({"name":"lumo_collector","version":"v1.0.0",)"
      R"("attr":{"busi":"demo","ip":"10.20.30.40","mode":"normal","uuid":"SN-1"},"data_type":1,)"
      R"("ts_ns":1700000001000000000,)";
  // One push gives two lines, one per snapshot, each repeating the envelope's fields.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          envelope + R"("group":"agent","metrics":[{"name":"klat_send_ack_avg","num_value":12.5},)"
                     R"({"name":"klat_log_count","num_value":0},)"
                     R"({"name":"klat_round_start","ts_ns":1700000000000000000,"num_value":1700000000}]})",
          envelope + R"("group":"lumo_agent_info","metrics":[{"name":"lumo_agent.version",)"
                     R"("str_value":"3.0.1"}]})",
      }));
  // Linux shows POSIX shared memory as files in /dev/shm, and named semaphores there with the
  // prefix "sem.".
  EXPECT_FALSE(fs::exists("/dev/shm/" + options_.transport.shmName)) << "kelpsim removes its region";
  EXPECT_FALSE(fs::exists("/dev/shm/sem." + options_.transport.semName)) << "and its semaphore";
}

TEST_F(Channel, ConcurrentPushersAcrossProcesses) {
  if (UnderEmulator()) {
    GTEST_SKIP() << "starts our program as a child process, which the emulator cannot";
  }
  constexpr int kThreads = 3;
  constexpr int kPerThread = 40;
  Kelpsim sim(options_.transport, kThreads * kPerThread);
  ASSERT_TRUE(sim.WaitReady());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it. attr is local to each push
    // because PushData writes to it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        std::map<std::string, std::string> attr;
        std::vector<pb::MetricsData> data{Snapshot(1, fmt::format("g{}_{}", t, i), {Num("n", i)})};
        EXPECT_EQ(PushData("lumo_collector", "v1.0.0", "", 1, attr, data, options_), kPushSucceed);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  auto [lines, status] = sim.Finish();
  EXPECT_EQ(status, 0);
  std::set<std::string> groups;
  for (const auto& l : lines) {
    auto at = l.find(R"("group":")");
    ASSERT_NE(at, std::string::npos) << l;
    // The searched text is 9 characters long, so "group":"g0_7" yields g0_7.
    groups.insert(l.substr(at + 9, l.find('"', at + 9) - at - 9));
  }
  // Both counts must be 3 * 40 = 120. If one item were lost and another read twice, there would
  // still be 120 lines but only 119 distinct groups.
  EXPECT_EQ(lines.size(), size_t(kThreads * kPerThread));
  EXPECT_EQ(groups.size(), size_t(kThreads * kPerThread));
}

}  // namespace
}  // namespace lumo::sdk
