// Arbitrary bytes as a configuration file: loading must return a record or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The empty-level notice goes to standard output; keep the fuzzer's output readable.
  static bool quiet = [] {
    std::cout.setstate(std::ios::badbit);
    return true;
  }();
  (void)quiet;
  auto r = lumo::config::LoadConfigFromBytes("fuzz.yaml", std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    // Validation guarantees these.
    if (!r->Global || !r->Collector || !r->Parser || !r->SelfMonitor || !r->Kernel) {
      __builtin_trap();
    }
    if (r->Collector->IntervalMin < 1 || r->Collector->IntervalMin > 5) {
      __builtin_trap();
    }
    if (!(r->SelfMonitor->WarnRatio < r->SelfMonitor->CriticalRatio)) {
      __builtin_trap();
    }
  }
  return 0;
}
