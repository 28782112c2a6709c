// Text forms shared by every message: durations, quoted strings, lists, maps, records,
// floats in their default form, and times.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumo {

using Duration = std::chrono::nanoseconds;

// Compact unit form: "0s", "300ms", "1.5ms", "1.5µs", "42.5s", "1m0.002s", "2h0m0s", "-1.5s".
std::string FormatDuration(Duration d);

// A text in double quotes with backslash escapes (\n, \t, \", \\, \x00 for other control bytes
// and invalid UTF-8, \u0085 for non-printable code points).
std::string Quote(std::string_view s);

// s without the white space at both ends (space, tab, line feed, carriage return, vertical
// tab, form feed).
std::string_view TrimSpace(std::string_view s);

// The pieces of s between the separators: at most maxParts, the last holding the rest. An
// empty s gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep, size_t maxParts = SIZE_MAX);

// The runs of s between white space (as TrimSpace counts it); none for blank text.
std::vector<std::string_view> Fields(std::string_view s);

// A float in its shortest default form: 0.8, 200, 1e+06, 1.5e-05.
std::string FormatFloat(double v);
std::string FormatFloat(float v);

template <class Range>
std::string FormatList(const Range& values);

// The default text of one value: floats in their shortest form, lists as "[a b]",
// everything else through fmt.
template <class T>
std::string DefaultText(const T& v) {
  if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    return FormatFloat(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::ranges::range<T> && !std::is_convertible_v<const T&, std::string_view>) {
    return FormatList(v);
  } else {
    return fmt::format("{}", v);
  }
}

// "[a b c]"
template <class Range>
std::string FormatList(const Range& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += DefaultText(v);
  }
  out += ']';
  return out;
}

// "map[k1:v1 k2:v2]" in ascending key order, whatever the map type.
template <class Map>
std::string FormatMap(const Map& m) {
  std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> entries(m.begin(), m.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += DefaultText(k);
    out += ':';
    out += DefaultText(v);
  }
  out += ']';
  return out;
}

// A plain record as its fields in braces: "{Name:value Other:3}".
std::string FormatFields(std::initializer_list<std::pair<std::string_view, std::string>> fields);

// RFC 3339 with the numeric offset of the local time zone ("2026-12-14T17:05:09+08:00"),
// or with "Z" when utc is true.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc = false);

// Local date and time as "YYYY/MM/DD HH:MM:SS", the prefix of log lines.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace lumo
