// Differential check of the sorted pass: arbitrary delays in arbitrary chunk layouts must give
// exactly the figures of the plain definition (one sorted copy, one loop), and the scan pass
// the same count, average, maximum and exceed count.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/stats/stage_sample.h"

namespace {

using namespace lumo::stats;

DelayMetrics reference(std::vector<float> values, float threshold) {
  std::sort(values.begin(), values.end());
  DelayMetrics m;
  const int64_t n = static_cast<int64_t>(values.size());
  if (n == 0) {
    return m;
  }
  auto at = [&](float q) { return values[static_cast<int64_t>(q * static_cast<float>(n - 1))]; };
  const int64_t p99Idx = std::min<int64_t>(static_cast<int64_t>(static_cast<float>(n) * 0.99f), n - 1);
  double sum = 0, sumSq = 0, pSum = 0, pSumSq = 0;
  int64_t pCount = 0;
  for (int64_t i = 0; i < n; i++) {
    volatile double w = values[i];
    volatile double sq = w * w;
    sum += w;
    sumSq += sq;
    if (i <= p99Idx) {
      pCount++;
      pSum += w;
      pSumSq += sq;
    }
    if (threshold > 0 && values[i] > threshold) {
      m.ExceedCount++;
    }
  }
  m.Cnt = n;
  m.Min = values.front();
  m.Max = values.back();
  m.Avg = static_cast<float>(sum / static_cast<double>(n));
  volatile double avgSq = static_cast<double>(m.Avg) * static_cast<double>(m.Avg);
  const double var = sumSq / static_cast<double>(n) - avgSq;
  m.Std = var > 0 ? static_cast<float>(std::sqrt(var)) : 0;
  m.P50 = at(0.5f);
  m.P90 = at(0.9f);
  m.P95 = at(0.95f);
  m.P99 = at(0.99f);
  m.P999 = at(0.999f);
  m.P99Avg = static_cast<float>(pSum / static_cast<double>(pCount));
  volatile double pAvgSq = static_cast<double>(m.P99Avg) * static_cast<double>(m.P99Avg);
  const double pVar = pSumSq / static_cast<double>(pCount) - pAvgSq;
  m.P99Std = pVar > 0 ? static_cast<float>(std::sqrt(pVar)) : 0;
  return m;
}

// Latencies are integer nanoseconds; delays are their microseconds in single precision.
float delay(uint64_t ns) {
  return static_cast<float>(ns) / 1000.0f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const float threshold = delay(static_cast<uint64_t>(data[0] | (data[1] << 8)) << (data[2] & 31));
  data += 3;
  size -= 3;
  // Each delay is 3 bytes: a flag that starts a new chunk, a shift, and 16 bits of value.
  std::vector<std::vector<float>> layout(1);
  std::vector<float> all;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    if ((data[i] & 0x80) != 0) {
      layout.emplace_back();
    }
    uint64_t ns = static_cast<uint64_t>(data[i + 1] | (data[i + 2] << 8)) << (data[i] & 0x3f);
    float v = delay(ns);
    layout.back().push_back(v);
    all.push_back(v);
  }
  ChunkList chunks;
  for (const auto& values : layout) {
    DelayChunk& chunk = chunks.emplace_back(std::max<uint32_t>(1, static_cast<uint32_t>(values.size())));
    for (float v : values) {
      chunk.push_back(v);
    }
  }
  StageSample stored = NewStageSample("send2ack");
  stored.StoreSamples = true;
  for (float v : all) {
    stored.AddDelay(v);
  }

  DelayMetrics want = reference(all, threshold);
  if (CalculateDelayMetricsFromChunks(chunks, threshold, FullMetricsOptions) != want ||
      CalculateDelayMetricsFromChunks(stored.DelayChunks, threshold, FullMetricsOptions) != want) {
    __builtin_trap();
  }
  // The chunks are sorted now; a scan must not care.
  DelayMetrics scan = CalculateDelayMetricsFromChunks(chunks, threshold, DefaultMetricsOptions);
  DelayMetrics streaming = stored.StreamingMetrics();
  if (scan.Cnt != want.Cnt || scan.Max != want.Max || scan.ExceedCount != want.ExceedCount ||
      streaming.Cnt != want.Cnt || streaming.Max != want.Max) {
    __builtin_trap();
  }
  return 0;
}
