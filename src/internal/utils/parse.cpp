/*
 * Checks the text for digits before converting it, so std::from_chars meets no sign, blank or
 * trailing text and can fail only on overflow. Both parsers share the error builders, which quote
 * the text as passed in, sign included.
 */
#include "internal/utils/parse.h"

#include <charconv>

#include "internal/utils/format.h"

namespace lumo {
namespace {

Error invalidSyntax(std::string_view s) { return Errorf("parsing {}: invalid syntax", Quote(s)); }
Error outOfRange(std::string_view s) { return Errorf("parsing {}: value out of range", Quote(s)); }

bool allDigits(std::string_view s) {
  // Without the empty test, "" and a lone "-" would reach from_chars and be reported as out of
  // range.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s) {
  if (!allDigits(s)) {
    return std::unexpected(invalidSyntax(s));
  }
  uint64_t v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) {
    return std::unexpected(outOfRange(s));
  }
  return v;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) {
    return std::unexpected(invalidSyntax(s));
  }
  // The magnitude is parsed unsigned so that the most negative value fits.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // So -9223372036854775808 passes, while the same digits without the minus are out of range.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || mag > limit) {
    return std::unexpected(outOfRange(s));
  }
  // Unsigned negation wraps rather than overflows: 5 becomes 2^64 - 5, which converts to -5.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

}  // namespace lumo
