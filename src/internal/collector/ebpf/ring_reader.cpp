/*
 * Sizes the per-CPU rings, and copies or drops the entries a ring walk hands over.
 */
#include "internal/collector/ebpf/ring_reader.h"

#include <algorithm>
#include <cstring>

namespace lumo::collector::ebpf {

RingSplit SplitRings(uint64_t totalBytes, int cpus) {
  RingSplit split;
  split.rings = static_cast<uint32_t>(std::max(cpus, 1));
  const uint64_t share = totalBytes / split.rings;
  // 8 MiB over 3 rings: 256 KiB doubles up to 2 MiB, as 4 MiB exceeds the share.
  while (split.bytesEach * uint64_t{2} <= share && split.bytesEach < (uint32_t{1} << 30)) {
    split.bytesEach *= 2;
  }
  return split;
}

int EntryCopy::OnEntry(const void* data, size_t size) {
  if (size == 0 || size % RecordSize != 0 || size > MaxEntryBytes) {
    badEntries++;
    return 0;
  }
  if (dst == nullptr) {
    discarded++;
    return discarded >= discardLimit ? StopWalk : 0;
  }
  std::memcpy(dst + used, data, size);
  used += size;
  // Keeps MaxEntryBytes free for the next memcpy, which checks no bounds itself.
  return cap - used < MaxEntryBytes ? StopWalk : 0;
}

}  // namespace lumo::collector::ebpf
