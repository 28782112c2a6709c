// The line readers of the checks over arbitrary configuration and unit-file text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/checker/conf_text.h"

namespace {

constexpr std::string_view kSections[] = {"parser", "resource_limit", "delay_export", "collector", "", "a:b"};
constexpr std::string_view kKeys[] = {"level", "output_dir", "cpu_usage_limit", "enabled", "", "x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the section and key, the rest is the file.
  std::string_view section = kSections[data[0] % std::size(kSections)];
  std::string_view key = kKeys[(data[0] / std::size(kSections)) % std::size(kKeys)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string value = lumo::checker::getConfSectionValueFromText(text, section, key);
  // A value is a piece of one line of the text.
  if (value.find('\n') != std::string::npos || value.size() > text.size()) {
    __builtin_trap();
  }
  auto props = lumo::checker::parseKeyValueLines(text);
  for (const auto& [k, v] : props) {
    if (k.find('=') != std::string::npos || k.find('\n') != std::string::npos ||
        v.find('\n') != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
