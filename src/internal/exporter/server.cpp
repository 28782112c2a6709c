#include "internal/exporter/server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/exporter/exporter.h"
#include "internal/utils/format.h"
#include "internal/utils/socket_options.h"

namespace lumo::exporter {
namespace {

using Clock = std::chrono::steady_clock;

// After the answer, the rest of what the client sent is read and dropped for at most this long
// (and this much), so that closing with unread data does not reset the connection before the
// client has read the answer.
constexpr auto kLinger = std::chrono::milliseconds(200);
constexpr size_t kLingerBytes = 64 * 1024;
// A request is a line and a few headers: more than this is cut off, whatever arrives in time.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// Accepting fails while the process is out of descriptors; the listener is left alone this long
// instead of being polled in a spin.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Connections taken from the listen queue per turn of the serving loop: the reads of the open
// ones come between batches, so a burst of new connections cannot starve them.
constexpr int kAcceptBatch = 64;
// Open connections are shed for new ones at most MaxConnections per kShedWindow (and an eighth
// of that at once): a connection without a whole request keeps its place for kShedWindow after
// it last sent something, however fast other clients come.
constexpr std::chrono::milliseconds kShedWindow{1000};
// Requests whose password waits for a bcrypt check, the one being checked included; beyond
// this a request whose password is not known yet gets 503 at once.
constexpr size_t kPasswordQueue = 16;

// epoll tags of the two descriptors that are not connections; connections count from kFirstId.
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kFirstId = 2;

Error listenError(std::string_view listen, std::string_view why) {
  return Errorf("invalid exporter.listen {}: {}", Quote(listen), why);
}

// A request head as read by the serving thread, and the answer the HTTP library writes to it.
class BufferStream final : public httplib::Stream {
 public:
  explicit BufferStream(std::string_view in) : in_(in) {}
  std::string Take() { return std::move(out_); }

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  // 0 (end of stream) past the head: a request is answered from its head alone.
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return -1; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

// The HTTP library parses the request and writes the answer; the connections are ours.
class RequestHandler : public httplib::Server {
 public:
  std::string Handle(std::string_view head) {
    BufferStream stream(head);
    bool closed = false;
    (void)process_request(stream, /*close_connection=*/true, closed, nullptr);
    return stream.Take();
  }
};

// Where a request head ends: the empty line after the headers, bare line feeds accepted.
bool headComplete(std::string_view head, size_t from) {
  from = from > 3 ? from - 3 : 0;
  return head.find("\r\n\r\n", from) != std::string_view::npos ||
         head.find("\n\n", from) != std::string_view::npos;
}

Result<int> listenOn(const ListenAddress& address) {
  const std::string where = fmt::format("{}:{}", address.host, address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(Errorf("listen tcp {}: {}", where, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    utils::ReuseAddressOnly(fd);
    // Connections are handed to accept only once the client has sent something (or after the
    // deadline): a client that connects and says nothing costs a kernel entry, not a slot.
    const int defer = static_cast<int>(RequestDeadline.count());
    (void)setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
      return fd;
    }
    err = errno;
    close(fd);
  }
  return std::unexpected(Error(fmt::format("listen tcp {}: {}", where, ErrnoText(err)), err));
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

Result<ListenAddress> ParseListen(std::string_view listen) {
  ListenAddress out;
  std::string_view port;
  if (listen.starts_with('[')) {
    const size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return std::unexpected(listenError(listen, "want [address]:port"));
    }
    out.host = std::string(listen.substr(1, close - 1));
    port = listen.substr(close + 2);
  } else {
    const size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(listenError(listen, "want host:port"));
    }
    out.host = std::string(listen.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return std::unexpected(listenError(listen, "an IPv6 address goes in brackets"));
    }
    port = listen.substr(colon + 1);
  }
  if (out.host.empty()) {
    out.host = "0.0.0.0";
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 1 ||
      out.port > 65535) {
    return std::unexpected(listenError(listen, "the port must be a number from 1 to 65535"));
  }
  return out;
}

struct MetricsServer::Impl {
  // A request on its way from the serving thread through a worker (and, when its password has
  // to be checked, the password thread and a worker again) back to the serving thread.
  struct Job {
    uint64_t id = 0;
    std::string head;
    Clock::time_point deadline;
    std::shared_ptr<const WebConfig> web;  // the configuration verdict was reached under
    std::optional<bool> verdict;           // the password check's answer, once made
    std::string authorization;             // for the password thread
    bool toPasswordThread = false;
  };
  struct Answer {
    uint64_t id;
    std::string bytes;
  };

