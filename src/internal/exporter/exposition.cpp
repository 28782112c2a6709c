/*
 * Renders metric families in two Prometheus exposition formats, escaped text lines and
 * length-prefixed protobuf messages. A caller starts a family and then adds samples or histograms
 * to it. The text writer appends each sample to its output at once, while the protobuf writer
 * collects one family message and serializes it when the next family starts or the output is
 * requested. In both, a family that gets no sample leaves no output. Float microseconds become
 * seconds by moving a decimal point over shared digits, so both formats start from the same
 * decimal value.
 */
#include "internal/exporter/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "src/internal/exporter/prometheus_metrics.pb.h"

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

// The shortest decimal digits of us and the power of ten of its first digit, in seconds:
// us = 0.<digits> * 10^(point + 6). digits is "0" for either zero; us is finite.
struct SecondsDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Example: 1500 prints as "1.5e+03", which gives digits "15" and point 3 - 6 + 1 = -2, so the
// value is 0.15 * 10^-2 = 0.0015 seconds. The input must be finite, because "nan" and "inf" have
// no exponent to find; both callers handle those first.
SecondsDigits secondsDigits(float us) {
  // The shortest digits of the float, then the decimal point moved: no digit of the double
  // the float would widen to, and none of a division by 10^6.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), us, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  // The exponent is copied into a string because atoi needs a terminator, which the view lacks.
  // atoi also accepts the leading plus sign that to_chars writes.
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str()) - 6;
  std::string_view mantissa = sci.substr(0, e);
  SecondsDigits d;
  if (mantissa.front() == '-') {
    d.negative = true;
    mantissa.remove_prefix(1);
  }
  for (char c : mantissa) {
    if (c != '.') {
      d.digits += c;
    }
  }
  d.point = exp10 + 1;
  return d;
}

}  // namespace

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  // Reached only when the value matches none of the enumerators above.
  return "untyped";
}

// NaN and the infinities are spelled out because fmt would print "nan" and "inf", not the
// spellings of the text format. Other values get the shortest digits that read back as the same
// double.
std::string FormatValue(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  return fmt::format("{}", v);
}

// The header is only stored here; name() writes it before the first sample. Starting another
// family first overwrites it.
void TextWriter::Family(std::string_view name, MetricType type, std::string_view help) {
  header_ = "# HELP ";
  header_ += name;
  header_ += ' ';
  appendEscaped(header_, help, false);
  header_ += "\n# TYPE ";
  header_ += name;
  header_ += ' ';
  header_ += MetricTypeName(type);
  header_ += '\n';
}

// Writes all of a sample line before the value. An empty le means that there is no le label, and
// braces appear only if there is some label.
void TextWriter::name(std::string_view name, std::span<const Label> labels, std::string_view le) {
  out_ += header_;
  // Clearing makes the header appear once, ahead of the family's first sample.
  header_.clear();
  out_ += name;
  if (labels.empty() && le.empty()) {
    return;
  }
  out_ += '{';
  bool first = true;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!first) {
      out_ += ',';
    }
    first = false;
    out_ += key;
    out_ += "=\"";
    appendEscaped(out_, value, true);
    out_ += '"';
  };
  for (const auto& [key, value] : labels) {
    add(key, value);
  }
  if (!le.empty()) {
    add("le", le);
  }
  out_ += '}';
}

void TextWriter::SampleMicros(std::string_view n, std::span<const Label> labels, float us) {
  name(n, labels);
  out_ += ' ';
  out_ += MicrosAsSeconds(us);
  out_ += '\n';
}

