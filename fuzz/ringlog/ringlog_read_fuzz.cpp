// Arbitrary bytes as a ring file: header check, full walk, tail read and both record forms.
// Nothing may crash, a tail never exceeds 1024 records, a walk never visits more records than
// the bytes hold, and every printed line fits the formatter's bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cmd/lumo_decode/record_format.h"
#include "internal/ringlog/reader.h"

namespace {

using namespace lumo;

void walkAndPrint(ringlog::ReadSeeker& r, const ringlog::FileHeader& h, size_t size) {
  decode::RecordFormatter f;
  char line[decode::MaxLineBytes];
  size_t visited = 0;
  auto st = ringlog::WalkAllRecords(r, h, [&](const ringlog::Record& rec) {
    visited++;
    if (static_cast<size_t>(f.Text(line, rec) - line) > sizeof line ||
        static_cast<size_t>(f.CSVRow(line, rec) - line) > sizeof line) {
      __builtin_trap();
    }
    return true;
  });
  (void)st;
  size_t holdable = size > 64 ? (size - 64) / 64 : 0;
  // A wrapped walk reads the area in two ranges, each within the file.
  if (visited > 2 * holdable) {
    __builtin_trap();
  }
  int64_t n = size > 0 ? static_cast<int64_t>(size * 7 % 2100) - 50 : 5;
  auto tail = ringlog::ReadTailRecords(r, h, n);
  if (tail) {
    if (tail->size() > 1024 || (n <= 0 && !tail->empty())) {
      __builtin_trap();
    }
    for (const auto& rec : *tail) {
      (void)f.Text(line, rec);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  ringlog::MemoryReader r(bytes);
  auto header = ringlog::ReadFileHeader(r);
  if (header) {
    walkAndPrint(r, *header, size);
  }
  // Headers the reader would refuse still go through the walk: the agent's migration and a
  // damaged file share these paths.
  if (auto raw = ringlog::DeserializeFileHeader(bytes); raw) {
    walkAndPrint(r, *raw, size);
    (void)ringlog::VisibleRecordCount(*raw);
  }
  ringlog::Record rec;
  if (ringlog::DeserializeRecordInto(&rec, bytes)) {
    (void)decode::outputOneRecordText(rec);
    (void)decode::outputOneRecordCSV(rec);
  }
  return 0;
}
