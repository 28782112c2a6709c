// Writing the Prometheus text format, version 0.0.4: one family at a time (its HELP and TYPE
// lines, then its samples), label values and help texts escaped, numbers in the forms the
// format's parsers accept (NaN, +Inf, -Inf, shortest round-trip decimals).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::exporter {

using Label = std::pair<std::string_view, std::string_view>;

class TextWriter {
 public:
  // Starts a family; its samples must follow before the next family starts. A family without
  // samples leaves no lines.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  void Sample(std::string_view name, std::span<const Label> labels, int64_t value);
  void Sample(std::string_view name, std::span<const Label> labels, uint64_t value);
  template <class V>
  void Sample(std::string_view name, std::initializer_list<Label> labels, V value) {
    Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  // A family of one unlabelled sample.
  void Single(std::string_view name, std::string_view type, std::string_view help, double value) {
    Family(name, type, help);
    Sample(name, {}, value);
  }

  std::string& Text() { return out_; }

 private:
  void name(std::string_view name, std::span<const Label> labels);
  std::string out_;
  std::string header_;  // HELP and TYPE of the family that has no sample yet
};

// A sample value: "NaN", "+Inf", "-Inf" or the shortest decimal that reads back as v.
std::string FormatValue(double v);

}  // namespace lumo::exporter