  enum class Phase { kHandshake, kHead, kAnswering, kWriting, kLinger };
  // A connection, owned and touched by the serving thread only.
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    Phase phase = Phase::kHead;
    std::shared_ptr<const WebConfig> web;  // in force at the accept; TLS when it says so
    SSL* ssl = nullptr;
    Clock::time_point deadline;      // accept + RequestDeadline: closed then, whatever it does
    Clock::time_point until;         // when it is closed: the deadline or the end of the linger
    Clock::time_point lastActivity;  // the last time it sent something
    bool heard = false;              // it has sent something
    uint32_t events = 0;             // its epoll interest
    std::string head;
    std::string out;
    size_t sent = 0;
    size_t dropped = 0;
  };

  std::function<std::string(Format)> render;
  std::function<void(const std::string&)> log;
  size_t maxConnections = MaxConnections;
  int wake = -1;  // eventfd: Stop, Bind and finished answers wake the serving loop

  std::mutex mu;
  std::condition_variable cv;          // Bind and the destructor wait on the serving loop
  std::condition_variable jobsCv;      // workers wait for jobs
  std::condition_variable passwordCv;  // the password thread waits for jobs
  int listenFd = -1;                   // the listener in use
  int nextFd = -1;                     // a listener Bind hands over to the serving loop
  bool serving = false;                // the serving loop runs and owns listenFd
  bool stopping = false;
  std::shared_ptr<const WebConfig> web;
  std::shared_ptr<const HealthChecks> health;
  std::deque<Job> jobs;
  std::deque<Job> passwordJobs;
  size_t passwordPending = 0;  // jobs given to the password thread and not yet back
  std::vector<Answer> answers;
  std::atomic<uint64_t> overflowed{0};
  std::atomic<uint64_t> shed{0};

  // The serving thread's own.
  int epfd = -1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::set<std::pair<Clock::time_point, uint64_t>> timers;
  uint64_t nextId = kFirstId;
  std::optional<Clock::time_point> acceptPausedUntil;
  double shedTokens = 1;
  Clock::time_point shedRefilled = Clock::now();

  std::shared_ptr<const WebConfig> currentWeb() {
    std::lock_guard lock(mu);
    return web;
  }
  void notifyLoop() const {
    const uint64_t one = 1;
    (void)::write(wake, &one, sizeof one);
  }

  // Workers and the password thread.
  void answer(Job& job, const httplib::Request& req, httplib::Response& res);
  void answerHealth(const httplib::Request& req, httplib::Response& res);
  void work();
  void checkPasswords();

