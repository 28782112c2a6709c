// Arbitrary 40-byte blocks through the record decoder: a block either decodes or is refused
// with the target untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/models/models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::models;
  uint8_t block[BlockSizeDelta] = {};
  std::memcpy(block, data, size < BlockSizeDelta ? size : BlockSizeDelta);
  QuadInfo q;
  q.Line.TSKey = 0x5A5A5A5A;
  auto st = parseRawLogLineDeltaInto(block, &q);
  if (!st) {
    if (q.Line.TSKey != 0x5A5A5A5A || block[endMarkerOffset] == recordEndMarker) {
      __builtin_trap();
    }
    return 0;
  }
  if (q.Line.Latency != LoadLE64(block + latencyOffset) || q.Key.GetSourceIPKey().bytes[0] != block[4] ||
      q.Key.SrcPort() != LoadLE16(block + srcPortOffset)) {
    __builtin_trap();
  }
  (void)q.Key.String();
  return 0;
}
