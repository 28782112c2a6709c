// Counters a record source keeps about its own work (the eBPF probes: records per stage, what
// they lost or skipped), handed as integers from the source to the kernel status collector and
// on to the push and the Prometheus exposition.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/utils/error.h"

namespace lumo::models {

struct SourceCounter {
  std::string Name;    // lower case with underscores, unique within one reading
  uint64_t Value = 0;  // grows while the source runs; counts from 0 again only with a new source
};

// One reading of every counter, in the order the source reports them.
using SourceCounters = std::vector<SourceCounter>;
// Takes one reading; an error when the counters cannot be read now.
using SourceCounterReader = std::function<Result<SourceCounters>()>;

}  // namespace lumo::models
