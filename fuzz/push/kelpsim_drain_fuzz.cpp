// The input is a whole region as some writer left it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> region(std::max<size_t>(size, 8), 0);
  std::memcpy(region.data(), data, size);
  auto drained = lumo::kelpsim::DrainRegion(region.data(), int32_t(region.size()));
  for (const auto& item : drained.items) {
    (void)lumo::kelpsim::DecodeItem(item);
  }
  return 0;
}
