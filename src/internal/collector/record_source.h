// A source of records that is not a record file: the eBPF probes' ring buffer.
//
// The collector reads such a source through the same fileReader, peekRecord and parse path as
// the record files; the source only decides where the bytes come from. Read hands over whole
// 40-byte records, never part of one, so everything the collector counts behaves as with a
// file that a writer fills record by record.
//
// Threading: Read, PollFd and DiscardPending belong to the round loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/utils/error.h"

namespace lumo::collector {

class RecordSource {
 public:
  virtual ~RecordSource() = default;

  // The name the round loop lists and logs in place of a file path.
  virtual const std::string& Name() const = 0;
  // Copies whole records that are waiting into dst (at most cap bytes) and returns the bytes
  // copied; 0 when none is waiting or cap is smaller than one record. What is copied is gone
  // from the source.
  virtual size_t Read(uint8_t* dst, size_t cap) = 0;
  // A descriptor that poll() reports readable while records are waiting. A poll already
  // waiting is woken only once many records wait (the eBPF source wakes its reader when its
  // ring is a quarter full), so a reader waits on it with a short timeout, as the collector's
  // dry wait does.
  virtual int PollFd() const = 0;
  // Drops every record waiting now (the round start's "drop what is pending").
  [[nodiscard]] virtual Status DiscardPending() = 0;
};

}  // namespace lumo::collector
