// Arbitrary record bytes through the record decoders: the first byte picks version 102 (40
// bytes) or 106 (80 bytes); a block either decodes or is refused with the target untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/models/models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::models;
  if (size == 0) {
    return 0;
  }
  const bool v6 = (data[0] & 1) != 0;
  data++;
  size--;
  uint8_t block[BlockSizeDelta6] = {};
  const size_t n = v6 ? BlockSizeDelta6 : BlockSizeDelta;
  std::memcpy(block, data, size < n ? size : n);
  block[versionOffset] = v6 ? RelayVersionDelta6 : RelayVersionDelta;
  QuadInfo q;
  q.Line.TSKey = 0x5A5A5A5A;
  auto st = v6 ? parseRawLogLineDelta6Into(block, &q) : parseRawLogLineDeltaInto(block, &q);
  const bool marked =
      block[endMarkerOffset] == recordEndMarker && (!v6 || block[endMarker6Offset] == recordEndMarker);
  if (!st) {
    if (q.Line.TSKey != 0x5A5A5A5A || marked) {
      __builtin_trap();
    }
    return 0;
  }
  const uint8_t* src = v6 ? block + srcAddr6Offset : block + srcAddrOffset;
  const IPAddress want = v6 ? IPAddress::FromIPv6(src) : IPAddress::FromIPv4(src);
  if (q.Line.Latency != LoadLE64(block + latencyOffset) || q.Key.GetSourceIPKey() != want ||
      DeltaRecordView{block}.SourceIP() != want || q.Key.SrcPort != LoadLE16(block + srcPortOffset)) {
    __builtin_trap();
  }
  // The texts stay within their bounds (the sanitizers watch the buffers).
  char text[MaxQuadTextLen];
  if (static_cast<size_t>(AppendQuadText(text, q.Key) - text) > MaxQuadTextLen) {
    __builtin_trap();
  }
  return 0;
}
