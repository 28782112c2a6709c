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
  StatusValues Values;  // the known keys the file supplied
  // The read before this one, when there was one; the difference between the two is one
  // collection interval's increase.
  std::optional<SysTime> PreviousAt;
  StatusValues Previous;
};

}  // namespace lumo::kernelstatus
