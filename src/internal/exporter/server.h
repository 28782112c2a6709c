// The HTTP side of the exporter: GET (or HEAD) /metrics answers with the exposition text;
// /-/healthy and /-/ready answer probes (HealthChecks).
//
// No client can hold the endpoint. One serving thread accepts connections, makes the TLS
// handshakes and reads the request heads, all without blocking, and writes the answers the same
// way; ServerWorkers threads only answer complete requests (authorization, then rendering), and
// one more thread makes the bcrypt checks of passwords not seen before. Every connection carries
// one request and is closed RequestDeadline after its accept, whatever it is doing: handshake,
// request or answer. Requests other than GET and HEAD are answered (405) without reading a body.
//
// At most MaxConnections are open (half the descriptor limit if that is lower). A new connection
// beyond that closes one that has not sent a whole request or has been answered already: one
// that has sent nothing first, then the one that has been silent the longest; when every open
// connection is being answered the new one is closed at once. Both are counted (Shed,
// Overflowed). Connections are shed at most MaxConnections a second; new ones beyond that wait
// in the listen queue. The listener hands a connection over only once the client has sent
// something. So a scrape whose client sends each part of its handshake and request within a
// second of the part before is answered within RequestDeadline of its accept, however many other
// clients connect, idle, trickle or reconnect; past MaxConnections of them it waits in the listen
// queue first.
//
// TLS and basic authentication come from a WebConfig (web_config.h); without one the endpoint
// serves plain HTTP to everyone. A request whose password is not known yet waits for its bcrypt
// check behind at most a few others; beyond that it gets 503.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "config/config.h"
#include "config/global_entity.h"
#include "internal/exporter/exporter.h"
#include "internal/exporter/web_config.h"
#include "internal/utils/error.h"

namespace lumo::exporter {

inline constexpr std::chrono::seconds RequestDeadline{3};
inline constexpr int ServerWorkers = 2;
inline constexpr size_t MaxConnections = 512;

// The checks behind /-/healthy (the process and its round loop are alive) and /-/ready (a record
// source is open and rounds are running). Each is called once per probe, on a worker thread; an
// empty one answers 200 while the server serves. Health paths take no basic authentication (a
// probe carries no password, and they tell nothing but the state), but TLS when it is on.
struct HealthChecks {
  std::function<Health()> healthy;
  std::function<Health()> ready;
};

struct ListenAddress {
  std::string host;  // "0.0.0.0" when the configured host is empty
  int port = 0;
};

// "host:port", "[ipv6]:port" or ":port" (every interface). Errors name the text:
// "invalid exporter.listen \"...\": ...".
[[nodiscard]] Result<ListenAddress> ParseListen(std::string_view listen);

class MetricsServer {
 public:
  // render is called once per scrape, on one of the server's worker threads. log receives what
  // goes wrong while serving (a certificate rotation that fails); it may be empty.
  // maxConnections: the cap on open connections (MaxConnections; tests use small ones).
  explicit MetricsServer(std::function<std::string(Format)> render,
                         std::function<void(const std::string&)> log = {},
                         size_t maxConnections = MaxConnections);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds the address (port 0: a free port) and returns the port bound; an error when the
  // address cannot be bound. Called again, before or while serving, it moves the endpoint: the
  // new address is bound first and the old listener closed only then, so on an error the old
  // one goes on serving. Returns once connections to the old address are refused.
  [[nodiscard]] Result<int> Bind(const ListenAddress& address);
  // TLS and authentication for the connections accepted from now on; null: plain HTTP, open.
  void SetWebConfig(std::shared_ptr<const WebConfig> web);
  // The checks of the health paths from now on.
  void SetHealth(HealthChecks checks);
  // Serves on the bound socket until Stop; an error when there is no bound socket.
  [[nodiscard]] Status Serve();
  // Ends Serve; any thread.
  void Stop();
  // New connections closed at once because every open one was being answered, since start.
  uint64_t Overflowed() const;
  // Open connections closed unanswered to make room for new ones, since start.
  uint64_t Shed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The agent's endpoint, serving on a thread of its own from Start until it is destroyed.
class AgentEndpoint {
 public:
  // Loads exporter.web_config_file (when set): a file that does not load is the error returned,
  // and nothing is served. Then logs "Starting metrics exporter on <listen>" and binds; a listen
  // value that does not parse or an address that cannot be bound is logged as
  // "metrics exporter failed: ..." and the endpoint waits for a reload with another address.
  [[nodiscard]] static Result<std::unique_ptr<AgentEndpoint>> Start(const config::Exporter& conf,
                                                                    std::function<std::string(Format)> render,
                                                                    config::GlobalEntityPtr entity);
  ~AgentEndpoint();

  // A reload: a changed listen address moves the endpoint (on failure the old address stays
  // and the log says why); the web configuration file is read again and replaces the one in
  // force, unless it fails to load (an empty file included), which is logged as an ERROR and
  // changes nothing. A new file that turns TLS or authentication off is taken with a WARN.
  void UpdateConfig(const config::Exporter& conf);
  // The checks of /-/healthy and /-/ready (see HealthChecks); any thread.
  void SetHealth(HealthChecks checks) { server_.SetHealth(std::move(checks)); }

 private:
  AgentEndpoint(std::function<std::string(Format)> render, config::GlobalEntityPtr entity);
  void bind(const std::string& listen);

  config::GlobalEntityPtr entity_;
  MetricsServer server_;
  std::string listen_;        // the address served; empty while none is bound
  std::string failedListen_;  // the last address that failed to bind, logged once
  std::string webConfigFile_;
  std::shared_ptr<const WebConfig> web_;  // the one in force; null: plain HTTP, open
  std::thread thread_;
};

}  // namespace lumo::exporter
