/*
 * Holds the parts of the round loop that need no template: the restart back-off, the time stamp,
 * the round-end test and Run, which starts RunLoop on the real collector and parser.
 */
#include "internal/pipeline/pipeline.h"

#include <algorithm>

namespace lumo::pipeline {

std::chrono::nanoseconds restartBackoff(int64_t restartCnt) {
  // 30 s * 2^4 is already past the cap, so larger exponents need not be computed.
  int64_t shift = std::clamp<int64_t>(restartCnt, 0, 4);
  // A count of 3 gives 240 s; 4 gives 480 s, cut to 300 s. Negative counts act like 0.
  return std::min<std::chrono::nanoseconds>(restartBackoffBase * (int64_t{1} << shift), restartBackoffMax);
}

std::string formatStampMilli(SysTime t) {
  using namespace std::chrono;
  // Rounding down keeps the milliseconds between 0 and 999 even before the epoch: -1 ms becomes
  // second -1 plus 999 ms.
  auto secs = floor<seconds>(t.time_since_epoch());
  auto ms = duration_cast<milliseconds>(t.time_since_epoch() - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%b %e %H:%M:%S", &local);
  return fmt::format("{}.{:03d}", std::string_view(buf, n), ms);
}

bool isRoundEnd(const Error& err) {
  return err.code() == ErrorCode::kDeadlineExceeded || err.code() == ErrorCode::kCanceled;
}

void Run(collector::Collector& collector, parser::Parser& parser, Clock& clock) {
  RunLoop(collector, parser, clock);
}

}  // namespace lumo::pipeline