  // The serving thread.
  void loop(int fd);
  bool onWake(int& fd);
  void acceptSome(int fd);
  void pauseAccepting(int fd, Clock::time_point until);
  // Whether a connection may be shed now: see kShedWindow.
  bool mayShed(Clock::time_point now);
  bool shedOne();
  void onEvent(uint64_t id, uint32_t events);
  void progress(Conn& c);
  // One read (into readInto) or write (from writeFrom) on the connection, TLS or plain: the bytes
  // moved; 0 when the socket has to be ready first (the interest is set for that); -1 when the
  // connection is over, and closed.
  ssize_t transfer(Conn& c, char* readInto, const char* writeFrom, size_t size);
  void readHead(Conn& c);
  void submit(Conn& c);
  void flush(Conn& c);
  void finish(Conn& c);
  void drain(Conn& c);
  void setInterest(Conn& c, uint32_t events);
  void setUntil(Conn& c, Clock::time_point until);
  void closeConn(uint64_t id);
  int timeoutMs() const;
};

void MetricsServer::Impl::answerHealth(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return;
  }
  std::shared_ptr<const HealthChecks> checks;
  {
    std::lock_guard lock(mu);
    checks = health;
  }
  const std::function<Health()>* check = nullptr;
  if (checks) {
    check = req.path == "/-/ready" ? &checks->ready : &checks->healthy;
  }
  const Health h = check != nullptr && *check ? (*check)() : Health{};
  res.status = h.ok ? 200 : 503;
  res.set_content(h.ok ? std::string("OK\n") : h.reason + "\n", "text/plain; charset=utf-8");
}

void MetricsServer::Impl::answer(Job& job, const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/-/healthy" || req.path == "/-/ready") {
    answerHealth(req, res);
    return;
  }
  std::shared_ptr<const WebConfig> w = currentWeb();
  if (w) {
    WebConfig::Verdict verdict = WebConfig::Verdict::kUnverified;
    if (job.verdict && job.web == w) {
      verdict = *job.verdict ? WebConfig::Verdict::kGranted : WebConfig::Verdict::kDenied;
    } else {
      verdict = w->Check(req.get_header_value("Authorization"));
    }
    if (verdict == WebConfig::Verdict::kUnverified) {
      std::lock_guard lock(mu);
      if (passwordPending < kPasswordQueue) {
        passwordPending++;
        job.web = w;
        job.authorization = req.get_header_value("Authorization");
        job.toPasswordThread = true;
        return;
      }
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content("Too many password checks pending\n", "text/plain; charset=utf-8");
      return;
    }
    if (verdict == WebConfig::Verdict::kDenied) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"metrics\"");
      res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
      return;
    }
  }
  const bool known = req.path == "/metrics" || req.path == "/";
  if (!known) {
    res.status = 404;
    res.set_content("Not Found\n", "text/plain; charset=utf-8");
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  if (req.path == "/") {
    res.set_content("lumo agent: metrics at /metrics\n", "text/plain; charset=utf-8");
    return;
  }
  const Format format = FormatFor(req.get_header_value("Accept"));
  res.set_content(render(format), std::string(ContentTypeOf(format)));
}

void MetricsServer::Impl::work() {
  Job* current = nullptr;
  RequestHandler http;
  // Every request is answered here, before the library would read a body.
  http.set_pre_routing_handler([this, &current](const httplib::Request& req, httplib::Response& res) {
    answer(*current, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      jobsCv.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (stopping) {
        return;
      }
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    if (Clock::now() >= job.deadline) {
      continue;  // the serving thread has closed the connection
    }
    current = &job;
    std::string bytes = http.Handle(job.head);
    std::lock_guard lock(mu);
    if (job.toPasswordThread) {
      job.toPasswordThread = false;
      passwordJobs.push_back(std::move(job));
      passwordCv.notify_one();
      continue;
    }
    answers.push_back({job.id, std::move(bytes)});
    notifyLoop();
  }
}

// One check at a time, in the order asked: wrong passwords queue up behind each other and take
// no worker, and a password found right once is answered from the cache from then on.
void MetricsServer::Impl::checkPasswords() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      passwordCv.wait(lock, [this] { return stopping || !passwordJobs.empty(); });
      if (stopping) {
        return;
      }
      job = std::move(passwordJobs.front());
      passwordJobs.pop_front();
    }
    // A check that would end after the deadline is not started: nobody waits for it.
    const bool alive = Clock::now() < job.deadline;
    if (alive) {
      job.verdict = job.web->Verify(job.authorization);
    }
    std::lock_guard lock(mu);
    passwordPending--;
    if (alive) {
      jobs.push_front(std::move(job));
      jobsCv.notify_one();
    }
  }
}