// h.cumulative must have an entry for each bound, already summed, since the counts are printed as
// they are. h.bounds leaves out +Inf: that bucket is written separately from h.count and so equals
// the _count line.
void TextWriter::Histogram(std::string_view n, std::span<const Label> labels, const HistogramValue& h) {
  const std::string bucket = std::string(n) + "_bucket";
  for (size_t i = 0; i < h.bounds.size(); i++) {
    name(bucket, labels, FormatValue(h.bounds[i]));
    fmt::format_to(std::back_inserter(out_), " {}\n", h.cumulative[i]);
  }
  name(bucket, labels, "+Inf");
  fmt::format_to(std::back_inserter(out_), " {}\n", h.count);
  name(std::string(n) + "_sum", labels);
  out_ += ' ';
  out_ += FormatValue(h.sum);
  out_ += '\n';
  name(std::string(n) + "_count", labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", h.count);
}

namespace pm = io::prometheus::client;

struct ProtoWriter::State {
  // Reused for each family; metrics added to it stay owned by it.
  pm::MetricFamily family;
  // True from Family() until the next flush(), so that a family is written once.
  bool open = false;

  pm::Metric* metric(std::span<const Label> labels) {
    pm::Metric* m = family.add_metric();
    for (const auto& [key, value] : labels) {
      pm::LabelPair* l = m->add_label();
      l->set_name(std::string(key));
      l->set_value(std::string(value));
    }
    return m;
  }
  // The value field follows the type of the current family, so Family() must have set it first.
  void set(pm::Metric* m, double v) {
    switch (family.type()) {
      case pm::COUNTER:
        m->mutable_counter()->set_value(v);
        break;
      case pm::GAUGE:
        m->mutable_gauge()->set_value(v);
        break;
      default:
        m->mutable_untyped()->set_value(v);
    }
  }
};

ProtoWriter::ProtoWriter() : state_(std::make_unique<State>()) {}
ProtoWriter::~ProtoWriter() = default;

// Calling this again without a new family does nothing.
void ProtoWriter::flush() {
  if (!state_->open) {
    return;
  }
  state_->open = false;
  if (state_->family.metric_size() == 0) {
    return;
  }
  // The coded stream is declared second so that it is destroyed first, handing its unused buffer
  // space back to the string stream before that one goes away.
  google::protobuf::io::StringOutputStream stream(&out_);
  google::protobuf::io::CodedOutputStream coded(&stream);
  // The length prefix lets a reader split concatenated messages. ByteSizeLong() must also run
  // before the next line, which relies on the sizes it caches.
  coded.WriteVarint32(static_cast<uint32_t>(state_->family.ByteSizeLong()));
  state_->family.SerializeWithCachedSizes(&coded);
}

void ProtoWriter::Family(std::string_view name, MetricType type, std::string_view help) {
  flush();
  pm::MetricFamily& f = state_->family;
  f.Clear();
  f.set_name(std::string(name));
  f.set_help(std::string(help));
  switch (type) {
    case MetricType::Counter:
      f.set_type(pm::COUNTER);
      break;
    case MetricType::Gauge:
      f.set_type(pm::GAUGE);
      break;
    case MetricType::Histogram:
      f.set_type(pm::HISTOGRAM);
      break;
  }
  state_->open = true;
}

// The sample name is ignored because the message carries only the family name.
void ProtoWriter::Sample(std::string_view, std::span<const Label> labels, double value) {
  state_->set(state_->metric(labels), value);
}

// Integers become doubles here, so magnitudes above 2^53 may be rounded, whereas the text writer
// prints them exactly.
void ProtoWriter::Sample(std::string_view n, std::span<const Label> labels, int64_t value) {
  Sample(n, labels, static_cast<double>(value));
}

void ProtoWriter::Sample(std::string_view n, std::span<const Label> labels, uint64_t value) {
  Sample(n, labels, static_cast<double>(value));
}

void ProtoWriter::SampleMicros(std::string_view n, std::span<const Label> labels, float us) {
  Sample(n, labels, MicrosAsSecondsValue(us));
}

// The +Inf bucket is not added, as the sample count already carries its value.
void ProtoWriter::Histogram(std::string_view, std::span<const Label> labels, const HistogramValue& h) {
  pm::Histogram* out = state_->metric(labels)->mutable_histogram();
  out->set_sample_count(h.count);
  out->set_sample_sum(h.sum);
  for (size_t i = 0; i < h.bounds.size(); i++) {
    pm::Bucket* b = out->add_bucket();
    b->set_cumulative_count(h.cumulative[i]);
    b->set_upper_bound(h.bounds[i]);
  }
  out->set_schema(h.schema);
  // Delays are never zero: the zero bucket stays empty, at the smallest width a scraper uses,
  // which also marks the histogram as a native one when it has no bucket yet.
  out->set_zero_threshold(std::ldexp(1.0, -128));
  out->set_zero_count(0);
  int64_t previousCount = 0;
  int32_t previousIndex = 0;
  pm::BucketSpan* span = nullptr;
  // Runs of adjacent indexes share a span, and counts are stored as differences from the previous
  // bucket. Indexes must ascend. Example: indexes 3, 4, 7 with counts 2, 5, 1 give spans (offset
  // 3, length 2) and (offset 2, length 1), with deltas 2, 3, -4.
  for (const auto& [index, count] : h.native) {
    if (span == nullptr || index != previousIndex + 1) {
      span = out->add_positive_span();
      // The first offset is the index itself; later ones count the empty buckets skipped since the
      // previous span. The size is 1 for the first span because it has just been added.
      span->set_offset(out->positive_span_size() == 1 ? index : index - previousIndex - 1);
      span->set_length(0);
    }
    span->set_length(span->length() + 1);
    out->add_positive_delta(static_cast<int64_t>(count) - previousCount);
    previousCount = static_cast<int64_t>(count);
    previousIndex = index;
  }
}

// Closes the current family, so a new Family() call must precede further samples. Later families
// are appended to the same string unless the caller empties it.
std::string& ProtoWriter::Text() {
  flush();
  return out_;
}

std::string MicrosAsSeconds(float us) {
  if (std::isnan(us) || std::isinf(us)) {
    return FormatValue(us);
  }
  const SecondsDigits d = secondsDigits(us);
  // Negative zero also ends here and loses its sign.
  if (d.digits == "0") {
    return "0";
  }
  std::string out = d.negative ? "-" : "";
  // value = 0.<digits> * 10^point
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

double MicrosAsSecondsValue(float us) {
  if (std::isnan(us)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (std::isinf(us)) {
    return us > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  }
  const SecondsDigits d = secondsDigits(us);
  if (d.digits == "0") {
    return 0;
  }
  // The digits as a decimal mantissa with its exponent, read back correctly rounded.
  const std::string sci = fmt::format("{}0.{}e{}", d.negative ? "-" : "", d.digits, d.point);
  double v = 0;
  std::from_chars(sci.data(), sci.data() + sci.size(), v);
  return v;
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
