// The machine's identity sent with every push: its IPv4 address and its hardware serial.
//
// The address comes from a small cache file shared with the host agent and other clients
// ("address,seconds", no line break), used while at most 30 days old; otherwise it is
// discovered, in order, from the routing table (preferred source of a route out of "eth1" or
// "bond1"), from a TCP connection to remote port 9988, or from the interface addresses, and
// written back under an exclusive advisory lock. Nothing is kept in memory between calls.
// Identity problems never fail a push: what cannot be found is empty text.
//
// Thread-safe: calls share nothing but the files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "hostpush/sdk/net_info.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo::sdk {

inline constexpr std::string_view kDefaultCacheFile = "/usr/local/kelp/var/machine.ip";
inline constexpr std::string_view kDefaultSerialFile = "/sys/devices/virtual/dmi/id/product_serial";
inline constexpr std::string_view kDefaultProcNetTcp = "/proc/net/tcp";
inline constexpr int64_t kCacheMaxAgeSeconds = 2592000;  // 30 days
inline constexpr uint16_t kHostAgentPort = 9988;

struct IdentityOptions {
  std::string cacheFile{kDefaultCacheFile};  // its directory is created when missing
  std::string serialFile{kDefaultSerialFile};
  std::string procNetTcp{kDefaultProcNetTcp};
  NetInfo* net = nullptr;  // nullptr: the kernel's, over rtnetlink
  Clock* clock = nullptr;  // nullptr: SystemClock()
};

struct CacheEntry {
  std::string address;
  int64_t seconds = 0;  // -1 when the time part is not a plain decimal number
};

struct ParsedAddress {
  std::string ip;
  uint16_t port = 0;
};

// (address, serial).
std::pair<std::string, std::string> getIpAndUUID(const IdentityOptions& options = {});
std::string getIp(const IdentityOptions& options = {});
// The serial file's content without surrounding white space; empty when unreadable.
std::string readSerial(const std::string& path);

[[nodiscard]] Result<CacheEntry> getIpFromCache(const IdentityOptions& options);
[[nodiscard]] Status writeIpToCache(const std::string& address, const IdentityOptions& options);
[[nodiscard]] Result<std::string> getIpByRouteList(NetInfo& net);
[[nodiscard]] Result<std::string> getIpFromTcp(const std::string& path);
std::string getIpByInterface(NetInfo& net);

// "0100007F:1F90" -> 127.0.0.1, 8080 (the /proc/net/tcp form: a little-endian 32-bit
// address and a port, both hexadecimal).
[[nodiscard]] Result<ParsedAddress> parseAddress(std::string_view text);

// The host agent's notion of an address that does not identify the machine: exactly
// "127.0.0.1", or a 172.x.y.z address whose x is below 16 or at least 32 (x not a number
// counts as 0). 10/8, 192.168/16 and 172.16/12 are not internal by this rule.
bool isInternelIp(std::string_view ip);
// True for an IPv4 address, also in IPv4-mapped IPv6 form ("::ffff:1.2.3.4").
bool isIpV4(std::string_view ip);

}  // namespace lumo::sdk