int MetricsServer::Impl::timeoutMs() const {
  std::optional<Clock::time_point> next = acceptPausedUntil;
  if (!timers.empty() && (!next || timers.begin()->first < *next)) {
    next = timers.begin()->first;
  }
  if (!next) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

void MetricsServer::Impl::setInterest(Conn& c, uint32_t events) {
  if (events == c.events) {
    return;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  (void)epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = events;
}

void MetricsServer::Impl::setUntil(Conn& c, Clock::time_point until) {
  timers.erase({c.until, c.id});
  c.until = until;
  timers.insert({c.until, c.id});
}

void MetricsServer::Impl::closeConn(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) {
    return;
  }
  Conn& c = *it->second;
  timers.erase({c.until, c.id});
  if (c.ssl != nullptr) {
    SSL_free(c.ssl);
  }
  close(c.fd);
  conns.erase(it);
}

// Which connection gives way to a new one: one that has sent nothing first, then the one that
// has been silent the longest among those that have not sent a whole request or have been
// answered already. One rank for all of these: a scrape in the middle of its handshake then has
// every connection silent for longer ahead of it, kShedWindow's worth of shedding. A connection
// whose request is being answered is never cut off for another.
bool MetricsServer::Impl::shedOne() {
  auto rank = [](const Conn& c) {
    switch (c.phase) {
      case Phase::kHandshake:
      case Phase::kHead:
        return c.heard ? 1 : 0;
      case Phase::kLinger:
        return 1;
      case Phase::kAnswering:
      case Phase::kWriting:
        break;
    }
    return 2;
  };
  // The victim may have sent something this loop has not read yet: that is read first and the
  // choice made again, a few times at the most.
  for (int attempt = 0;; attempt++) {
    Conn* victim = nullptr;
    int victimRank = 2;
    for (const auto& [id, c] : conns) {
      const int r = rank(*c);
      if (r < victimRank ||
          (r == victimRank && victim != nullptr && c->lastActivity < victim->lastActivity)) {
        victim = c.get();
        victimRank = r;
      }
    }
    if (victim == nullptr) {
      return false;
    }
    int pending = 0;
    if (attempt < 8 && victim->phase != Phase::kLinger && ioctl(victim->fd, FIONREAD, &pending) == 0 &&
        pending > 0) {
      progress(*victim);
      if (conns.size() < maxConnections) {
        return true;  // it ended by itself
      }
      continue;
    }
    shed.fetch_add(1);  // counted before the client can see it
    shedTokens -= 1;
    closeConn(victim->id);
    return true;
  }
}

void MetricsServer::Impl::pauseAccepting(int fd, Clock::time_point until) {
  epoll_event ev{};
  ev.data.u64 = kListenTag;
  (void)epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
  acceptPausedUntil = until;
}

bool MetricsServer::Impl::mayShed(Clock::time_point now) {
  const double perWindow = static_cast<double>(maxConnections);
  const double since = std::chrono::duration<double>(now - shedRefilled) / kShedWindow;
  shedTokens = std::min(perWindow / 8 + 1, shedTokens + since * perWindow);
  shedRefilled = now;
  return shedTokens >= 1;
}

void MetricsServer::Impl::acceptSome(int fd) {
  const auto w = currentWeb();
  for (int i = 0; i < kAcceptBatch; i++) {
    const auto now = Clock::now();
    if (conns.size() >= maxConnections && !mayShed(now)) {
      // Clients that reconnect as fast as they are cut off would otherwise turn the open
      // connections over faster than a scrape can finish its handshake: they wait in the
      // listen queue instead, in the order they came, a scrape among them.
      pauseAccepting(fd, now + std::chrono::ceil<std::chrono::milliseconds>(kShedWindow / maxConnections));
      return;
    }
    const int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pauseAccepting(fd, now + kAcceptBackoff);
      }
      return;
    }
    if (conns.size() >= maxConnections && !shedOne()) {
      overflowed.fetch_add(1);
      close(s);
      continue;
    }
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.id = nextId++;
    c.fd = s;
    c.web = w;
    c.phase = w && w->Tls() ? Phase::kHandshake : Phase::kHead;
    c.lastActivity = Clock::now();
    c.deadline = c.until = c.lastActivity + RequestDeadline;
    c.events = EPOLLIN;
    epoll_event ev{};
    ev.events = c.events;
    ev.data.u64 = c.id;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, s, &ev) != 0) {
      close(s);
      continue;
    }
    conns.emplace(c.id, std::move(owned));
    timers.insert({c.until, c.id});
    // The listener defers accepting until the client has sent something: read it now.
    progress(c);
  }
}

void MetricsServer::Impl::onEvent(uint64_t id, uint32_t events) {
  auto it = conns.find(id);
  if (it == conns.end()) {
    return;
  }
  Conn& c = *it->second;
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    closeConn(id);
    return;
  }
  switch (c.phase) {
    case Phase::kHandshake:
    case Phase::kHead:
      progress(c);
      break;
    case Phase::kWriting:
      flush(c);
      break;
    case Phase::kLinger:
      drain(c);
      break;
    case Phase::kAnswering:
      break;
  }
}

