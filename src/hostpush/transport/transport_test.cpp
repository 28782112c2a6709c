/*
 * Runs pushes against real POSIX objects and checks the return code, the printed text, the bytes
 * in the region and the semaphore's value. A fixture creates a region and a semaphore under fresh
 * names, and its second mapping of the same object lets a test set used beforehand and inspect the
 * result afterwards. Tests about waiting take the semaphore themselves, run or time a push against
 * it, and use the thread state in /proc to learn when a pusher has blocked. Tests without the
 * fixture cover absent objects and the region handle alone.
 */
#include "hostpush/transport/transport.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostpush/transport/ipc.h"
#include "hostpush/transport/shm_layout.h"

namespace lumo::transport {
namespace {

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart, so tests do not meet each other's objects.
std::string UniqueName(std::string_view kind) {
  static std::atomic<int> counter{0};
  return fmt::format("lumo-test-{}-{}-{}", kind, getpid(), counter++);
}

// Reads from the start each time and leaves the position at the end, so a later call returns the
// whole text again, including what was written in between.
std::string ReadAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  return text;
}

// Standard output and standard error of the transport, captured in temporary files.
struct Captured {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ~Captured() {
    std::fclose(out);
    std::fclose(err);
  }
  std::string Out() { return ReadAll(out); }
  std::string Err() { return ReadAll(err); }
};

// True when this process still maps the named semaphore, i.e. holds it open.
bool SemaphoreMapped(const std::string& name) {
  // An open named semaphore is a mapped file under /dev/shm on Linux, so its path shows up in the
  // process's own map list until the last handle is closed.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.ends_with("/dev/shm/sem." + name)) {
      return true;
    }
  }
  return false;
}

// Plays the host agent: owns a region and a semaphore under names of its own.
class HostAgentRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.shmName = UniqueName("shm");
    options_.semName = UniqueName("sem");
    // O_EXCL makes a name that is already taken fail the setup instead of sharing another test's
    // object.
    int fd = shm_open(options_.shmName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(ftruncate(fd, kRegionSize), 0);
    void* p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    region_ = static_cast<uint8_t*>(p);
    // A pattern in the free space shows which bytes a push wrote.
    std::memset(region_, 0xAA, kRegionSize);
    SetUsed(kFirstItemOffset);
    // An initial value of 1 lets one holder in at a time: a wait takes it to 0 and a post brings
    // it back.
    sem_ = sem_open(options_.semName.c_str(), O_CREAT | O_EXCL, 0600, 1);
    ASSERT_NE(sem_, SEM_FAILED) << std::strerror(errno);
  }

  // This also runs when SetUp stopped at a failed assertion, so the mapping and the semaphore are
  // released only if they were obtained. Unlinking removes the names, which would otherwise stay
  // after the process ends.
  void TearDown() override {
    if (region_ != nullptr) {
      munmap(region_, kRegionSize);
    }
    if (sem_ != nullptr && sem_ != SEM_FAILED) {
      sem_close(sem_);
    }
    shm_unlink(options_.shmName.c_str());
    sem_unlink(options_.semName.c_str());
  }

  void SetUsed(int32_t used) { StoreI32(region_ + kUsedOffset, used); }
  // Another process resizing the host agent's object. Only the first page of region_ may be
  // read afterwards.
  void Resize(off_t size) {
    int fd = shm_open(options_.shmName.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  off_t ObjectSize() {
    struct stat st {};
    int fd = shm_open(options_.shmName.c_str(), O_RDONLY, 0);
    fstat(fd, &st);
    close(fd);
    return st.st_size;
  }
  std::vector<uint8_t> FirstPage() const { return {region_, region_ + 4096}; }
  int32_t Used() const { return LoadI32(region_ + kUsedOffset); }

  // 1 means free and 0 means held. Checking for 1 after a push catches both a missing post and a
  // doubled one, which would give 2 and let two writers in.
  int SemValue() {
    int v = -1;
    sem_getvalue(sem_, &v);
    return v;
  }

  int32_t Push(const std::string& payload, Captured& cap) {
    // The options are copied so that redirecting the streams to one capture does not carry over to
    // the next push.
    TransportOptions o = options_;
    o.out = cap.out;
    o.err = cap.err;
    return vask_kelp_push_data(payload.data(), int32_t(payload.size()), o);
  }
  int32_t Push(const std::string& payload) {
    Captured cap;
    return Push(payload, cap);
  }

  // The item at offset: its size field and its data.
  std::pair<int32_t, std::string> ItemAt(int32_t offset) const {
    int32_t size = LoadI32(region_ + offset + kItemSizeOffset);
    return {size,
            std::string(reinterpret_cast<const char*>(region_ + offset + kItemDataOffset), size_t(size))};
  }

  // Every item between the first item offset and used.
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    // Follows the chain of size fields: "hello" at offset 4 leads to 4 + 5 + 5 = 14, where the
    // next item starts. One wrong size would send the walk into the middle of an item, so a clean
    // list also shows that the items join up.
    for (int32_t off = kFirstItemOffset; off < Used();) {
      auto [size, data] = ItemAt(off);
      items.push_back(data);
      off += size + kItemOverhead;
    }
    return items;
  }

  std::vector<uint8_t> Snapshot() const { return {region_, region_ + kRegionSize}; }

  TransportOptions options_;
  uint8_t* region_ = nullptr;
  sem_t* sem_ = nullptr;
};

