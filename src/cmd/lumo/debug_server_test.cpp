/*
 * Runs ServeDebug on a loopback port and talks to it through plain sockets. The fixture starts the
 * server on its own thread, waits until it is bound and answers a request, and at the end requests
 * a stop and expects a clean return. The tests cover a port that is already taken, the bound on
 * descriptors under many silent clients, and the closing of an idle connection. Descriptors are
 * counted for the whole process, so client and server ends both show up in the figures.
 */
#include "cmd/lumo/debug_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumo::agent {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on right now.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname then reads back which.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A client socket connecting to the port; blocking or not.
int Connect(int port, bool blocking = true) {
  int s = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS while the handshake goes on, which counts
  // as success here.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(s);
    return -1;
  }
  return s;
}

// The status line of GET path, or empty.
std::string Get(int port, const std::string& path) {
  int s = Connect(port);
  if (s < 0) {
    return "";
  }
  // Asking for the connection to be closed lets the read loop end at end of file instead of
  // waiting out the keep-alive time.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)write(s, req.data(), req.size());
  std::string resp;
  char buf[4096];
  pollfd p{s, POLLIN, 0};
  // The 10 s limit applies to each wait, not to the whole response. Without a line end, find gives
  // npos and substr returns whatever arrived.
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    resp.append(buf, size_t(n));
  }
  close(s);
  return resp.substr(0, resp.find("\r\n"));
}

size_t OpenDescriptors() {
  // The iterator's own descriptor is counted too; it cancels out when two counts are subtracted.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    n++;
  }
  return n;
}

// One server on a free port, serving on its own thread until the test ends.
class DebugServer : public ::testing::Test {
 protected:
  void Start(const DebugServerLimits& limits = {}) {
    port_ = FreePort();
    std::promise<void> listening;
    auto bound = listening.get_future();
    // limits is captured by value because the reference may be to a temporary that ends with the
    // call to Start. listening can be captured by reference since Start waits for it.
    result_ = std::async(std::launch::async, [this, limits, &listening] {
      return ServeDebug(
          "127.0.0.1", port_, [&listening] { listening.set_value(); }, stop_.get_token(), limits);
    });
    ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
    // Being bound comes before accepting, so a full answer shows that the accept loop is running.
    ASSERT_EQ(Get(port_, "/debug/pprof/heap"), "HTTP/1.1 200 OK");
  }
  void TearDown() override {
    stop_.request_stop();
    if (result_.valid()) {
      ASSERT_EQ(result_.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(result_.get().has_value());
    }
  }

  int port_ = 0;
  std::stop_source stop_;
  // Declared last and so destroyed first: the future of std::async waits for its task, which still
  // uses the members above.
  std::future<Status> result_;
};

TEST_F(DebugServer, SecondServerOnTheSamePortFails) {
  Start();
  std::stop_source stop;
  auto second =
      std::async(std::launch::async, [&] { return ServeDebug("127.0.0.1", port_, {}, stop.get_token()); });
  // If the second server did bind, it would serve until told to stop, and the future's destructor
  // would block on it; hence the stop request before failing.
  if (second.wait_for(10s) != std::future_status::ready) {
    stop.request_stop();
    FAIL() << "a second server bound the port";
  }
  Status st = second.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port_) +
                                      ": cannot bind (port taken or address not available)");
}

TEST_F(DebugServer, IdleConnectionsCostABoundedNumberOfDescriptors) {
  const DebugServerLimits limits{.workers = 2, .queued = 3, .idle = 1s};
  Start(limits);
  const auto before = int64_t(OpenDescriptors());
  constexpr size_t kClients = 200;
  std::vector<int> clients;
  for (size_t i = 0; i < kClients; i++) {
    int s = Connect(port_, false);
    ASSERT_GE(s, 0);
    clients.push_back(s);
  }
  // The server accepts at most workers + queued connections, plus the one its accepting
  // thread holds while it waits for room.
  const auto bound = int64_t(limits.workers + limits.queued + 1);
  int64_t most = 0;
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    // Client ends live in this process and are subtracted: 206 descriptors above the starting
    // count leave 6 for the server. Signed arithmetic keeps a count below the baseline from
    // wrapping.
    most = std::max(most, int64_t(OpenDescriptors()) - before - int64_t(kClients));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(most, bound);
  for (int s : clients) {
    close(s);
  }
  EXPECT_EQ(Get(port_, "/debug/pprof/heap"), "HTTP/1.1 200 OK") << "serves again once the clients leave";
}

TEST_F(DebugServer, IdleConnectionIsClosed) {
  Start({.workers = 2, .queued = 3, .idle = 1s});
  int s = Connect(port_);
  ASSERT_GE(s, 0);
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "still open after 10 s";
  char c;
  // Zero is an orderly end of stream; data would give 1 and a reset -1.
  EXPECT_EQ(read(s, &c, 1), 0);
  close(s);
}

}  // namespace
}  // namespace lumo::agent
