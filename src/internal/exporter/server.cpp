#include "internal/exporter/server.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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
// Accepting fails while the process is out of descriptors; the listener stays readable, so the
// accept loop pauses this long instead of spinning.
constexpr int kAcceptBackoffMs = 100;

Error listenError(std::string_view listen, std::string_view why) {
  return Errorf("invalid exporter.listen {}: {}", Quote(listen), why);
}

// A connection's socket and, on a TLS listener, its session. Every wait ends at the deadline.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Connection() override {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The server side of the TLS handshake; false when it fails or the deadline passes.
  bool Handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
      return false;
    }
    for (;;) {
      const int r = SSL_accept(ssl_);
      if (r == 1) {
        return true;
      }
      if (!waitFor(SSL_get_error(ssl_, r))) {
        return false;
      }
    }
  }

  // Ends the session and the sending side, then reads and drops what the client still sends,
  // briefly: see kLinger.
  void Finish() {
    if (ssl_ != nullptr) {
      (void)SSL_shutdown(ssl_);
    }
    shutdown(fd_, SHUT_WR);
    deadline_ = std::min(deadline_, Clock::now() + kLinger);
    char buf[4096];
    size_t dropped = 0;
    while (dropped < kLingerBytes && wait(POLLIN)) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      dropped += static_cast<size_t>(n);
    }
  }

  bool is_readable() const override { return (ssl_ != nullptr && SSL_pending(ssl_) > 0) || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (received_ >= kMaxRequestBytes) {
      return -1;
    }
    const ssize_t n = readSome(ptr, std::min(size, kMaxRequestBytes - received_));
    if (n > 0) {
      received_ += static_cast<size_t>(n);
    }
    return n;
  }

  ssize_t readSome(char* ptr, size_t size) {
    if (ssl_ != nullptr) {
      for (;;) {
        const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (n > 0) {
          return n;
        }
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN) {
          return 0;
        }
        if (!waitFor(err)) {
          return -1;
        }
      }
    }
    for (;;) {
      const ssize_t n = recv(fd_, ptr, size, 0);
      if (n >= 0) {
        return n;
      }
      if ((errno != EAGAIN && errno != EINTR) || !wait(POLLIN)) {
        return -1;
      }
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (ssl_ != nullptr) {
      for (;;) {
        const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        if (n > 0) {
          return n;
        }
        if (!waitFor(SSL_get_error(ssl_, n))) {
          return -1;
        }
      }
    }
    for (;;) {
      const ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) {
        return n;
      }
      if ((errno != EAGAIN && errno != EINTR) || !wait(POLLOUT)) {
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Waits until the socket is ready for events or the deadline passes; true when ready.
  bool wait(short events) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        return false;
      }
      pollfd p{fd_, events, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r > 0) {
        return true;
      }
      if (r == 0 || errno != EINTR) {
        return false;
      }
    }
  }
  bool waitFor(int sslError) const {
    if (sslError == SSL_ERROR_WANT_READ) {
      return wait(POLLIN);
    }
    if (sslError == SSL_ERROR_WANT_WRITE) {
      return wait(POLLOUT);
    }
    return false;
  }

  template <class Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  int fd_;
  Clock::time_point deadline_;
  SSL* ssl_ = nullptr;
  size_t received_ = 0;
};

// The HTTP library parses the request and writes the answer; the connections are ours.
class RequestHandler : public httplib::Server {
 public:
  void Handle(httplib::Stream& stream) {
    bool closed = false;
    (void)process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
};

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
  struct Pending {
    int fd;
    Clock::time_point deadline;
  };

  std::function<std::string(Format)> render;
  std::function<void(const std::string&)> log;
  RequestHandler http;
  int wake = -1;  // eventfd: Stop and Bind wake the accept loop

  std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;     // the listener in use
  int nextFd = -1;       // a listener Bind hands over to the serving loop
  bool serving = false;  // the accept loop runs and owns listenFd
  bool stopping = false;
  std::deque<Pending> queue;
  std::shared_ptr<const WebConfig> web;
  std::atomic<uint64_t> overflowed{0};

  void answer(const httplib::Request& req, httplib::Response& res);
  void serveConnection(Pending p);
  void work();
  // Accepts what is pending; true when accepting fails for want of resources.
  bool accept(int fd);
};

