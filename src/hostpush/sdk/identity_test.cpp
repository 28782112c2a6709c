/*
 * Tests the address and serial lookup with a fake network, a fake clock and files in a temporary
 * directory. The rule tests feed tables of text to the parsing functions. The Identity fixture
 * connects its fakes through IdentityOptions, so a test sets up routes, links, the TCP table or
 * the cache, then checks the returned address and often the cache file's exact content. FakeNet
 * counts its calls, which shows whether an address was discovered or came from the cache. The last
 * test asks the real kernel and checks little beyond the loopback link and the form of the
 * addresses.
 */
#include "hostpush/sdk/identity.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/testing/fake_clock.h"

namespace lumo::sdk {
namespace {

namespace fs = std::filesystem;

// A network configuration made of tables; counts what it was asked.
class FakeNet : public NetInfo {
 public:
  Result<std::vector<RouteInfo>> MainRoutes() override {
    // Counted before the error return, so a failed lookup also shows up as an attempt at
    // discovery.
    calls++;
    if (routeError) {
      return std::unexpected(Error("route list: operation not permitted"));
    }
    return routes;
  }
  Result<std::string> LinkName(int index) override {
    calls++;
    // LinkName and Links read the same table, so a route's index needs an entry there or its name
    // lookup fails.
    for (const auto& l : links) {
      if (l.index == index) {
        return l.name;
      }
    }
    return std::unexpected(Error("link lookup: object not found"));
  }
  Result<std::vector<LinkInfo>> Links() override {
    calls++;
    return links;
  }
  Result<std::vector<std::string>> Addresses(int index) override {
    calls++;
    if (auto it = addresses.find(index); it != addresses.end()) {
      return it->second;
    }
    // A link without an entry fails instead of giving an empty list; docker0 in DiscoveryOrder
    // relies on this.
    return std::unexpected(Error("address list: failed"));
  }

