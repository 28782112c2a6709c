// The counters of the kernel status collector's last successful read, for readers outside the
// kernel status task (the Prometheus exporter). Immutable once published. Header-only, so
// readers need not link the collector and its pusher.
#pragma once

#include <optional>

#include "internal/kernelstatus/status_parser.h"
#include "internal/utils/clock.h"

namespace lumo::kernelstatus {

struct StatusSnapshot {
  SysTime At;
  // The known keys the file supplied, or every counter of the record source.
  StatusValues Values;
  // The counters are the record source's own (the eBPF probes), not the kernel module's.
  bool FromRecordSource = false;
  // The read before this one, when there was one; the difference between the two is one
  // collection interval's increase.
  std::optional<SysTime> PreviousAt;
  StatusValues Previous;
};

}  // namespace lumo::kernelstatus
