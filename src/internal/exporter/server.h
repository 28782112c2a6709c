// The HTTP side of the exporter: GET /metrics answers with the exposition text. The server is
// unauthenticated; the shipped configuration binds it to the loopback address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/global_entity.h"
#include "internal/utils/error.h"

namespace lumo::exporter {

struct ListenAddress {
  std::string host;  // "0.0.0.0" when the configured host is empty
  int port = 0;
};

// "host:port", "[ipv6]:port" or ":port" (every interface). Errors name the text:
// "invalid exporter.listen \"...\": ...".
[[nodiscard]] Result<ListenAddress> ParseListen(std::string_view listen);

class MetricsServer {
 public:
  // render is called once per scrape, on one of the server's own threads.
  explicit MetricsServer(std::function<std::string()> render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds the address (port 0: a free port) and returns the port bound; an error when the
  // address cannot be bound.
  [[nodiscard]] Result<int> Bind(const ListenAddress& address);
  // Serves on the bound socket until Stop; an error when serving fails.
  [[nodiscard]] Status Serve();
  // Ends Serve; any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Exporter;

// The agent's endpoint, on a task of its own: logs "Starting metrics exporter on <listen>",
// binds and serves until the process ends. A listen value that does not parse, an address that
// cannot be bound or serving that stops is logged as "metrics exporter failed: ..." and ends
// only this call; the agent goes on.
void ServeAgentEndpoint(const std::string& listen, const Exporter& exporter,
                        const config::GlobalEntityPtr& entity);

}  // namespace lumo::exporter
