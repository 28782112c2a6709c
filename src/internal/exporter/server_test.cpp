#include "internal/exporter/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "internal/exporter/exporter.h"

namespace lumo::exporter {
namespace {

using namespace std::chrono_literals;

TEST(ParseListen, Forms) {
  struct Case {
    std::string in;
    std::string host;  // empty: an error is wanted
    int port;
  } cases[] = {
      {"127.0.0.1:9477", "127.0.0.1", 9477},
      {":9477", "0.0.0.0", 9477},
      {"localhost:1", "localhost", 1},
      {"[::1]:65535", "::1", 65535},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:94x", "", 0},
      {"::1:9477", "", 0},
      {"[::1]9477", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseListen(c.in);
    if (c.host.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with("invalid exporter.listen \"" + c.in + "\": "))
          << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

// A raw loopback client: what a slow, silent or misbehaving peer sends, byte by byte.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view s) {
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything until the server closes the connection, or until the bound passes.
  std::string ReadToClose(std::chrono::seconds bound) {
    timeval tv{static_cast<time_t>(bound.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool ClosedByServer() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

class ServerTest : public testing::Test {
 protected:
  ~ServerTest() override {
    for (auto& s : servers_) {
      s->Stop();
    }
    for (auto& t : threads_) {
      t.join();
    }
  }
  // A server on a free loopback port, serving on a thread of its own.
  MetricsServer& Start(std::function<std::string(Format)> render, int* port) {
    return StartWithCap(std::move(render), MaxConnections, port);
  }
  MetricsServer& Start(std::function<std::string()> render, int* port) {
    return Start([r = std::move(render)](Format) { return r(); }, port);
  }
  MetricsServer& StartWithCap(std::function<std::string(Format)> render, size_t cap, int* port) {
    auto& server = servers_.emplace_back(std::make_unique<MetricsServer>(std::move(render), nullptr, cap));
    auto bound = server->Bind({"127.0.0.1", 0});
    EXPECT_TRUE(bound.has_value()) << bound.error();
    *port = bound.value_or(0);
    threads_.emplace_back([s = server.get()] { EXPECT_TRUE(s->Serve().has_value()); });
    return *server;
  }
  int Start(std::function<std::string()> render) {
    int port = 0;
    Start(std::move(render), &port);
    return port;
  }

  std::vector<std::unique_ptr<MetricsServer>> servers_;
  std::vector<std::thread> threads_;
};

TEST_F(ServerTest, ServesMetricsInTheTextFormat) {
  int scrapes = 0;
  const int port = Start([&scrapes] { return fmt::format("# TYPE x gauge\nx {}\n", ++scrapes); });
  httplib::Client client("127.0.0.1", port);
  for (int i = 1; i <= 2; i++) {
    auto res = client.Get("/metrics");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res->body, fmt::format("# TYPE x gauge\nx {}\n", i)) << "rendered anew per scrape";
  }
}

// A scraper that asks for the protobuf exposition gets it, with its content type; any other
// Accept header gets the text format.
TEST_F(ServerTest, NegotiatesTheFormat) {
  int port = 0;
  Start([](Format f) { return std::string(f == Format::Protobuf ? "proto" : "text"); }, &port);
  httplib::Client client("127.0.0.1", port);
  struct Case {
    std::string accept;
    std::string body;
  };
  for (const Case& c : {Case{"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                             "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
                             "proto"},
                        Case{"text/plain;version=0.0.4;q=1,*/*;q=0.1", "text"}, Case{"", "text"}}) {
    SCOPED_TRACE(c.accept);
    httplib::Headers headers;
    if (!c.accept.empty()) {
      headers.emplace("Accept", c.accept);
    }
    auto res = client.Get("/metrics", headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"),
              std::string(ContentTypeOf(c.body == "proto" ? Format::Protobuf : Format::Text)));
  }
}

std::string manyHeaders(int n, size_t size) {
  std::string out;
  for (int i = 0; i < n; i++) {
    out += fmt::format("X-{}: {}\r\n", i, std::string(size, 'a'));
  }
  return out;
}

// Every method and path: only GET and HEAD of / and /metrics are answered with content; other
// methods get 405 at once, without the server waiting for a body that may never come.
TEST_F(ServerTest, AnswersOtherMethodsAndPathsWithoutReadingABody) {
  const int port = Start([] { return std::string("x 1\n"); });
  struct Case {
    std::string request;
    int status;
    std::string allow;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 200, ""},
      {"HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 200, ""},
      {"GET / HTTP/1.0\r\n\r\n", 200, ""},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 405, "GET, HEAD"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nabc", 405, "GET, HEAD"},
      {"PUT /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 405, "GET, HEAD"},
      {"DELETE /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 405, "GET, HEAD"},
      {"OPTIONS / HTTP/1.1\r\nHost: a\r\n\r\n", 405, "GET, HEAD"},
      {"GET /debug/pprof/heap HTTP/1.1\r\nHost: a\r\n\r\n", 404, ""},
      {"POST /other HTTP/1.1\r\nHost: a\r\n\r\n", 404, ""},
      // Headers each of an allowed size, too many together.
      {"GET /metrics HTTP/1.1\r\n" + manyHeaders(100, 1000) + "\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient raw(port);
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(c.request));
    // A server that waited for the body would be cut off by its deadline without this answer.
    const std::string got = raw.ReadToClose(RequestDeadline * 3);
    EXPECT_TRUE(raw.ClosedByServer()) << got;
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << got;
    if (!c.allow.empty()) {
      EXPECT_NE(got.find("Allow: " + c.allow + "\r\n"), std::string::npos) << got;
    }
    const bool body = got.ends_with("x 1\n");
    EXPECT_EQ(body, c.status == 200 && c.request.starts_with("GET /metrics")) << got;
  }
}

// Clients that hold connections open without finishing a request: one header byte now and then,
// a request head that never ends, a silent connection. A scrape is answered meanwhile, and
// each of them is cut off by the whole-request deadline, however it trickles.
TEST_F(ServerTest, SlowClientsNeitherBlockScrapesNorHoldConnections) {
  const int port = Start([] { return std::string("x 1\n"); });
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; i++) {
    slow.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(slow.back()->Send("G"));
    slow.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(slow.back()->Send("POST /metrics HTTP/1.1\r\nHost: a\r\n"));  // no end of head
  }
  slow.push_back(std::make_unique<RawClient>(port));  // silent
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // One more header byte per slow client every half second, well within any per-read timeout.
    for (int i = 0; !done.load() && i < 40; i++) {
      std::this_thread::sleep_for(500ms);
      for (size_t k = 0; k < 6; k += 2) {
        (void)slow[k]->Send(i % 2 == 0 ? "E" : "T");
      }
    }
  });

  httplib::Client scraper("127.0.0.1", port);
  scraper.set_connection_timeout(3, 0);
  scraper.set_read_timeout(3, 0);
  for (int i = 0; i < 3; i++) {
    auto res = scraper.Get("/metrics");
    ASSERT_TRUE(res) << "scrape " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  for (auto& c : slow) {
    const std::string got = c->ReadToClose(RequestDeadline * 3);
    EXPECT_TRUE(c->ClosedByServer()) << "still open after three deadlines; got " << got;
  }
  done.store(true);
  trickle.join();
}

// A render that waits until Release, so that requests stay in the middle of being answered.
class HeldRender {
 public:
  ~HeldRender() { Release(); }
  std::function<std::string(Format)> Fn() {
    return [this](Format) {
      std::unique_lock lock(mu_);
      calls_++;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return std::string("x 1\n");
    };
  }
  // Waits (within a bound) until n renders have started.
  bool WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, RequestDeadline, [this, n] { return calls_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// At the cap a new connection closes the oldest one without a whole request, never one whose
// request is being answered; when every open connection is being answered, the new one is
// closed at once. Both are counted.
TEST_F(ServerTest, ConnectionsBeyondTheCapShedThoseWithoutARequest) {
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string partial = "GET /metrics HTTP/1.1\r\n";
  for (const bool allAnswering : {false, true}) {
    SCOPED_TRACE(allAnswering ? "every connection answering" : "two waiting for their request");
    HeldRender held;
    int port = 0;
    // Two workers, both held by a request each; two more slots, or none.
    const size_t cap = allAnswering ? ServerWorkers : ServerWorkers + 2;
    MetricsServer& server = StartWithCap(held.Fn(), cap, &port);
    std::vector<std::unique_ptr<RawClient>> answering;
    for (int i = 0; i < ServerWorkers; i++) {
      answering.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(answering.back()->Send(request));
    }
    ASSERT_TRUE(held.WaitForCalls(ServerWorkers));
    // Two fill the cap, two more come: the two oldest give way.
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < (allAnswering ? 0 : 4); i++) {
      waiting.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(waiting.back()->Send(partial));
    }
    std::vector<RawClient*> closed;
    if (allAnswering) {
      waiting.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(waiting.back()->Send(partial));
      closed = {waiting.back().get()};
    } else {
      closed = {waiting[0].get(), waiting[1].get()};
    }
    for (RawClient* c : closed) {
      EXPECT_EQ(c->ReadToClose(RequestDeadline), "");
      EXPECT_TRUE(c->ClosedByServer()) << "closed before its deadline";
    }
    EXPECT_EQ(server.Shed(), allAnswering ? 0u : 2u);
    EXPECT_EQ(server.Overflowed(), allAnswering ? 1u : 0u);
    held.Release();
    for (auto& c : answering) {
      EXPECT_TRUE(c->ReadToClose(RequestDeadline).ends_with("x 1\n")) << "answered, never cut off";
    }
  }
}

// The health paths answer what their checks say: 200 "OK", or 503 with the reason; without
// checks they answer 200 while the server serves. Other methods get 405.
TEST_F(ServerTest, HealthPathsAnswerTheirChecks) {
  int port = 0;
  MetricsServer& server = Start([] { return std::string("x 1\n"); }, &port);
  const Health ok;
  const Health noSource{false, "no record source is open"};
  const Health stalled{false, "no round has ended for 2m0s"};
  struct Case {
    std::string name;
    std::optional<HealthChecks> checks;  // nullopt: none set
    std::string method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"no checks", std::nullopt, "GET", "/-/healthy", 200, "OK\n"},
      {"no checks", std::nullopt, "GET", "/-/ready", 200, "OK\n"},
      {"not ready", HealthChecks{{}, [&] { return noSource; }}, "GET", "/-/ready", 503,
       "no record source is open\n"},
      {"not ready", HealthChecks{{}, [&] { return noSource; }}, "GET", "/-/healthy", 200, "OK\n"},
      {"stalled", HealthChecks{[&] { return stalled; }, [&] { return ok; }}, "GET", "/-/healthy", 503,
       "no round has ended for 2m0s\n"},
      {"stalled", HealthChecks{[&] { return stalled; }, [&] { return ok; }}, "HEAD", "/-/healthy", 503, ""},
      {"ready", HealthChecks{[&] { return ok; }, [&] { return ok; }}, "GET", "/-/ready", 200, "OK\n"},
      {"post", std::nullopt, "POST", "/-/ready", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.method + " " + c.path);
    if (c.checks) {
      server.SetHealth(*c.checks);
    }
    RawClient raw(port);
    ASSERT_TRUE(raw.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string got = raw.ReadToClose(RequestDeadline);
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
    server.SetHealth({});
  }
}

// Bind while serving moves the endpoint; an address that cannot be bound leaves the old one.
TEST_F(ServerTest, RebindMovesTheListenerOrKeepsTheOldOne) {
  int first = 0;
  MetricsServer& server = Start([] { return std::string("x 1\n"); }, &first);
  auto second = server.Bind({"127.0.0.1", 0});
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_NE(*second, first);
  EXPECT_FALSE(RawClient(first).Connected()) << "the old port is closed";
  auto res = httplib::Client("127.0.0.1", *second).Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  int taken = 0;
  Start([] { return std::string(); }, &taken);
  auto failed = server.Bind({"127.0.0.1", taken});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), fmt::format("listen tcp 127.0.0.1:{}: address already in use", taken));
  res = httplib::Client("127.0.0.1", *second).Get("/metrics");
  ASSERT_TRUE(res) << "the old address still serves";
  EXPECT_EQ(res->status, 200);
}

// A free port found by binding port 0 and letting it go.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The agent's endpoint: binding failures are logged and leave the agent running; a reload moves
// it, or keeps the old address and says why.
TEST_F(ServerTest, AgentEndpointFollowsReloadsOfTheListenAddress) {
  const int taken = Start([] { return std::string(); });
  config::LoggedTempDir tmp("lumo_exporter_server_test");
  auto render = [](Format) { return std::string("x 1\n"); };
  const std::string takenText = fmt::format("127.0.0.1:{}", taken);

  auto failing = AgentEndpoint::Start({.Listen = "localhost"}, render, tmp.Entity());
  ASSERT_TRUE(failing.has_value()) << failing.error();
  failing->reset();

  const std::string first = fmt::format("127.0.0.1:{}", freePort());
  auto endpoint = AgentEndpoint::Start({.Listen = first}, render, tmp.Entity());
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  auto scrape = [](const std::string& listen) {
    auto a = ParseListen(listen);
    auto res = httplib::Client(a->host, a->port).Get("/metrics");
    return res ? res->status : 0;
  };
  EXPECT_EQ(scrape(first), 200);
  (*endpoint)->UpdateConfig({.Listen = takenText});
  (*endpoint)->UpdateConfig({.Listen = takenText});  // logged once
  EXPECT_EQ(scrape(first), 200);
  const std::string second = fmt::format("127.0.0.1:{}", freePort());
  (*endpoint)->UpdateConfig({.Listen = second});
  EXPECT_EQ(scrape(second), 200);
  EXPECT_EQ(scrape(first), 0) << "the old port is closed";

  EXPECT_EQ(tmp.LogLines(),
            (std::vector<std::string>{
                "INFO: Starting metrics exporter on localhost",
                "ERROR: metrics exporter failed: invalid exporter.listen \"localhost\": want host:port",
                "INFO: Starting metrics exporter on " + first,
                "INFO: Starting metrics exporter on " + takenText,
                "ERROR: metrics exporter failed: listen tcp " + takenText + ": address already in use",
                "INFO: metrics exporter stays on " + first,
                "INFO: Starting metrics exporter on " + second,
            }));
}

}  // namespace
}  // namespace lumo::exporter
