// The first byte picks the parser; the rest is its input.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "hostpush/sdk/identity.h"

// Runs one of three identity parsers, picked by the first byte modulo 3, and traps when an address
// it returns fails the IPv4 check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The process id keeps parallel fuzzer processes from overwriting each other's file.
  static const std::string path = fmt::format("/tmp/lumo-identity-fuzz-{}", getpid());
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto a = lumo::sdk::parseAddress(text);
      if (a && !lumo::sdk::isIpV4(a->ip)) {
        __builtin_trap();
      }
      (void)lumo::sdk::isInternelIp(text);
      (void)lumo::sdk::isIpV4(text);
      break;
    }
    case 1: {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before getIpFromTcp opens it.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      auto ip = lumo::sdk::getIpFromTcp(path);
      if (ip && (!lumo::sdk::isIpV4(*ip) || lumo::sdk::isInternelIp(*ip))) {
        __builtin_trap();
      }
      break;
    }
    case 2: {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      lumo::sdk::IdentityOptions o;
      o.cacheFile = path;
      auto e = lumo::sdk::getIpFromCache(o);
      if (e && !lumo::sdk::isIpV4(e->address)) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