void MetricsServer::Impl::progress(Conn& c) {
  if (!c.heard) {
    char b = 0;
    const ssize_t n = recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return;
    }
    if (n <= 0) {
      closeConn(c.id);
      return;
    }
    c.heard = true;
  }
  c.lastActivity = Clock::now();
  if (c.phase == Phase::kHandshake) {
    if (c.ssl == nullptr) {
      std::string error;
      auto ctx = c.web->Context(&error);
      if (!error.empty() && log) {
        log(fmt::format(
            "metrics exporter: TLS files of {} changed but cannot be used, keeping the previous ones: {}",
            c.web->Path(), error));
      }
      c.ssl = ctx ? SSL_new(ctx.get()) : nullptr;
      if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
        closeConn(c.id);
        return;
      }
      SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    }
    ERR_clear_error();
    const int r = SSL_accept(c.ssl);
    if (r != 1) {
      const int err = SSL_get_error(c.ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        setInterest(c, err == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
      } else {
        ERR_clear_error();
        closeConn(c.id);
      }
      return;
    }
    c.phase = Phase::kHead;
  }
  readHead(c);
}

ssize_t MetricsServer::Impl::transfer(Conn& c, char* readInto, const char* writeFrom, size_t size) {
  for (;;) {
    ssize_t n = 0;
    if (c.ssl != nullptr) {
      ERR_clear_error();
      const int len = static_cast<int>(std::min<size_t>(size, INT32_MAX));
      n = readInto != nullptr ? SSL_read(c.ssl, readInto, len) : SSL_write(c.ssl, writeFrom, len);
      if (n > 0) {
        return n;
      }
      const int err = SSL_get_error(c.ssl, static_cast<int>(n));
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        setInterest(c, err == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
        return 0;
      }
      ERR_clear_error();
    } else {
      n = readInto != nullptr ? recv(c.fd, readInto, size, 0) : send(c.fd, writeFrom, size, MSG_NOSIGNAL);
      if (n > 0) {
        return n;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        setInterest(c, readInto != nullptr ? EPOLLIN : EPOLLOUT);
        return 0;
      }
    }
    closeConn(c.id);
    return -1;
  }
}

void MetricsServer::Impl::readHead(Conn& c) {
  char buf[4096];
  for (;;) {
    if (c.head.size() >= kMaxRequestBytes) {
      submit(c);  // cut off: the library answers 400 to what is there
      return;
    }
    const ssize_t n = transfer(c, buf, nullptr, std::min(sizeof buf, kMaxRequestBytes - c.head.size()));
    if (n <= 0) {
      return;
    }
    const size_t from = c.head.size();
    c.head.append(buf, static_cast<size_t>(n));
    if (headComplete(c.head, from)) {
      submit(c);
      return;
    }
  }
}

void MetricsServer::Impl::submit(Conn& c) {
  c.phase = Phase::kAnswering;
  setInterest(c, 0);
  std::lock_guard lock(mu);
  jobs.push_back({.id = c.id, .head = std::move(c.head), .deadline = c.deadline});
  jobsCv.notify_one();
}

void MetricsServer::Impl::flush(Conn& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = transfer(c, nullptr, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n <= 0) {
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  finish(c);
}

// Ends the session and the sending side, then reads and drops what the client still sends,
// briefly: see kLinger.
void MetricsServer::Impl::finish(Conn& c) {
  if (c.ssl != nullptr) {
    ERR_clear_error();
    (void)SSL_shutdown(c.ssl);
    ERR_clear_error();
  }
  shutdown(c.fd, SHUT_WR);
  c.out.clear();
  c.phase = Phase::kLinger;
  c.lastActivity = Clock::now();
  setUntil(c, std::min(c.deadline, Clock::now() + kLinger));
  setInterest(c, EPOLLIN);
  drain(c);
}

void MetricsServer::Impl::drain(Conn& c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (n <= 0) {
      closeConn(c.id);
      return;
    }
    c.dropped += static_cast<size_t>(n);
    if (c.dropped >= kLingerBytes) {
      closeConn(c.id);
      return;
    }
  }
}

