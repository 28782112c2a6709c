#include "internal/exporter/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace lumo::exporter {
namespace {

// Escapes a backslash, a line feed and, in label values, a double quote.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  return fmt::format("{}", v);
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  header_ = "# HELP ";
  header_ += name;
  header_ += ' ';
  appendEscaped(header_, help, false);
  header_ += "\n# TYPE ";
  header_ += name;
  header_ += ' ';
  header_ += type;
  header_ += '\n';
}

void TextWriter::name(std::string_view name, std::span<const Label> labels) {
  out_ += header_;
  header_.clear();
  out_ += name;
  if (labels.empty()) {
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) {
      out_ += ',';
    }
    first = false;
    out_ += key;
    out_ += "=\"";
    appendEscaped(out_, value, true);
    out_ += '"';
  }
  out_ += '}';
}

void TextWriter::Sample(std::string_view n, std::span<const Label> labels, double value) {
  name(n, labels);
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view n, std::span<const Label> labels, int64_t value) {
  name(n, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::Sample(std::string_view n, std::span<const Label> labels, uint64_t value) {
  name(n, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

}  // namespace lumo::exporter
