// Writing Prometheus's expositions, one family at a time (its help and type, then its
// samples): the text format 0.0.4 (label values and help texts escaped, numbers in the forms
// its parsers accept: NaN, +Inf, -Inf, shortest round-trip decimals) and the protobuf format
// (length-delimited MetricFamily messages, histograms with classic and native buckets).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::exporter {

using Label = std::pair<std::string_view, std::string_view>;

// A family's type.
enum class MetricType { Counter, Gauge, Histogram };
// "counter", "gauge" or "histogram": the text format's TYPE word.
std::string_view MetricTypeName(MetricType type);

// A histogram's value: count and sum, classic buckets (each bound with the number of
// observations at or below it; +Inf is the count) and native buckets of one schema (index
// with the number of observations in it, ascending by index, none empty).
struct HistogramValue {
  uint64_t count = 0;
  double sum = 0;
  std::span<const double> bounds;
  std::span<const uint64_t> cumulative;  // one per bound
  int32_t schema = 0;
  std::span<const std::pair<int32_t, uint64_t>> native;
};

class MetricWriter {
 public:
  virtual ~MetricWriter() = default;
  // Starts a family; its samples must follow before the next family starts. A family without
  // samples leaves nothing.
  virtual void Family(std::string_view name, MetricType type, std::string_view help) = 0;
  // A sample of the current family; name is the family's.
  virtual void Sample(std::string_view name, std::span<const Label> labels, double value) = 0;
  virtual void Sample(std::string_view name, std::span<const Label> labels, int64_t value) = 0;
  virtual void Sample(std::string_view name, std::span<const Label> labels, uint64_t value) = 0;
  // A sample of us microseconds written in seconds (MicrosAsSeconds); NaN for NaN.
  virtual void SampleMicros(std::string_view name, std::span<const Label> labels, float us) = 0;
  virtual void Histogram(std::string_view name, std::span<const Label> labels, const HistogramValue& h) = 0;

  template <class V>
  void Sample(std::string_view name, std::initializer_list<Label> labels, V value) {
    Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  // A family of one unlabelled sample.
  void Single(std::string_view name, MetricType type, std::string_view help, double value) {
    Family(name, type, help);
    Sample(name, std::span<const Label>(), value);
  }
  // The exposition so far.
  virtual std::string& Text() = 0;
};

class TextWriter final : public MetricWriter {
 public:
  using MetricWriter::Sample;
  void Family(std::string_view name, MetricType type, std::string_view help) override;
  void Sample(std::string_view name, std::span<const Label> labels, double value) override;
  void Sample(std::string_view name, std::span<const Label> labels, int64_t value) override;
  void Sample(std::string_view name, std::span<const Label> labels, uint64_t value) override;
  void SampleMicros(std::string_view name, std::span<const Label> labels, float us) override;
  // name_bucket lines (cumulative, le="+Inf" last), then name_sum and name_count.
  void Histogram(std::string_view name, std::span<const Label> labels, const HistogramValue& h) override;
  std::string& Text() override { return out_; }

 private:
  void name(std::string_view name, std::span<const Label> labels, std::string_view le = {});
  std::string out_;
  std::string header_;  // HELP and TYPE of the family that has no sample yet
};

// Every family becomes one MetricFamily, written with its length in front once it is complete
// (at the next Family or at Text).
class ProtoWriter final : public MetricWriter {
 public:
  ProtoWriter();
  ~ProtoWriter() override;
  using MetricWriter::Sample;
  void Family(std::string_view name, MetricType type, std::string_view help) override;
  void Sample(std::string_view name, std::span<const Label> labels, double value) override;
  void Sample(std::string_view name, std::span<const Label> labels, int64_t value) override;
  void Sample(std::string_view name, std::span<const Label> labels, uint64_t value) override;
  void SampleMicros(std::string_view name, std::span<const Label> labels, float us) override;
  // Classic buckets for every finite bound, native buckets as spans of consecutive indices.
  void Histogram(std::string_view name, std::span<const Label> labels, const HistogramValue& h) override;
  std::string& Text() override;

 private:
  struct State;
  void flush();
  std::unique_ptr<State> state_;
  std::string out_;
};

// A sample value: "NaN", "+Inf", "-Inf" or the shortest decimal that reads back as v.
std::string FormatValue(double v);

// us microseconds in seconds, as the shortest decimal that reads back as us in single
// precision with the point moved six places: 146.819f gives "0.000146819". NaN for NaN.
std::string MicrosAsSeconds(float us);
// The same as a number: the double nearest to that decimal (a quiet NaN for NaN, +0 for
// either zero), so the text and the protobuf exposition carry one value.
double MicrosAsSecondsValue(float us);

}  // namespace lumo::exporter