// False when the loop is to end.
bool MetricsServer::Impl::onWake(int& fd) {
  uint64_t n = 0;
  (void)::read(wake, &n, sizeof n);
  std::vector<Answer> ready;
  {
    std::lock_guard lock(mu);
    if (stopping) {
      return false;
    }
    if (nextFd >= 0) {
      (void)epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      fd = listenFd = nextFd;
      nextFd = -1;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenTag;
      (void)epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
      acceptPausedUntil.reset();
      cv.notify_all();
    }
    ready.swap(answers);
  }
  for (auto& a : ready) {
    auto it = conns.find(a.id);
    if (it == conns.end()) {
      continue;  // closed at its deadline meanwhile
    }
    Conn& c = *it->second;
    c.out = std::move(a.bytes);
    c.sent = 0;
    c.phase = Phase::kWriting;
    flush(c);
  }
  return true;
}

void MetricsServer::Impl::loop(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  (void)epoll_ctl(epfd, EPOLL_CTL_ADD, wake, &ev);
  ev.data.u64 = kListenTag;
  (void)epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(epfd, events, std::size(events), timeoutMs());
    if (n < 0 && errno != EINTR) {
      return;
    }
    bool acceptable = false;
    for (int i = 0; i < n; i++) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        if (!onWake(fd)) {
          return;
        }
      } else if (tag == kListenTag) {
        acceptable = true;
      } else {
        onEvent(tag, events[i].events);
      }
    }
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      closeConn(timers.begin()->second);
    }
    if (acceptPausedUntil && now >= *acceptPausedUntil) {
      acceptPausedUntil.reset();
      epoll_event on{};
      on.events = EPOLLIN;
      on.data.u64 = kListenTag;
      (void)epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &on);
    }
    if (acceptable) {
      acceptSome(fd);
    }
  }
}

MetricsServer::MetricsServer(std::function<std::string(Format)> render,
                             std::function<void(const std::string&)> log, size_t maxConnections)
    : impl_(std::make_unique<Impl>()) {
  impl_->render = std::move(render);
  impl_->log = std::move(log);
  // Every connection is a descriptor: half the process's limit at the most.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    maxConnections = std::min<size_t>(maxConnections, files.rlim_cur / 2);
  }
  impl_->maxConnections = std::max<size_t>(maxConnections, 1);
  impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MetricsServer::~MetricsServer() {
  Stop();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return !impl_->serving; });
  for (int fd : {impl_->listenFd, impl_->nextFd}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  lock.unlock();
  close(impl_->wake);
}

Result<int> MetricsServer::Bind(const ListenAddress& address) {
  auto fd = listenOn(address);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const int port = boundPort(*fd);
  std::unique_lock lock(impl_->mu);
  if (!impl_->serving) {
    if (impl_->listenFd >= 0) {
      close(impl_->listenFd);
    }
    impl_->listenFd = *fd;
    return port;
  }
  // The serving loop may be polling the old listener: it swaps them itself and closes the old
  // one, and says so by taking nextFd.
  if (impl_->nextFd >= 0) {
    close(impl_->nextFd);
  }
  impl_->nextFd = *fd;
  impl_->notifyLoop();
  impl_->cv.wait(lock, [this, fd = *fd] { return impl_->nextFd != fd || !impl_->serving; });
  return port;
}

void MetricsServer::SetWebConfig(std::shared_ptr<const WebConfig> web) {
  std::lock_guard lock(impl_->mu);
  impl_->web = std::move(web);
}

void MetricsServer::SetHealth(HealthChecks checks) {
  auto shared = std::make_shared<const HealthChecks>(std::move(checks));
  std::lock_guard lock(impl_->mu);
  impl_->health = std::move(shared);
}

uint64_t MetricsServer::Overflowed() const {
  return impl_->overflowed.load();
}

uint64_t MetricsServer::Shed() const {
  return impl_->shed.load();
}

Status MetricsServer::Serve() {
  int fd = -1;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      return {};
    }
    if (impl_->listenFd < 0 || impl_->serving) {
      return std::unexpected(Errorf("serve: no bound address"));
    }
    impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (impl_->epfd < 0) {
      return std::unexpected(Errorf("serve: epoll: {}", ErrnoText(errno)));
    }
    impl_->serving = true;
    fd = impl_->listenFd;
  }
  std::vector<std::jthread> threads;
  for (int i = 0; i < ServerWorkers; i++) {
    threads.emplace_back([this] { impl_->work(); });
  }
  threads.emplace_back([this] { impl_->checkPasswords(); });
  impl_->loop(fd);
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->jobsCv.notify_all();
    impl_->passwordCv.notify_all();
  }
  threads.clear();
  while (!impl_->conns.empty()) {
    impl_->closeConn(impl_->conns.begin()->first);
  }
  close(impl_->epfd);
  impl_->epfd = -1;
  std::lock_guard lock(impl_->mu);
  impl_->jobs.clear();
  impl_->passwordJobs.clear();
  impl_->passwordPending = 0;
  impl_->answers.clear();
  impl_->serving = false;
  impl_->cv.notify_all();
  return {};
}

