// The result-file reader and the other parsers of outside text in the agent checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/checker/checks.h"
#include "internal/checker/conf_text.h"

// Feeds the whole input, with no selector byte, to each parser in turn. It traps when the result
// blocks or metric entries break their rules; the remaining parsers only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blocks = lumo::checker::parseLastTwoResultBlocks(text);
  // Blocks fill from the newest back, so a previous one needs a latest.
  if (blocks.previous && !blocks.latest) {
    __builtin_trap();
  }
  if (blocks.latest) {
    for (const auto& e : lumo::checker::parseMetricsEntries(*blocks.latest)) {
      if (e.cnt < 0 || e.avg < 0) {
        __builtin_trap();
      }
    }
    if (blocks.latest->timestamp) {
      (void)blocks.latest->timestamp->String();
    }
  }
  (void)lumo::checker::parseActiveEnterTimestamp(text);
  (void)lumo::checker::parseMemLimitBytes(text);
  (void)lumo::checker::parseKeyValueLines(text);
  return 0;
}
