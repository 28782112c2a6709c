// The round result file as the checks read it back: round blocks ("[STATS]" or
// "[STATS][<address>]", then a line starting with the round time, then metrics lines), the
// two latest rounds, and the metrics lines of a block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo::checker {

// A time read from the result file, with the offset it was written with.
struct BlockTime {
  SysTime time;
  int offsetSec = 0;
  // RFC 3339 in the written offset ("Z" for offset 0).
  std::string String() const;
};
// "2006-01-02T15:04:05+08:00", or "2006-01-02T15:04:05Z" for offset zero.
std::optional<BlockTime> parseRFC3339Offset(std::string_view text);

struct resultBlock {
  std::string dataType;  // always "STATS"
  std::string sourceIP;  // "" for a host block
  std::optional<BlockTime> timestamp;
  // latest: the header line and every line after it to the end; previous: the header line
  // and the line after it.
  std::vector<std::string> lines;
};

struct lastTwoBlocks {
  std::optional<resultBlock> latest;
  std::optional<resultBlock> previous;  // the nearest earlier block of another round
};
lastTwoBlocks parseLastTwoResultBlocks(std::string_view content);
// The same from the file at path, read backwards chunkSize bytes at a time until both blocks
// are found: memory stays at the latest block and one chunk however many rounds it holds.
Result<lastTwoBlocks> readLastTwoResultBlocks(const std::string& path, size_t chunkSize = 1 << 20);

struct metricsEntry {
  std::string name;
  int64_t cnt = 0;
  double avg = 0;
};
std::vector<metricsEntry> parseMetricsEntries(const resultBlock& block);

}  // namespace lumo::checker