void MetricsServer::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopping = true;
  impl_->jobsCv.notify_all();
  impl_->passwordCv.notify_all();
  impl_->notifyLoop();
}

AgentEndpoint::AgentEndpoint(std::function<std::string(Format)> render, config::GlobalEntityPtr entity)
    : entity_(std::move(entity)), server_(std::move(render), [e = entity_](const std::string& line) {
        e->Logger()->Errorf("{}", line);
      }) {}

Result<std::unique_ptr<AgentEndpoint>> AgentEndpoint::Start(const config::Exporter& conf,
                                                            std::function<std::string(Format)> render,
                                                            config::GlobalEntityPtr entity) {
  std::unique_ptr<AgentEndpoint> out(new AgentEndpoint(std::move(render), std::move(entity)));
  if (!conf.WebConfigFile.empty()) {
    auto web = WebConfig::Load(conf.WebConfigFile);
    if (!web) {
      return std::unexpected(web.error());
    }
    out->web_ = *web;
    out->server_.SetWebConfig(std::move(*web));
  }
  out->webConfigFile_ = conf.WebConfigFile;
  out->bind(conf.Listen);
  out->thread_ = std::thread([s = &out->server_] { (void)s->Serve(); });
  return out;
}

AgentEndpoint::~AgentEndpoint() {
  server_.Stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void AgentEndpoint::bind(const std::string& listen) {
  entity_->Logger()->Infof("Starting metrics exporter on {}", listen);
  auto address = ParseListen(listen);
  if (!address) {
    entity_->Logger()->Errorf("metrics exporter failed: {}", address.error());
    return;
  }
  if (auto bound = server_.Bind(*address); !bound) {
    entity_->Logger()->Errorf("metrics exporter failed: {}", bound.error());
    return;
  }
  listen_ = listen;
  failedListen_.clear();
}

void AgentEndpoint::UpdateConfig(const config::Exporter& conf) {
  if (!conf.WebConfigFile.empty()) {
    // An unchanged file keeps the configuration in force, and with it the passwords found right.
    auto web = WebConfig::Load(conf.WebConfigFile, web_);
    if (web) {
      const bool hadTls = web_ && web_->Tls();
      const bool hadAuth = web_ && web_->BasicAuth();
      if (hadTls && !(*web)->Tls()) {
        entity_->Logger()->Warnf("exporter web config {} drops TLS: the endpoint now serves plain HTTP",
                                 conf.WebConfigFile);
      }
      if (hadAuth && !(*web)->BasicAuth()) {
        entity_->Logger()->Warnf(
            "exporter web config {} drops basic_auth_users: the endpoint now serves without authentication",
            conf.WebConfigFile);
      }
      web_ = *web;
      server_.SetWebConfig(std::move(*web));
    } else {
      entity_->Logger()->Errorf("reload exporter web config failed, the previous one stays in force: {}",
                                web.error());
    }
  } else if (webConfigFile_ != conf.WebConfigFile) {
    entity_->Logger()->Warnf(
        "exporter.web_config_file removed: the endpoint serves plain HTTP without authentication");
    web_.reset();
    server_.SetWebConfig(nullptr);
  }
  webConfigFile_ = conf.WebConfigFile;
  if (conf.Listen == listen_) {
    return;
  }
  if (conf.Listen.empty()) {
    entity_->Logger()->Warnf("exporter.listen removed: the endpoint stays on {} until the agent restarts",
                             listen_);
    return;
  }
  if (conf.Listen == failedListen_) {
    return;  // logged when it failed
  }
  const std::string old = listen_;
  bind(conf.Listen);
  if (listen_ != conf.Listen) {
    failedListen_ = conf.Listen;
    if (!old.empty()) {
      entity_->Logger()->Warnf("metrics exporter stays on {}", old);
    }
  }
}

}  // namespace lumo::exporter