void MetricsServer::Impl::answer(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<const WebConfig> w;
  {
    std::lock_guard lock(mu);
    w = web;
  }
  if (w && !w->Authorized(req.get_header_value("Authorization"))) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"metrics\"");
    res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
    return;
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

void MetricsServer::Impl::serveConnection(Pending p) {
  Connection conn(p.fd, p.deadline);
  std::shared_ptr<const WebConfig> w;
  {
    std::lock_guard lock(mu);
    w = web;
  }
  if (w && w->Tls()) {
    std::string error;
    auto ctx = w->Context(&error);
    if (!error.empty() && log) {
      log(fmt::format(
          "metrics exporter: TLS files of {} changed but cannot be used, keeping the previous ones: {}",
          w->Path(), error));
    }
    if (!ctx || !conn.Handshake(ctx.get())) {
      return;
    }
  }
  http.Handle(conn);
  conn.Finish();
}

void MetricsServer::Impl::work() {
  for (;;) {
    Pending p{};
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) {
        return;
      }
      p = queue.front();
      queue.pop_front();
    }
    if (Clock::now() >= p.deadline) {
      close(p.fd);
      continue;
    }
    serveConnection(p);
  }
}

bool MetricsServer::Impl::accept(int fd) {
  for (;;) {
    const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    }
    std::lock_guard lock(mu);
    if (queue.size() >= ServerQueue) {
      close(c);
      overflowed.fetch_add(1);
      continue;
    }
    queue.push_back({c, Clock::now() + RequestDeadline});
    cv.notify_one();
  }
}

MetricsServer::MetricsServer(std::function<std::string(Format)> render,
                             std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>()) {
  impl_->render = std::move(render);
  impl_->log = std::move(log);
  impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Every request is answered here, before the library would read a body.
  impl_->http.set_pre_routing_handler(
      [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->answer(req, res);
        return httplib::Server::HandlerResponse::Handled;
      });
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
  for (const auto& p : impl_->queue) {
    close(p.fd);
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
  // The accept loop may be polling the old listener: it swaps them itself and closes the old
  // one, and says so by taking nextFd.
  if (impl_->nextFd >= 0) {
    close(impl_->nextFd);
  }
  impl_->nextFd = *fd;
  const uint64_t one = 1;
  (void)::write(impl_->wake, &one, sizeof one);
  impl_->cv.wait(lock, [this, fd = *fd] { return impl_->nextFd != fd || !impl_->serving; });
  return port;
}

void MetricsServer::SetWebConfig(std::shared_ptr<const WebConfig> web) {
  std::lock_guard lock(impl_->mu);
  impl_->web = std::move(web);
}

uint64_t MetricsServer::Overflowed() const {
  return impl_->overflowed.load();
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
    impl_->serving = true;
    fd = impl_->listenFd;
  }
  std::vector<std::jthread> workers;
  for (int i = 0; i < ServerWorkers; i++) {
    workers.emplace_back([this] { impl_->work(); });
  }
  bool backoff = false;
  for (;;) {
    pollfd p[2] = {{impl_->wake, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(p, backoff ? 1 : 2, backoff ? kAcceptBackoffMs : -1) < 0 && errno != EINTR) {
      break;
    }
    backoff = false;
    if (p[0].revents != 0) {
      uint64_t n = 0;
      (void)::read(impl_->wake, &n, sizeof n);
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) {
        break;
      }
      if (impl_->nextFd >= 0) {
        close(fd);
        fd = impl_->listenFd = impl_->nextFd;
        impl_->nextFd = -1;
        impl_->cv.notify_all();
      }
      continue;
    }
    if (p[1].revents != 0) {
      backoff = impl_->accept(fd);
    }
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  workers.clear();
  std::lock_guard lock(impl_->mu);
  impl_->serving = false;
  impl_->cv.notify_all();
  return {};
}

void MetricsServer::Stop() {
  std::lock_guard lock(impl_->mu);
  impl_->stopping = true;
  impl_->cv.notify_all();
  const uint64_t one = 1;
  (void)::write(impl_->wake, &one, sizeof one);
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
    auto web = WebConfig::Load(conf.WebConfigFile);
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