  std::vector<RouteInfo> routes;
  std::vector<LinkInfo> links;
  std::map<int, std::vector<std::string>> addresses;
  bool routeError = false;
  int calls = 0;
};

// A lookup result as text, so failures print readably.
std::string Show(const Result<std::string>& r) {
  // The prefix keeps an error from being mistaken for an address, so two results can be compared
  // as plain text.
  return r ? *r : "error: " + r.error().message();
}

std::string ReadFile(const fs::path& p) {
  // Binary and untrimmed, because the cache tests compare exact bytes and a line break matters
  // there.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumo-identity-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The cache's directory does not exist yet, as on a machine the host agent never ran on.
    options_.cacheFile = (dir_ / "var" / "machine.ip").string();
    options_.serialFile = (dir_ / "product_serial").string();
    options_.procNetTcp = (dir_ / "tcp").string();
    options_.net = &net_;
    options_.clock = &clock_;
    // An empty table holds no connection, so the TCP step finds nothing until a test writes a
    // line.
    WriteFile(options_.procNetTcp, "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  int64_t Now() {
    // The same conversion as in the code under test, so expected time stamps can be compared to
    // the second.
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }
  void WriteCache(std::string_view content) {
    // SetUp leaves this directory out, so a test that wants a cache has to create it first.
    fs::create_directories(dir_ / "var");
    WriteFile(options_.cacheFile, content);
  }
  std::string Cache() { return ReadFile(options_.cacheFile); }
  void RouteVia(const std::string& linkName, const std::string& prefSrc) {
    // On an empty table the first link gets index 1 and the next 2, which ties each new route to
    // its own link.
    int index = int(net_.links.size()) + 1;
    net_.links.push_back({index, linkName});
    net_.routes.push_back({prefSrc, index});
  }

  fs::path dir_;
  FakeNet net_;
  FakeClock clock_;
  IdentityOptions options_;
};

TEST(IdentityRules, InternalAddress) {
  struct Case {
    std::string ip;
    bool want;
  };
  // "172.15.0.1.5" would be internal by its first two numbers, but having five parts rules it out.
  // "172.x.1.1" is internal because x reads as 0.
  const Case cases[] = {
      {"127.0.0.1", true},     {"172.1.2.3", true},  {"172.16.0.1", false}, {"172.31.255.1", false},
      {"172.32.0.1", true},    {"172.40.0.1", true}, {"10.0.0.1", false},   {"192.168.1.1", false},
      {"172.x.1.1", true},     {"127.0.0.2", false}, {"x.16.0.1", false},   {"172.16.0", false},
      {"172.15.0.1.5", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(isInternelIp(c.ip), c.want);
  }
}

TEST(IdentityRules, IsIpV4) {
  struct Case {
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::ffff:1.2.3.4", true},
      {"::ffff:7f00:1", true},
      {"::1", false},
      {"fe80::1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"01.2.3.4", false},
      {"1.2.3.4\n", false},
      {"", false},
      {"1.2.3.4,5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(isIpV4(c.ip), c.want);
  }
}

TEST(IdentityRules, ParseAddress) {
  struct Case {
    std::string text;
    std::string ip;
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"0100007F:1F90", "127.0.0.1", 8080, ""},
      {"0101A8C0:2704", "192.168.1.1", 9988, ""},
      {"0:0", "0.0.0.0", 0, ""},
      {"FFFFFFFF:FFFF", "255.255.255.255", 65535, ""},
      {"0100007F", "", 0, "invalid address format"},
      {"0100007F:1F90:1", "", 0, "invalid address format"},
      {"XYZ:1F90", "", 0, R"(invalid IP format: parsing "XYZ": invalid syntax)"},
      {":1F90", "", 0, R"(invalid IP format: parsing "": invalid syntax)"},
      {"100000000:1F90", "", 0, R"(invalid IP format: parsing "100000000": value out of range)"},
      {"0100007F:10000", "", 0, R"(invalid port format: parsing "10000": value out of range)"},
      {"0100007F:-1", "", 0, R"(invalid port format: parsing "-1": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseAddress(c.text);
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->ip, c.ip);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(Identity, AddressFromProcNetTcp) {
  // Skips the header, the listener, the 127.0.0.1:8080 line (internal) and the ssh
  // connection (remote port 22); the first connection to port 9988 wins.
  EXPECT_EQ(Show(getIpFromTcp("testdata/proc_net_tcp")), "192.168.1.3");

  const std::string match =
      "   9: 0301A8C0:C350 0101A8C0:2704 01 00000000:00000000 00:00000000 00000000 0 0 1\n";
  struct Case {
    std::string name;
    std::string content;
    Result<std::string> want;
  };
  // The malformed lines each fail another check: too few fields, a bad local address, a bad remote
  // address, fields without a colon. Port 2705 is 9989, one off the wanted port.
  const Case cases[] = {
      {"malformed lines are skipped",
       "x\n  1: ZZ:1 0101A8C0:2704\n  2: 0300000A:1 QQ:2704\n 3: a b\n" + match, "192.168.1.3"},
      {"no connection to 9988", "   1: 0301A8C0:C350 0101A8C0:2705 01\n",
       std::unexpected(Error("failed to find ip in /proc/net/tcp"))},
      {"a line over 64 KiB ends the scan", std::string(65537, 'x') + "\n" + match,
       std::unexpected(Error("failed to find ip in /proc/net/tcp"))},
      {"a line of exactly 64 KiB does not", std::string(65536, 'x') + "\n" + match, "192.168.1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(options_.procNetTcp, c.content);
    EXPECT_EQ(Show(getIpFromTcp(options_.procNetTcp)), Show(c.want));
  }
  auto missing = getIpFromTcp((dir_ / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("open {}: no such file or directory", (dir_ / "absent").string()));
}

TEST_F(Identity, CacheReadErrors) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;
    int64_t seconds;
  };
  // A bad time stamp is no error: the address comes back with -1 and getIp then treats the entry
  // as stale. The twenty nines exceed the largest unsigned 64-bit number, about 1.8e19.
  const Case cases[] = {
      {"missing", std::nullopt, "Cache file not exist ", 0},
      {"three parts", "1.2.3.4,5,6", "cache file not valid", 0},
      {"no comma", "1.2.3.4", "cache file not valid", 0},
      {"empty", "", "cache file not valid", 0},
      {"not an address", "host.example,5", "ip format invalid", 0},
      {"trailing line break", "1.2.3.4,1700000000\n", "", -1},
      {"signed time stamp", "1.2.3.4,+1700000000", "", -1},
      {"negative time stamp", "1.2.3.4,-5", "", -1},
      {"beyond 64 bits", "1.2.3.4,99999999999999999999", "", -1},
      {"plain entry", "1.2.3.4,1700000000", "", 1700000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so the first case can start here too.
    fs::remove(options_.cacheFile);
    if (c.content) {
      WriteCache(*c.content);
    }
    auto got = getIpFromCache(options_);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->address, "1.2.3.4");
      EXPECT_EQ(got->seconds, c.seconds);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  fs::remove(options_.cacheFile);
  // A directory in the file's place passes the existence check and then fails to read. Unlike a
  // change of permissions, this also works when the tests run as root.
  fs::create_directories(options_.cacheFile);
  auto unreadable = getIpFromCache(options_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed to read cache file");
}

TEST_F(Identity, CacheUseAndRewrite) {
  RouteVia("eth1", "10.1.1.1");
  const int64_t now = Now();
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string wantIp;
    bool discovers;
  };
  // The age limit is inclusive: an entry 2592000 seconds old is still used, one second more leads
  // to discovery.
  const Case cases[] = {
      {"fresh", fmt::format("1.2.3.4,{}", now - 100), "1.2.3.4", false},
      {"exactly 30 days old", fmt::format("1.2.3.4,{}", now - kCacheMaxAgeSeconds), "1.2.3.4", false},
      {"30 days and 1 s old", fmt::format("1.2.3.4,{}", now - kCacheMaxAgeSeconds - 1), "10.1.1.1", true},
      {"trailing line break", fmt::format("1.2.3.4,{}\n", now), "10.1.1.1", true},
      {"signed time stamp", fmt::format("1.2.3.4,+{}", now), "10.1.1.1", true},
      {"three parts", fmt::format("1.2.3.4,{},x", now), "10.1.1.1", true},
      {"not an address", fmt::format("localhost,{}", now), "10.1.1.1", true},
      {"no cache yet", std::nullopt, "10.1.1.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the directory and not just the file makes the last case also check that the writer
    // creates it.
    fs::remove_all(dir_ / "var");
    if (c.content) {
      WriteCache(*c.content);
    }
    // The count must cover this case alone.
    net_.calls = 0;
    EXPECT_EQ(getIp(options_), c.wantIp);
    EXPECT_EQ(net_.calls > 0, c.discovers);
    // A used entry keeps its exact bytes; a stale one is replaced whole, with nothing left of a
    // longer old entry. The last case has no content but discovers, so the empty optional is not
    // read.
    EXPECT_EQ(Cache(), c.discovers ? fmt::format("10.1.1.1,{}", now) : *c.content);
  }
  struct stat st;
  ASSERT_EQ(stat(options_.cacheFile.c_str(), &st), 0);
  // The last case started without a file, so the writer created this one. The expected mode holds
  // under a umask such as 022, which clears none of these bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Identity, CacheWriteNeedsTheLock) {
  WriteCache("1.2.3.4,5");
  int holder = open(options_.cacheFile.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  // A flock lock belongs to the open file description, so the writer's own open conflicts with
  // this one even within one process.
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto st = writeIpToCache("10.9.9.9", options_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to lock file");
  EXPECT_EQ(Cache(), "1.2.3.4,5");

  // getIp still answers with what it discovered.
  RouteVia("bond1", "10.2.2.2");
  // The stamp 5 is too old, so getIp goes on to discovery; its write then fails on the lock and
  // the entry stays as it was.
  EXPECT_EQ(getIp(options_), "10.2.2.2");
  EXPECT_EQ(Cache(), "1.2.3.4,5");

  flock(holder, LOCK_UN);
  close(holder);
  // The same call succeeds once the lock is free, which shows that the lock was what stopped it.
  ASSERT_TRUE(writeIpToCache("10.9.9.9", options_));
  EXPECT_EQ(Cache(), fmt::format("10.9.9.9,{}", Now()));
}

TEST_F(Identity, DiscoveryOrder) {
  const std::string tcpMatch =
      "   1: 0301A8C0:C350 0101A8C0:2704 01 00000000:00000000 00:00000000 00000000 0 0 1\n";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  // The cases go down the order of the sources; for a later source to answer, the ones before it
  // are left without a result.
  const Case cases[] = {
      {"route out of eth1", [&] { RouteVia("eth1", "10.1.1.1"); }, "10.1.1.1"},
      {"route out of bond1 after one out of eth0",
       [&] {
         RouteVia("eth0", "10.0.0.1");
         RouteVia("bond1", "10.3.3.3");
       },
       "10.3.3.3"},
      {"eth1 route without a preferred source is no answer",
       [&] {
         RouteVia("eth1", "");
         WriteFile(options_.procNetTcp, tcpMatch);
       },
       "192.168.1.3"},
      {"only eth0 has a preferred source: the TCP connection",
       [&] {
         RouteVia("eth0", "10.0.0.1");
         WriteFile(options_.procNetTcp, tcpMatch);
       },
       "192.168.1.3"},
      {"route dump fails: the TCP connection",
       [&] {
         net_.routeError = true;
         WriteFile(options_.procNetTcp, tcpMatch);
       },
       "192.168.1.3"},
      {"neither: the first usable interface address",
       [&] {
         net_.links = {{1, "lo"}, {2, "docker0"}, {3, "eth0"}, {4, "eth2"}};
         net_.addresses = {
             {1, {"127.0.0.1", "::1"}}, {3, {"fe80::1", "172.1.2.3", "10.0.0.5"}}, {4, {"10.0.0.6"}}};
       },
       "10.0.0.5"},
      {"nothing at all", [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assignment keeps the object's address, so options_.net stays valid, while the routes, links
    // and error switch of the case before are cleared.
    net_ = FakeNet();
    WriteFile(options_.procNetTcp, "");
    // Without this, the entry written by the case before would be fresh and no discovery would
    // take place.
    fs::remove_all(dir_ / "var");
    c.setup();
    EXPECT_EQ(getIp(options_), c.want);
    // The result is written even when it is empty; the file then starts with the comma.
    EXPECT_EQ(Cache(), fmt::format("{},{}", c.want, Now()));
  }
}

TEST_F(Identity, SerialIsTrimmedAndOptional) {
  // A fresh entry settles the address, so only the serial varies in this test.
  WriteCache(fmt::format("1.2.3.4,{}", Now()));
  WriteFile(options_.serialFile, "  SN-0042 \n");
  EXPECT_EQ(getIpAndUUID(options_), std::make_pair(std::string("1.2.3.4"), std::string("SN-0042")));
  fs::remove(options_.serialFile);
  EXPECT_EQ(getIpAndUUID(options_), std::make_pair(std::string("1.2.3.4"), std::string("")));
}

// The kernel of this machine answers; what it answers depends on the machine.
TEST(SystemNetInfo, ListsThisMachine) {
  auto net = NewSystemNetInfo();
  auto links = net->Links();
  ASSERT_TRUE(links) << links.error();
  bool loopback = false;
  for (const auto& l : *links) {
    if (l.name == "lo") {
      loopback = true;
      auto name = net->LinkName(l.index);
      ASSERT_TRUE(name) << name.error();
      EXPECT_EQ(*name, "lo");
      auto addrs = net->Addresses(l.index);
      ASSERT_TRUE(addrs) << addrs.error();
      EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());
    }
  }
  // Without this check a list that lacks lo would pass with nothing tested in the loop.
  EXPECT_TRUE(loopback);

  auto routes = net->MainRoutes();
  ASSERT_TRUE(routes) << routes.error();
  for (const auto& r : *routes) {
    // A preferred source may be absent or IPv6, and a colon is enough to accept the latter.
    EXPECT_TRUE(r.prefSrc.empty() || isIpV4(r.prefSrc) || r.prefSrc.find(':') != std::string::npos)
        << r.prefSrc;
  }
  auto byRoute = getIpByRouteList(*net);
  // A machine need not have a route out of eth1 or bond1, so finding none is accepted, but only
  // with this error.
  if (!byRoute) {
    EXPECT_EQ(byRoute.error().message(), "not found ip");
  }
  std::string byInterface = getIpByInterface(*net);
  // Empty is allowed, since a machine may have no address besides loopback.
  EXPECT_TRUE(byInterface.empty() || (isIpV4(byInterface) && !isInternelIp(byInterface))) << byInterface;
}

}  // namespace
}  // namespace lumo::sdk
