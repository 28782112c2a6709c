#include "internal/exporter/server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "internal/exporter/exporter.h"
#include "internal/utils/format.h"
#include "internal/utils/socket_options.h"

namespace lumo::exporter {
namespace {

// Scrapes are rare and small: two threads answer them, and a slow or silent client is cut off.
constexpr size_t kThreads = 2;
constexpr time_t kTimeoutSec = 10;
constexpr size_t kMaxRequestBody = 4096;

Error listenError(std::string_view listen, std::string_view why) {
  return Errorf("invalid exporter.listen {}: {}", Quote(listen), why);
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
  httplib::Server server;
  std::string address;
  // httplib's stop() does nothing until its loop runs: Stop must not slip in between.
  std::atomic<bool> serving{false};
  std::atomic<bool> stopping{false};
};

MetricsServer::MetricsServer(std::function<std::string()> render) : impl_(std::make_unique<Impl>()) {
  httplib::Server& s = impl_->server;
  s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  s.set_socket_options(utils::ReuseAddressOnly);
  s.set_read_timeout(kTimeoutSec, 0);
  s.set_write_timeout(kTimeoutSec, 0);
  s.set_payload_max_length(kMaxRequestBody);
  s.Get("/metrics", [render = std::move(render)](const httplib::Request&, httplib::Response& res) {
    res.set_content(render(), std::string(ContentType));
  });
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("lumo agent: metrics at /metrics\n", "text/plain; charset=utf-8");
  });
}

MetricsServer::~MetricsServer() {
  Stop();
}

Result<int> MetricsServer::Bind(const ListenAddress& address) {
  impl_->address = fmt::format("{}:{}", address.host, address.port);
  int port = address.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(address.host);
    if (port < 0) {
      port = 0;
    }
  } else if (!impl_->server.bind_to_port(address.host, port)) {
    port = 0;
  }
  if (port == 0) {
    return std::unexpected(
        Errorf("listen tcp {}: cannot bind (port taken or address not available)", impl_->address));
  }
  return port;
}

Status MetricsServer::Serve() {
  impl_->serving.store(true);
  if (impl_->stopping.load()) {
    impl_->serving.store(false);
    return {};
  }
  const bool ok = impl_->server.listen_after_bind();
  impl_->serving.store(false);
  if (!ok) {
    return std::unexpected(Errorf("serve {} stopped", impl_->address));
  }
  return {};
}

void MetricsServer::Stop() {
  impl_->stopping.store(true);
  while (impl_->serving.load() && !impl_->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

void ServeAgentEndpoint(const std::string& listen, const Exporter& exporter,
                        const config::GlobalEntityPtr& entity) {
  entity->Logger()->Infof("Starting metrics exporter on {}", listen);
  auto address = ParseListen(listen);
  if (!address) {
    entity->Logger()->Errorf("metrics exporter failed: {}", address.error());
    return;
  }
  MetricsServer server([&exporter] { return exporter.Render(); });
  if (auto bound = server.Bind(*address); !bound) {
    entity->Logger()->Errorf("metrics exporter failed: {}", bound.error());
    return;
  }
  if (auto st = server.Serve(); !st) {
    entity->Logger()->Errorf("metrics exporter failed: {}", st.error());
  }
}

}  // namespace lumo::exporter