// Follows used through two pushes: 4 + (5 + 5) = 14 after the first, then 14 + (11 + 5) = 30 after
// the second.
TEST_F(HostAgentRegion, AppendsItemsBackToBackAndLeavesReservedByte) {
  Captured cap;
  ASSERT_EQ(Push("hello", cap), kPushOk);
  EXPECT_EQ(cap.Out(), "push data succeed, used_size=14, json data size=5, item size=10\n");
  EXPECT_EQ(cap.Err(), "");
  ASSERT_EQ(Push("second item"), kPushOk);

  EXPECT_EQ(Used(), 4 + 10 + 16);
  EXPECT_EQ(ItemAt(4), std::make_pair(5, std::string("hello")));
  EXPECT_EQ(region_[4 + 4 + 5], 0xAA) << "the reserved byte is not ours to write";
  EXPECT_EQ(ItemAt(14), std::make_pair(11, std::string("second item")));
  // The first free byte still has the fill pattern, so the second push wrote nothing beyond its
  // item.
  EXPECT_EQ(region_[Used()], 0xAA);
  EXPECT_EQ(SemValue(), 1);
}

// The limit applies to the whole item: 262138 data bytes plus 5 make 262143 and pass, one more
// byte makes 262144 and fails. An empty payload is a valid item of 5 bytes.
TEST_F(HostAgentRegion, ItemLengthLimit) {
  struct Case {
    std::string name;
    int32_t size;
    int32_t want;
  };
  const Case cases[] = {
      {"exactly the limit", kMaxItemLength - kItemOverhead, kPushOk},
      {"one byte more", kMaxItemLength - kItemOverhead + 1, kPushItemTooLarge},
      {"empty payload", 0, kPushOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case from an empty region keeps the outcome dependent on the item's length
    // alone.
    SetUsed(kFirstItemOffset);
    Captured cap;
    EXPECT_EQ(Push(std::string(size_t(c.size), 'x'), cap), c.want);
    if (c.want == kPushOk) {
      EXPECT_EQ(Used(), kFirstItemOffset + c.size + kItemOverhead);
      EXPECT_EQ(ItemAt(kFirstItemOffset).first, c.size);
    } else {
      EXPECT_EQ(cap.Out(), "err, push data limit length exceeded [65535]\n");
      EXPECT_EQ(Used(), kFirstItemOffset);
    }
    EXPECT_EQ(SemValue(), 1);
  }
}

TEST_F(HostAgentRegion, NegativeSizeIsRefused) {
  Captured cap;
  // The braces fill the first four options in declaration order; the wait timeout keeps its
  // default.
  EXPECT_EQ(vask_kelp_push_data("x", -1, {options_.semName, options_.shmName, cap.out, cap.err}),
            kPushItemTooLarge);
  EXPECT_EQ(cap.Err(), "err, invalid push data size [-1]\n");
  EXPECT_EQ(Used(), kFirstItemOffset);
}

// With 1000 data bytes the item is 1005 long. Starting at 3144722 it ends at 3145727 and is
// accepted; starting at 3144723 it would end at 3145728 and is refused, so the region's last byte
// stays unused.
TEST_F(HostAgentRegion, RegionFullLimit) {
  const std::string payload(1000, 'p');
  const int32_t item = int32_t(payload.size()) + kItemOverhead;
  struct Case {
    std::string name;
    int32_t used;
    int32_t want;
  };
  const Case cases[] = {
      {"ends one byte before the region end", kRegionSize - 1 - item, kPushOk},
      {"would end at the region end", kRegionSize - item, kPushRegionFull},
      {"region exactly full", kRegionSize, kPushRegionFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pattern is restored because the accepted case has written its item into the region.
    std::memset(region_, 0xAA, kRegionSize);
    SetUsed(c.used);
    auto before = Snapshot();
    Captured cap;
    EXPECT_EQ(Push(payload, cap), c.want);
    if (c.want == kPushOk) {
      EXPECT_EQ(Used(), kRegionSize - 1);
      EXPECT_EQ(ItemAt(c.used).second, payload);
    } else {
      EXPECT_EQ(cap.Out(), "Failed to push data, mem used limit [3145728]\n");
      EXPECT_TRUE(Snapshot() == before) << "a refused item must not touch the region";
    }
    EXPECT_EQ(SemValue(), 1);
  }
}

// The values lie on both sides of the accepted range of 4 to 3145728. The upper bound itself is
// missing here because it counts as a full region, not a corrupt one. The extreme int32 values
// show that the check involves no overflowing arithmetic.
TEST_F(HostAgentRegion, CorruptUsedIsRefusedWithoutWriting) {
  struct Case {
    std::string name;
    int32_t used;
  };
  const Case cases[] = {
      {"zero, would overwrite used itself", 0},
      {"inside the used field", 3},
      {"negative, before the mapping", -100},
      {"past the region", kRegionSize + 1},
      {"largest int32", INT32_MAX},
      {"smallest int32", INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(region_, 0xAA, kRegionSize);
    SetUsed(c.used);
    auto before = Snapshot();
    Captured cap;
    EXPECT_EQ(Push("payload", cap), kPushRegionCorrupt);
    EXPECT_TRUE(Snapshot() == before);
    EXPECT_EQ(
        cap.Err(),
        fmt::format("Failed to push data, mem used out of range [{}], region size [3145728]\n", c.used));
    EXPECT_EQ(cap.Out(), "");
    EXPECT_EQ(SemValue(), 1) << "the semaphore must be released on refusal";
  }
}

// Both objects are absent, yet the semaphore alone is reported, because it is opened first and its
// failure ends the push.
TEST(TransportWithoutHostAgent, NoObjects) {
  Captured cap;
  TransportOptions o{UniqueName("sem"), UniqueName("shm"), cap.out, cap.err};
  EXPECT_EQ(vask_kelp_push_data("abc", 3, o), kPushSemOpenFailed);
  EXPECT_EQ(cap.Err(), "Failed to get semaphore\n");
  EXPECT_EQ(cap.Out(), "Failed to get ipc sem id 0\n");
}

TEST(TransportWithoutHostAgent, SemaphoreWithoutRegionClosesTheSemaphore) {
  const std::string semName = UniqueName("sem");
  const std::string shmName = UniqueName("shm");
  sem_t* s = sem_open(semName.c_str(), O_CREAT | O_EXCL, 0600, 1);
  ASSERT_NE(s, SEM_FAILED);
  // The creating handle is closed before the checks, so a mapping found later must come from a
  // handle opened afterwards.
  sem_close(s);

  // The probe sees an open handle.
  {
    IPCSem probe;
    ASSERT_NE(probe.get_sem(semName), nullptr);
    EXPECT_TRUE(SemaphoreMapped(semName));
    EXPECT_EQ(probe.close_sem(), 0);
    EXPECT_FALSE(SemaphoreMapped(semName));
  }

  Captured cap;
  EXPECT_EQ(vask_kelp_push_data("abc", 3, {semName, shmName, cap.out, cap.err}), kPushShmOpenFailed);
  EXPECT_EQ(cap.Err(), fmt::format("Failed to get shmget {}\n", shmName));
  EXPECT_EQ(cap.Out(), "Failed to get ipc mem\n");
  EXPECT_FALSE(SemaphoreMapped(semName));
  sem_unlink(semName.c_str());
}

TEST(IPCMem, CloseUnmapsAndForgetsTheMapping) {
  const std::string name = UniqueName("shm");
  int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  close(fd);
  IPCMem mem;
  uint8_t* p = mem.get_shm(name, 8192);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(mem.shm_id(), 0);
  EXPECT_EQ(mem.size(), 8192);
  EXPECT_TRUE(mem.size_intact());
  // Writing the last byte of the second page shows that the full requested length is mapped.
  p[8191] = 1;
  EXPECT_EQ(mem.close_shm(), 0);
  EXPECT_EQ(mem.shm_id(), -1);
  EXPECT_EQ(mem.shm_ptr(), nullptr);
  shm_unlink(name.c_str());
}

// The descriptor stays open through the test so that the object's size can be read again after the
// refusal.
TEST(IPCMem, ObjectSmallerThanTheLayoutIsNotMappedNorResized) {
  const std::string name = UniqueName("shm");
  int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  // The capture is declared outside the inner scope because the handle writes to its stream and
  // must be gone before the stream is closed.
  Captured cap;
  {
    IPCMem mem(cap.err);
    EXPECT_EQ(mem.get_shm(name, 8192), nullptr);
    EXPECT_EQ(mem.shm_id(), -1);
  }
  EXPECT_EQ(cap.Err(), fmt::format("Failed to check size {}: 4096 bytes, 8192 needed\n", name));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 4096) << "the host agent's object is not ours to resize";
  close(fd);
  shm_unlink(name.c_str());
}

// Atomic because the handler runs on the pusher's thread while the test thread polls the count.
std::atomic<int> signalsSeen{0};
void CountSignal(int) {
  signalsSeen++;
}

// State letter of a thread of this process ('S' while blocked in a wait).
char ThreadState(pid_t tid) {
  std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line has the form "123 (name) S ...", and the name may itself contain spaces or brackets.
  // Searching for the last ')' skips it, and the state letter stands two characters further on. A
  // thread that has gone gives an empty text and '?'.
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Polls every millisecond and gives up after ten seconds, so a condition that does not come true
// fails the test rather than hanging it.
template <class Pred>
bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(HostAgentRegion, WaitInterruptedBySignalIsResumed) {
  // The test polls at most four times for ten seconds each, so a one-minute timeout cannot run out
  // first and be mistaken for the effect of a signal.
  options_.semWaitTimeout = std::chrono::minutes(1);
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = CountSignal;  // no SA_RESTART: sem_wait returns EINTR
  sigemptyset(&sa.sa_mask);
  // The handler is in place before any signal is sent, since the default action of SIGUSR1 would
  // end the whole test process.
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  signalsSeen = 0;

  ASSERT_EQ(sem_wait(sem_), 0);  // the host agent holds the region
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  // 1 is not a code a push returns, so a result that was never stored cannot pass for one.
  std::atomic<int32_t> code{1};
  std::thread pusher([&] {
    tid = pid_t(syscall(SYS_gettid));
    code = Push("after the wait");
    done = true;
  });
  // Whatever fails below, the pusher gets the semaphore and the thread is joined.
  bool posted = false;
  // Runs once by the explicit call and again from the guard, so each step tolerates a repeat. The
  // post precedes the join because the pusher cannot finish without it, and the old handler
  // returns only after the thread has ended.
  auto release = [&] {
    if (!posted) {
      posted = true;
      sem_post(sem_);
    }
    if (pusher.joinable()) {
      pusher.join();
    }
    sigaction(SIGUSR1, &old, nullptr);
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{release};
  // Sleeping alone does not say where a thread sleeps, but with the semaphore taken the wait is
  // where the push has to stop.
  ASSERT_TRUE(WaitFor([&] { return tid != 0 && ThreadState(tid) == 'S'; }));
  for (int i = 1; i <= 3; i++) {
    pthread_kill(pusher.native_handle(), SIGUSR1);
    // Each signal must be counted before the next is sent, because pending signals of the same
    // number merge into one. Seeing the thread asleep again shows that it went back to waiting.
    ASSERT_TRUE(WaitFor([&] { return signalsSeen >= i && ThreadState(tid) == 'S'; }));
  }
  EXPECT_FALSE(done) << "an interrupted wait must not end the push";
  EXPECT_EQ(Used(), kFirstItemOffset) << "nothing may be written before the semaphore is held";
  release();

  EXPECT_EQ(code, kPushOk);
  EXPECT_EQ(Items(), std::vector<std::string>{"after the wait"});
}

TEST_F(HostAgentRegion, SemaphoreHeldByADeadHolderFailsTheWaitInTime) {
  options_.semWaitTimeout = std::chrono::milliseconds(200);
  ASSERT_EQ(sem_wait(sem_), 0);  // taken and never given back, as by a host agent killed mid-drain
  auto before = Snapshot();
  Captured cap;
  // The clock starts before the push computes its deadline, so the measured time cannot fall short
  // of the timeout. steady_clock and the wait both follow the monotonic clock here.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Push("never written", cap), kPushSemWaitFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(cap.Err(), "semaphore lock failed [Connection timed out]\n");
  EXPECT_EQ(cap.Out(), "");
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(SemValue(), 0) << "a failed wait must not post";
  EXPECT_FALSE(SemaphoreMapped(options_.semName));
}

// The object is already short when the push opens it, so the refusal comes from get_shm, before
// any wait on the semaphore.
TEST_F(HostAgentRegion, RegionSmallerThanTheLayoutIsRefusedWithoutWriting) {
  Resize(4096);
  auto before = FirstPage();
  Captured cap;
  EXPECT_EQ(Push("payload", cap), kPushShmOpenFailed);
  EXPECT_EQ(cap.Out(), "Failed to get ipc mem\n");
  EXPECT_EQ(cap.Err(),
            fmt::format("Failed to check size {}: 4096 bytes, 3145728 needed\n", options_.shmName));
  EXPECT_TRUE(FirstPage() == before);
  EXPECT_EQ(ObjectSize(), 4096);
  EXPECT_EQ(SemValue(), 1);
}

// Covers the second size check: the region has its full size when it is mapped and loses it during
// the wait, so get_shm succeeds and size_intact must notice the change.
TEST_F(HostAgentRegion, RegionShrunkWhileWaitingIsRefusedWithoutWriting) {
  ASSERT_EQ(sem_wait(sem_), 0);
  std::atomic<int32_t> code{1};
  Captured cap;
  std::atomic<pid_t> tid{0};
  std::thread pusher([&] {
    tid = pid_t(syscall(SYS_gettid));
    code = Push("payload", cap);
  });
  // The pusher maps the region, then blocks on the semaphore; shrink the region meanwhile.
  bool blocked = WaitFor([&] { return tid != 0 && ThreadState(tid) == 'S'; });
  Resize(4096);
  auto before = FirstPage();
  sem_post(sem_);
  pusher.join();
  // Asserted only after the join, because returning from the test with a joinable thread would
  // terminate the process.
  ASSERT_TRUE(blocked);
  EXPECT_EQ(code, kPushShmOpenFailed);
  EXPECT_EQ(cap.Err(),
            fmt::format("Failed to push data, shm {} smaller than 3145728 bytes\n", options_.shmName));
  EXPECT_TRUE(FirstPage() == before);
  EXPECT_EQ(SemValue(), 1);
}

// Four threads push 150 items each. An item takes at most 18 + 16 + 5 = 39 bytes, so all 600 need
// less than 23400 bytes and the region cannot fill up.
TEST_F(HostAgentRegion, ConcurrentWritersNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Lengths differ so an overlap would break the chain of sizes.
        EXPECT_EQ(Push(fmt::format("writer {} item {} {}", t, i, std::string(size_t(i % 17), '.'))), kPushOk);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  auto items = Items();
  // Together the two checks rule out lost and repeated items: there are exactly 600 entries, and
  // each of the 600 distinct texts is among them.
  std::set<std::string> got(items.begin(), items.end());
  ASSERT_EQ(items.size(), size_t(kThreads * kPerThread));
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kPerThread; i++) {
      EXPECT_TRUE(got.contains(fmt::format("writer {} item {} {}", t, i, std::string(size_t(i % 17), '.'))));
    }
  }
  EXPECT_EQ(SemValue(), 1);
}

}  // namespace
}  // namespace lumo::transport
