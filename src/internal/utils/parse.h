// Whole-text decimal numbers, as read from /proc, /sys, cgroup and cache files.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/utils/error.h"

namespace lumo {

// Decimal digits only (no sign, base prefix or white space), unsigned 64-bit. Errors:
// "parsing \"<s>\": invalid syntax" and "parsing \"<s>\": value out of range".
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view s);

// An optional "+" or "-" and decimal digits, signed 64-bit; the same errors.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);

}  // namespace lumo
