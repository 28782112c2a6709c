// ParseStatus over arbitrary status files. The first byte picks the key list and the size of
// the pieces the input arrives in; the result must not depend on how the input is split.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/kernelstatus/status_parser.h"
#include "internal/utils/log/logger.h"

namespace {

lumo::log::Logger* debugLogger() {
  // Every line is formatted (the quoting of skipped lines runs) and then dropped: no output.
  static lumo::log::LoggerPtr logger = [] {
    lumo::log::Config c;
    c.Level = lumo::log::LevelDebug;
    c.AsyncWrite = false;
    return *lumo::log::NewLogger(c);
  }();
  return logger.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumo::kernelstatus;
  if (size == 0) {
    return 0;
  }
  bool all = (data[0] & 1) != 0;
  size_t piece = (data[0] >> 1) + 1;
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  auto keys = KnownKeys(all);

  StatusParseResult whole = ParseStatus(content, keys, debugLogger());

  size_t pos = 0;
  StatusParseResult split = ParseStatus(
      [&](char* buf, size_t n) -> lumo::Result<size_t> {
        size_t take = std::min({n, piece, content.size() - pos});
        std::memcpy(buf, content.data() + pos, take);
        pos += take;
        return take;
      },
      keys, nullptr);

  if (whole.metrics != split.metrics || whole.skipped != split.skipped ||
      whole.err.has_value() != split.err.has_value()) {
    std::abort();
  }
  auto known = buildKnownKeySet(keys);
  for (const auto& [key, value] : whole.metrics) {
    if (!known.contains(key)) {
      std::abort();
    }
  }
  return 0;
}
