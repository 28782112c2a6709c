// The control tool's rule listing and the configured rules, over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/checker/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = lumo::checker::parseLumoctlRules(text);
  for (const auto& r : rules) {
    // "any" never survives as a value; addresses carry a prefix length when set.
    if (r.sport == "any" || r.dport == "any" ||
        (!r.srcIP.empty() && r.srcIP.find('/') == std::string::npos)) {
      __builtin_trap();
    }
    (void)r.String();
  }
  (void)lumo::checker::formatRules(rules);
  // The same bytes read as a configuration file.
  (void)lumo::checker::expandConfigRulesFromText(text);
  return 0;
}
