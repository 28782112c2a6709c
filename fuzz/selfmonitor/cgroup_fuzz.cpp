// The parsers of the cgroup files over arbitrary text. The first byte picks the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/selfmonitor/cgroup.h"

// Sends the text after the selector byte to one cgroup parser, chosen modulo 9, and aborts when a
// parsed result contradicts itself. Parsers without such a rule only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::selfmonitor;
  if (size == 0) {
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 9) {
    case 0:
    case 1: {
      CgroupVersion version = data[0] % 9 == 0 ? CgroupV1 : CgroupV2;
      auto paths = parseSelfCgroupPath(text, version);
      if (paths && version == CgroupV1 && (paths->memory.empty() || paths->cpu.empty())) {
        std::abort();
      }
      if (paths && version == CgroupV2 && paths->memory != paths->cpu) {
        std::abort();
      }
      break;
    }
    case 2:
      (void)parseMemoryStat(text, "anon");
      (void)parseMemoryStat(text, "rss");
      break;
    case 3:
      (void)parseCpuStatUsage(text);
      break;
    case 4: {
      auto cpu = parseCpuMax(text);
      // Written as a negation so that a NaN percentage aborts too; a plain "<= 0" would let it
      // through.
      if (cpu && cpu->HasLimit && !(cpu->QuotaPct > 0)) {
        std::abort();
      }
      break;
    }
    case 5:
      (void)parseMemoryMax(text);
      break;
    case 6: {
      auto mem = parseMemoryLimitV1(text);
      if (mem && mem->HasLimit && mem->Bytes >= memoryUnlimitedV1Threshold) {
        std::abort();
      }
      break;
    }
    case 7: {
      // The first line is the quota and the rest the period: "100\n200" gives "100" and "200".
      // Without a line feed, cut is npos, so the quota takes the whole text and the period is
      // empty.
      size_t cut = text.find('\n');
      std::string_view quota = text.substr(0, cut);
      std::string_view period = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
      auto cpu = parseCfsQuota(quota, period);
      if (cpu && cpu->HasLimit && cpu->QuotaPct < 0) {
        std::abort();
      }
      break;
    }
    case 8:
      (void)parseCpuacctUsage(text);
      break;
  }
  return 0;
}
