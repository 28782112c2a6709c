// Copies the probes' ring-buffer entries into the collector's byte buffer, and how the ring
// space is split over the CPUs.
//
// How the reader stays exact: every entry the probes commit holds whole records, 40-byte ones
// and 80-byte IPv6 ones (two 40-byte slots), at most MaxEntryRecords slots (probes/record.h),
// so a record can never be split across entries.
// The walk over a ring (libbpf's ring_buffer__consume) calls OnEntry once per committed entry
// in ring order and consumes that entry whether OnEntry returns 0 or a negative value; a
// negative value only stops the walk after it. OnEntry copies the entry before it asks to
// stop, which it does once the largest entry might not fit, and a walk starts only with room
// for the largest entry, so each entry is either copied once or still in the ring: none is
// lost or delivered twice, and the buffer only ever receives whole records. Entries of any
// other size (not produced by our programs) are dropped and counted.
//
// Used by the round loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/collector/ebpf/probes/record.h"
#include "internal/models/record_layout.h"

namespace lumo::collector::ebpf {

// A ring slot is one stream record: the probes' C header states the size for the kernel side.
inline constexpr size_t RecordSize = models::BlockSizeDelta;
static_assert(LUMO_RECORD_SIZE == RecordSize, "the probes write the 40-byte stream record");
inline constexpr size_t MaxEntryRecords = LUMO_MAX_ENTRY_RECORDS;
inline constexpr size_t MaxEntryBytes = MaxEntryRecords * RecordSize;
// OnEntry's "stop after this entry"; libbpf hands it back as the walk's result.
inline constexpr int StopWalk = -28;  // -ENOSPC

// How the ring space is split: one ring per online CPU (a CPU brought online later writes to
// ring cpu % rings), each totalBytes / cpus rounded down to a power of two, at least
// MinRingBytes.
inline constexpr uint32_t MinRingBytes = 256 << 10;
struct RingSplit {
  uint32_t rings = 1;
  uint32_t bytesEach = MinRingBytes;
};
RingSplit SplitRings(uint64_t totalBytes, int cpus);

struct EntryCopy {
  // Copy mode: whole entries go to dst until fewer than MaxEntryBytes bytes are free.
  uint8_t* dst = nullptr;
  size_t cap = 0;
  size_t used = 0;
  // Discard mode (dst == nullptr): entries are dropped, at most discardLimit of them, so a
  // drain ends even while the probes keep writing.
  uint64_t discardLimit = 0;
  uint64_t discarded = 0;
  // Entries of the wrong size, dropped.
  uint64_t badEntries = 0;

  int OnEntry(const void* data, size_t size);
};

// Copies entries of n rings into copy (copy mode), ring by ring from *next; consume(k) walks
// ring k with copy. A read that fills copy sets *next to the ring after the one that filled
// it, so one busy ring cannot keep the others waiting from one read to the next.
template <typename Consume>
void ReadRings(size_t n, size_t* next, EntryCopy& copy, Consume&& consume) {
  for (size_t i = 0; i < n && copy.cap - copy.used >= MaxEntryBytes; i++) {
    const size_t k = (*next + i) % n;
    consume(k);
    if (copy.cap - copy.used < MaxEntryBytes) {
      *next = (k + 1) % n;
    }
  }
}

}  // namespace lumo::collector::ebpf
