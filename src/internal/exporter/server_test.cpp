#include "internal/exporter/server.h"

#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "internal/exporter/exporter.h"

namespace lumo::exporter {
namespace {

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
  int Start(std::function<std::string()> render) {
    auto& server = servers_.emplace_back(std::make_unique<MetricsServer>(std::move(render)));
    auto port = server->Bind({"127.0.0.1", 0});
    EXPECT_TRUE(port.has_value()) << port.error();
    threads_.emplace_back([s = server.get()] { EXPECT_TRUE(s->Serve().has_value()); });
    return port.value_or(0);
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
  auto missing = client.Get("/debug/pprof/heap");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// A taken port is an error of Bind, and the agent's endpoint logs it and returns, like the
// debug server does.
TEST_F(ServerTest, BindFailuresAreLoggedAndEndOnlyTheEndpoint) {
  const int port = Start([] { return std::string(); });
  MetricsServer second([] { return std::string(); });
  auto bound = second.Bind({"127.0.0.1", port});
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: cannot bind (port taken or address "
                        "not available)",
                        port));

  config::LoggedTempDir tmp("lumo_exporter_server_test");
  config::Config conf;
  Exporter exporter(conf, {}, {});
  const std::string taken = fmt::format("127.0.0.1:{}", port);
  ServeAgentEndpoint(taken, exporter, tmp.Entity());
  ServeAgentEndpoint("localhost", exporter, tmp.Entity());
  EXPECT_EQ(tmp.LogLines(),
            (std::vector<std::string>{
                "INFO: Starting metrics exporter on " + taken,
                "ERROR: metrics exporter failed: " + bound.error().message(),
                "INFO: Starting metrics exporter on localhost",
                "ERROR: metrics exporter failed: invalid exporter.listen \"localhost\": want host:port",
            }));
}

}  // namespace
}  // namespace lumo::exporter
