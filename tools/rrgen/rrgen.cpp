// rrgen: known TCP request/response traffic for the eBPF source's tests, demo and benchmark.
//
//   rrgen server -listen ADDR:PORT [-size N] [-delay_ms D] [-count C]
//       accepts one connection; per exchange: waits D ms, reads N bytes, writes N bytes back;
//       ends after C exchanges or when the peer closes.
//   rrgen client -connect ADDR:PORT [-bind ADDR] [-size N] [-count C] [-duration_s S] [-rate R]
//                [-go_file F]
//       per exchange: writes N bytes, reads N bytes back; ends after C exchanges or S seconds
//       and prints "exchanges=<n> seconds=<s> rate=<n/s>". With R, starts at most R exchanges
//       per second (evenly paced); without, as fast as the round trips allow. With F, connects,
//       prints "connected" and waits until the file F exists before the first exchange (a
//       connection older than whatever the test starts meanwhile). With -bind, the connection
//       leaves from that local address (one of several on an interface, to tell connections
//       apart by their sender address).
// ADDR is IPv4 (10.0.0.1:80) or IPv6 in brackets ([fd00::1]:80, [::ffff:10.0.0.1]:80: an IPv6
// socket carrying IPv4). A server on an IPv6 address turns IPV6_V6ONLY off, so one on [::]
// also takes IPv4 clients (a dual-stack server).
// Both sides set TCP_NODELAY, so every message leaves as its own segment. Give both sides the
// same -size: a server reading fewer bytes per exchange turns one request into many reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string mode;
  std::string addr;
  std::string goFile;
  std::string bindAddr;
  int size = 1;
  int delayMs = 0;
  long count = 0;
  double durationS = 0;
  double rate = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: rrgen server -listen ADDR:PORT [-size N] [-delay_ms D] [-count C]\n"
               "       rrgen client -connect ADDR:PORT [-bind ADDR] [-size N] [-count C] [-duration_s S]"
               " [-rate R] [-go_file F]\n");
  std::exit(2);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "rrgen: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family() const { return sa.ss_family; }
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&sa); }
};

Address parseAddr(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    usage();
  }
  const auto port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  std::string host = text.substr(0, colon);
  Address a;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1) {
      usage();
    }
    a.len = sizeof *in6;
    return a;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&a.sa);
  in->sin_family = AF_INET;
  in->sin_port = port;
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) {
    usage();
  }
  a.len = sizeof *in;
  return a;
}

// Moves exactly n bytes; false when the peer closed.
bool readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, buf, n);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void noDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int server(const Options& o) {
  Address sa = parseAddr(o.addr);
  int ls = ::socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sa.family() == AF_INET6) {
    int off = 0;
    ::setsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(ls, sa.ptr(), sa.len) != 0) {
    die("bind");
  }
  if (::listen(ls, 1) != 0) {
    die("listen");
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    die("accept");
  }
  noDelay(fd);
  std::vector<char> buf(static_cast<size_t>(o.size));
  long n = 0;
  while (o.count == 0 || n < o.count) {
    if (o.delayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    }
    if (!readFull(fd, buf.data(), buf.size()) || !writeFull(fd, buf.data(), buf.size())) {
      break;
    }
    n++;
  }
  std::printf("exchanges=%ld\n", n);
  ::close(fd);
  ::close(ls);
  return 0;
}

int client(const Options& o) {
  Address sa = parseAddr(o.addr);
  int fd = ::socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!o.bindAddr.empty()) {
    Address local = parseAddr(o.bindAddr + ":0");
    if (::bind(fd, local.ptr(), local.len) != 0) {
      die("bind");
    }
  }
  if (::connect(fd, sa.ptr(), sa.len) != 0) {
    die("connect");
  }
  noDelay(fd);
  if (!o.goFile.empty()) {
    std::printf("connected\n");
    std::fflush(stdout);
    while (::access(o.goFile.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<char> buf(static_cast<size_t>(o.size), 'x');
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(o.durationS);
  long n = 0;
  while ((o.count == 0 || n < o.count) && (o.durationS <= 0 || std::chrono::steady_clock::now() < end)) {
    if (o.rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(n / o.rate)));
    }
    if (!writeFull(fd, buf.data(), buf.size()) || !readFull(fd, buf.data(), buf.size())) {
      die("exchange");
    }
    n++;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("exchanges=%ld seconds=%.3f rate=%.1f\n", n, secs, secs > 0 ? n / secs : 0.0);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
  }
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "-listen" || flag == "-connect") {
      o.addr = v;
    } else if (flag == "-size") {
      o.size = std::max(1, std::atoi(v));
    } else if (flag == "-delay_ms") {
      o.delayMs = std::atoi(v);
    } else if (flag == "-count") {
      o.count = std::atol(v);
    } else if (flag == "-rate") {
      o.rate = std::atof(v);
    } else if (flag == "-duration_s") {
      o.durationS = std::atof(v);
    } else if (flag == "-go_file") {
      o.goFile = v;
    } else if (flag == "-bind") {
      o.bindAddr = v;
    } else {
      usage();
    }
  }
  if (o.addr.empty() || (argc % 2) != 0) {
    usage();
  }
  if (o.mode == "server") {
    return server(o);
  }
  if (o.mode == "client") {
    return client(o);
  }
  usage();
}
