/*
 * Finds the address and serial that identify this machine. getIp uses the cached address while its
 * time stamp is recent enough; otherwise it tries the routes, the TCP table and the interfaces in
 * turn, stops at the first answer and writes the result to the cache. An error in one step only
 * leads to the next, so the caller gets text, possibly empty, and no error. Paths, clock and
 * network source come from IdentityOptions, which lets tests replace them.
 */
#include "hostpush/sdk/identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/utils/format.h"
#include "internal/utils/stream.h"
#include "internal/utils/parse.h"

namespace lumo::sdk {
namespace {

// Hexadecimal digits only, at most bits wide.
Result<uint64_t> parseHex(std::string_view s, int bits) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // On overflow from_chars still moves ptr past the digits, so trailing characters are a syntax
  // error even after a number that is too big. It takes no minus sign for an unsigned type and no
  // prefix: "0x1F" stops at the x.
  if (s.empty() || ptr != s.data() + s.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(Errorf("parsing {}: invalid syntax", Quote(s)));
  }
  // bits must stay below 64, as a wider shift is undefined. With 16 bits, 0x10000 >> 16 is 1 and
  // is refused, while 0xFFFF >> 16 is 0 and passes.
  if (ec == std::errc::result_out_of_range || v >> bits != 0) {
    return std::unexpected(Errorf("parsing {}: value out of range", Quote(s)));
  }
  return v;
}

int64_t nowSeconds(const IdentityOptions& options) {
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

bool isInternelIp(std::string_view ip) {
  if (ip == "127.0.0.1") {
    return true;
  }
  auto parts = Split(ip, '.');
  if (parts.size() != 4) {
    return false;
  }
  // A part that is no number counts as 0: "172.x.1.1" is internal because 0 is below 16, while
  // "x.16.0.1" fails the test for 172.
  auto number = [](std::string_view p) { return ParseInt(p).value_or(0); };
  if (number(parts[0]) != 172) {
    return false;
  }
  int64_t second = number(parts[1]);
  return second < 16 || second >= 32;
}

bool isIpV4(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(ip);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    return true;
  }
  in6_addr a6;
  return inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6);
}

Result<ParsedAddress> parseAddress(std::string_view text) {
  auto parts = Split(text, ':');
  if (parts.size() != 2) {
    return std::unexpected(Error("invalid address format"));
  }
  auto ip = parseHex(parts[0], 32);
  if (!ip) {
    return std::unexpected(Wrapf(ip.error(), "invalid IP format: {}", ip.error()));
  }
  auto port = parseHex(parts[1], 16);
  if (!port) {
    return std::unexpected(Wrapf(port.error(), "invalid port format: {}", port.error()));
  }
  // The kernel prints the address in its in-memory byte order; the low byte comes first.
  uint32_t v = uint32_t(*ip);
  // For 0301A8C0 the bytes from the low end are C0, A8, 01 and 03, which gives 192.168.1.3.
  return ParsedAddress{fmt::format("{}.{}.{}.{}", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24),
                       uint16_t(*port)};
}

Result<CacheEntry> getIpFromCache(const IdentityOptions& options) {
  struct stat st;
  if (stat(options.cacheFile.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(Error("Cache file not exist "));
  }
  auto content = utils::ReadWholeFile(options.cacheFile);
  if (!content) {
    return std::unexpected(Error("failed to read cache file"));
  }
  auto parts = Split(*content, ',');
  if (parts.size() != 2) {
    return std::unexpected(Error("cache file not valid"));
  }
  if (!isIpV4(parts[0])) {
    return std::unexpected(Error("ip format invalid"));
  }
  // Only plain digits are a time stamp: a sign ("+1700000000") or a line break makes the entry
  // stale (-1), so discovery rewrites it.
  auto seconds = ParseUint(parts[1]);
  int64_t stamp = seconds && *seconds <= uint64_t(INT64_MAX) ? int64_t(*seconds) : -1;
  return CacheEntry{std::string(parts[0]), stamp};
}

Status writeIpToCache(const std::string& address, const IdentityOptions& options) {
  std::filesystem::path file(options.cacheFile);
  std::error_code ec;
  if (auto dir = file.parent_path(); !dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    // Makes one directory level only; if that fails, the open below reports it.
    mkdir(dir.c_str(), 0755);
  }
  // No O_TRUNC here: it would empty the file before the lock is held. ftruncate does so once the
  // lock is ours.
  int fd = open(options.cacheFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) {
    return std::unexpected(SysError("open", options.cacheFile, errno));
  }
  // Other processes write this file too; a writer that cannot get the lock leaves it to the
  // one that has it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return std::unexpected(Error("failed to lock file"));
  }
  std::string content = fmt::format("{},{}", address, nowSeconds(options));
  if (ftruncate(fd, 0) == 0) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      p += n;
      left -= size_t(n);
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  return Ok();
}

