// Arbitrary bytes as a record stream through the collector's reading path.
//
// The input is written to an in-memory file in two parts: the first before the round, the
// second while the collector waits on the dry file, so records, line feeds, stray bytes and
// option data are cut at every possible place. The delivered records and the counters are
// held against a reference reading of the whole stream at once: splitting the stream must
// change nothing, every delivered record must be a 'B', 102 ... 'E' block of the stream, and
// the bytes must add up.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/testing/fake_clock.h"

namespace {

using namespace lumo;

struct Expected {
  std::vector<std::string> records;  // raw 40-byte blocks, in order
  uint64_t skipped = 0;              // stray bytes and option data
  uint64_t dropped = 0;              // records with a bad option byte or no 'E'
  uint64_t consumed = 0;             // bytes the reading consumed
};

// The stream grammar read in one go.
Expected reference(const uint8_t* data, size_t size) {
  Expected e;
  size_t i = 0;
  while (i < size) {
    size_t left = size - i;
    uint8_t b = data[i];
    if (b == '\n') {
      i++;
      continue;
    }
    if (left < 40) {
      if (b == 'B') {
        break;  // a record still being written
      }
      e.skipped++;
      i++;
      continue;
    }
    if (b != 'B' || data[i + 1] != 102) {
      e.skipped++;
      i++;
      continue;
    }
    uint8_t option = data[i + 37];
    if (option > 3 || data[i + 38] != 'E') {
      e.dropped++;
      i += 40;
      continue;
    }
    size_t skip = models::GetSkipSize(option, true);
    if (left < 40 + skip) {
      break;  // option data still being written
    }
    e.records.emplace_back(reinterpret_cast<const char*>(data + i), 40);
    e.skipped += skip;
    i += 40 + skip;
  }
  e.consumed = i;
  return e;
}

class HookClock : public FakeClock {
 public:
  std::function<void()> onSleep;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    if (onSleep) {
      auto hook = std::move(onSleep);
      onSleep = nullptr;
      hook();
    }
    return FakeClock::SleepFor(d, stop);
  }
};

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      __builtin_trap();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

config::GlobalEntityPtr entity() {
  static config::GlobalEntityPtr e = [] {
    config::Global g;
    g.Log.emplace();
    g.Log->Level = 0;  // format the DEBUG lines too; they go nowhere
    g.Log->AsyncWrite = false;
    return *config::LoadGlobalEntity(g);
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // The first byte picks where the stream is cut, the second the read buffer (small ones make
  // records cross refills); the rest is the stream.
  size_t cut = data[0];
  size_t buffer = data[1] == 255 ? collector::BufferSize : 64 + data[1];
  data += 2;
  size -= 2;
  cut = cut % (size + 1);

  int fd = memfd_create("lumo-trace-log0", MFD_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  writeAll(fd, data, cut);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  static config::Config conf = [] {
    config::Config c;
    c.Collector.emplace();
    return c;
  }();
  static auto col = std::move(*collector::NewCollector(conf, entity()));
  HookClock clock;
  clock.onSleep = [&] { writeAll(fd, data + cut, size - cut); };
  col->SetReadBufferSize(buffer);
  col->ClearDebugStat();
  auto ctx = Context::WithDeadline(Context::Background(clock), clock.Now() + std::chrono::milliseconds(20));
  std::vector<models::QuadInfo> got;
  auto st = col->ReadRoundInline(ctx, collector::FileSources({path}),
                                 [&](const models::QuadInfo& q) { got.push_back(q); });
  ::close(fd);
  if (st || st.error().message() != "context deadline exceeded") {
    __builtin_trap();
  }

  Expected want = reference(data, size);
  const auto& stat = col->GetDebugStat();
  if (got.size() != want.records.size() || stat.validBlocks != got.size() || stat.sentBlocks != got.size() ||
      stat.skippedBytes != want.skipped || stat.incompleteBlocks < want.dropped) {
    __builtin_trap();
  }
  for (size_t i = 0; i < got.size(); i++) {
    const auto* raw = reinterpret_cast<const uint8_t*>(want.records[i].data());
    if (raw[0] != 'B' || raw[1] != 102 || raw[38] != 'E' || raw[37] > 3) {
      __builtin_trap();
    }
    models::QuadInfo q;
    if (!collector::ParseRawLogLineInto(std::span(raw, 40), &q) || !(q == got[i])) {
      __builtin_trap();
    }
  }
  // Every byte is accounted for: records, option data and stray bytes that were skipped,
  // dropped records, line feeds, and what is left buffered at the end.
  uint64_t accounted = 40 * (got.size() + want.dropped) + want.skipped;
  if (accounted > want.consumed || want.consumed > size) {
    __builtin_trap();
  }
  return 0;
}
