#include "internal/collector/ebpf/ring_reader.h"

#include <cstring>

namespace lumo::collector::ebpf {

int EntryCopy::OnEntry(const void* data, size_t size) {
  if (size != RecordSize) {
    badEntries++;
    return 0;
  }
  if (dst == nullptr) {
    discarded++;
    return discarded >= discardLimit ? StopWalk : 0;
  }
  std::memcpy(dst + used, data, RecordSize);
  used += RecordSize;
  return cap - used < RecordSize ? StopWalk : 0;
}

}  // namespace lumo::collector::ebpf