Result<std::string> getIpByRouteList(NetInfo& net) {
  auto routes = net.MainRoutes();
  if (!routes) {
    return std::unexpected(routes.error());
  }
  for (const auto& r : *routes) {
    if (r.prefSrc.empty()) {
      continue;
    }
    auto name = net.LinkName(r.oifIndex);
    // A link whose name cannot be read is passed over like one with another name, so a later route
    // can still answer.
    if (name && (*name == "eth1" || *name == "bond1")) {
      return r.prefSrc;
    }
  }
  return std::unexpected(Error("not found ip"));
}

Result<std::string> getIpFromTcp(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return std::unexpected(SysError("open", path, errno));
  }
  constexpr size_t kMaxLine = 65536;
  std::string line;
  while (std::getline(in, line)) {
    // A longer line ends the whole scan instead of being skipped; exactly 65536 bytes still pass.
    if (line.size() > kMaxLine) {
      break;
    }
    auto f = Fields(line);
    // The second and third fields are the local and remote address. The table's heading has no
    // colon there and drops out here.
    if (f.size() < 3 || f[1].find(':') == std::string_view::npos ||
        f[2].find(':') == std::string_view::npos) {
      continue;
    }
    auto local = parseAddress(f[1]);
    if (!local || isInternelIp(local->ip)) {
      continue;
    }
    auto remote = parseAddress(f[2]);
    // The table shows port 9988 as 2704, since 0x2704 is 9988.
    if (!remote || remote->port != kHostAgentPort) {
      continue;
    }
    return local->ip;
  }
  return std::unexpected(Error("failed to find ip in /proc/net/tcp"));
}

std::string getIpByInterface(NetInfo& net) {
  auto links = net.Links();
  if (!links) {
    return "";
  }
  for (const auto& link : *links) {
    auto addrs = net.Addresses(link.index);
    if (!addrs) {
      // A link whose addresses cannot be listed does not end the search.
      continue;
    }
    for (const auto& a : *addrs) {
      if (isIpV4(a) && !isInternelIp(a)) {
        return a;
      }
    }
  }
  return "";
}

std::string getIp(const IdentityOptions& options) {
  // An unusable stamp of -1 gives an age of now + 1 seconds, far over the limit, so it needs no
  // check of its own.
  if (auto cached = getIpFromCache(options);
      cached && nowSeconds(options) - cached->seconds <= kCacheMaxAgeSeconds) {
    return cached->address;
  }
  // Keeps the system's NetInfo alive until the return; net merely points to it or to the caller's
  // object.
  std::unique_ptr<NetInfo> own;
  NetInfo* net = options.net;
  if (net == nullptr) {
    own = NewSystemNetInfo();
    net = own.get();
  }
  auto found = getIpByRouteList(*net);
  if (!found) {
    found = getIpFromTcp(options.procNetTcp);
  }
  // With nothing found, ip is empty and the cache gets a comma followed by the time.
  // getIpFromCache refuses that entry for its address, so the next call searches again.
  std::string ip = found ? *found : getIpByInterface(*net);
  // A cache the lock keeps us from writing is someone else's fresh entry.
  (void)writeIpToCache(ip, options);
  return ip;
}

std::string readSerial(const std::string& path) {
  auto content = utils::ReadWholeFile(path);
  return content ? std::string(TrimSpace(*content)) : "";
}

std::pair<std::string, std::string> getIpAndUUID(const IdentityOptions& options) {
  std::string ip = getIp(options);
  return {ip, readSerial(options.serialFile)};
}

}  // namespace lumo::sdk
