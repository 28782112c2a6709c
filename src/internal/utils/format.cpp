/*
 * Builds the text forms used in messages: durations, quoted text, floats, records and times, along
 * with small helpers that cut text apart. Durations are written backwards from the end of a fixed
 * buffer, with a falling index passed from helper to helper. Quote decodes UTF-8 step by step and
 * escapes what is invalid or not printable. Both float overloads let to_chars find the shortest
 * digits and share one function that lays them out. TrimSpace, Split and Fields return views into
 * their input, which must outlive them.
 */
#include "internal/utils/format.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>

namespace lumo {
namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped, into the front of buf
// (which is filled from the back). Returns the new start position and the remaining integer.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Stays false while the digits from the right are zero, which drops trailing zeros. For v = 1500
  // and prec = 3 the digits are 0, 0, 5: ".5" is written and 1 remains.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  // With a fraction of zeros no point is written either, so 300 ms has no ".0".
  if (print) {
    buf[--w] = '.';
  }
  *rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero, but "0.002s" and "2h0m0s" need the digit.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, near the limits of int64_t, has 25 characters with the sign, so 40 are
  // enough.
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating after the cast keeps the smallest int64_t defined: it becomes 2^63, which has no
  // positive int64_t form.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  // Below one second a single smaller unit is used, and prec is the number of decimal digits
  // between nanoseconds and that unit.
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
      prec = 3;
    } else {
      buf[w] = 'm';
      prec = 6;
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    // From one second on, the seconds are always written and larger units only when reached. For
    // 90 minutes and 1 ns, u is 5400 after the fraction, giving "0" seconds, then 90 minutes,
    // split into "30m" and "1h": "1h30m0.000000001s".
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// Decodes one UTF-8 sequence; returns its length and the code point, or 0 for invalid bytes.
size_t decodeRune(std::string_view s, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Includes the bounds check, so a sequence cut off at the end of s is invalid instead of being
  // read past the end.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in two bytes. Example:
  // C2 85 gives (2 << 6) | 5 = 0x85.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Rejects values that fit in two bytes and the surrogate range, neither of which is valid in
    // UTF-8.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) {
      return 0;
    }
    *r = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // Rejects values that fit in three bytes and those above the last Unicode code point.
    if (v < 0x10000 || v > 0x10FFFF) {
      return 0;
    }
    *r = v;
    return 4;
  }
  return 0;
}

}  // namespace

// Shared by TrimSpace and Fields so that both agree on what white space is.
constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  // The second search cannot fail, as b already found a character to keep. For " \t a b\r\n" b is
  // 3 and the last is 5, so the length is 3.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep, size_t maxParts) {
  std::vector<std::string_view> out;
  // Keeps one place for the remainder. Adding on the left instead of subtracting on the right
  // avoids wrap-around when maxParts is 0, which gives one piece, like 1.
  while (out.size() + 1 < maxParts) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      break;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  // Pushed even when empty, so a trailing separator yields an empty last piece.
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t b = s.find_first_not_of(kSpace); b != std::string_view::npos; b = s.find_first_not_of(kSpace, b)) {
    // The last field may have no white space after it; min turns npos into the end of s.
    size_t e = std::min(s.find_first_of(kSpace, b), s.size());
    out.push_back(s.substr(b, e - b));
    b = e;
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, &r);
    // An invalid byte is escaped alone and decoding resumes at the next byte, so valid text after
    // it survives.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 0xF];
        } else if ((r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x2028 && r <= 0x2029) || r == 0xFEFF) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          // Printable characters are copied as their original bytes, so UTF-8 text stays readable.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Shortest round-trip digits in %g style: exponent form below 1e-4 and from 1e+06 on.
std::string formatShortest(const char* sci, size_t len) {
  std::string_view s(sci, len);
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s == "inf") {
    return neg ? "-Inf" : "+Inf";
  }
  if (s == "nan") {
    return "NaN";
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // atoi accepts the sign and leading zeros: "+06" gives 6, "-05" gives -5.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string digits;
  for (char c : mant) {
    if (c != '.') {
      digits += c;
    }
  }
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 6 becomes "06".
    if (ae < 10) {
      out += '0';
    }
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.0001 exp is -4, so three zeros go between the point and the digit 1.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // No digits fall behind the point; zeros fill up to the units. "2e+02" has one digit and exp 2,
  // so two zeros make "200".
  if (nd <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
    return out;
  }
  // Puts the point after exp + 1 digits: "4.25e+01" gives "42" and "5".
  out += digits.substr(0, static_cast<size_t>(exp + 1));
  out += '.';
  out += digits.substr(static_cast<size_t>(exp + 1));
  return out;
}

}  // namespace

std::string FormatFloat(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return formatShortest(buf, static_cast<size_t>(res.ptr - buf));
}

// Needs its own to_chars call: widened to double, 0.1f would need many more digits than "0.1".
std::string FormatFloat(float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return formatShortest(buf, static_cast<size_t>(res.ptr - buf));
}

// Values arrive as finished text and are joined in the given order, without quoting or escaping.
std::string FormatFields(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += name;
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero for negative times; RFC 3339 here has no fraction.
  struct tm tmv {};
  if (utc) {
    gmtime_r(&secs, &tmv);
  } else {
    localtime_r(&secs, &tmv);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tmv.tm_year + 1900, tmv.tm_mon + 1,
                                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  // tm_gmtoff counts seconds east of UTC. A local zone with offset zero therefore also ends in
  // 'Z'.
  long off = utc ? 0 : tmv.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // Splits the absolute value so the sign appears once: -9000 gives 2 hours and 30 minutes,
    // "-02:30".
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  char buf[32];
  // The result takes 19 characters for four-digit years, well within buf; n excludes the
  // terminator.
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tmv);
  return std::string(buf, n);
}

}  // namespace lumo
