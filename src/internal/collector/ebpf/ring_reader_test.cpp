// The ring buffer reader's copy step, driven by a fake ring that walks its entries the way
// libbpf's ring_buffer__consume does: in order, each entry consumed before its callback's
// verdict is looked at, a negative verdict ending the walk.
#include "internal/collector/ebpf/ring_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace lumo::collector::ebpf {
namespace {

using Entry = std::vector<uint8_t>;

class FakeRing {
 public:
  // A record entry whose bytes all hold id.
  void PushRecord(uint8_t id) { entries_.emplace_back(RecordSize, id); }
  void PushSized(size_t size) { entries_.emplace_back(size, 0xEE); }
  // One entry holding n records, ids first, first + 1, ...
  void PushEntry(uint8_t first, size_t n) {
    Entry e;
    for (size_t i = 0; i < n; i++) {
      e.insert(e.end(), RecordSize, static_cast<uint8_t>(first + i));
    }
    entries_.push_back(std::move(e));
  }
  size_t Pending() const { return entries_.size(); }

  int Consume(EntryCopy& copy) {
    while (!entries_.empty()) {
      Entry e = std::move(entries_.front());
      entries_.pop_front();
      if (int rc = copy.OnEntry(e.data(), e.size()); rc < 0) {
        return rc;
      }
    }
    return 0;
  }

 private:
  std::deque<Entry> entries_;
};

// The ids of the records in buf, checking each is whole.
std::vector<uint8_t> idsIn(const uint8_t* buf, size_t used) {
  EXPECT_EQ(used % RecordSize, 0u);
  std::vector<uint8_t> ids;
  for (size_t off = 0; off + RecordSize <= used; off += RecordSize) {
    for (size_t i = 1; i < RecordSize; i++) {
      EXPECT_EQ(buf[off + i], buf[off]) << "record at " << off << " is not whole";
    }
    ids.push_back(buf[off]);
  }
  return ids;
}

// A walk stops once the largest entry might not fit any more.
TEST(RingReaderTest, CopiesWholeRecordsUpToTheRoomLeft) {
  struct Case {
    const char* name;
    size_t cap;
    int waiting;
    std::vector<uint8_t> wantIds;
    size_t wantLeft;
  };
  const Case cases[] = {
      {"room for all", MaxEntryBytes + 3 * RecordSize, 3, {0, 1, 2}, 0},
      {"room for one and then the largest entry", MaxEntryBytes + RecordSize, 3, {0, 1}, 1},
      {"room for one and a part of the largest", MaxEntryBytes + RecordSize - 1, 3, {0}, 2},
      {"empty ring", MaxEntryBytes + 3 * RecordSize, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRing ring;
    for (int i = 0; i < c.waiting; i++) {
      ring.PushRecord(static_cast<uint8_t>(i));
    }
    std::vector<uint8_t> buf(c.cap);
    EntryCopy copy{.dst = buf.data(), .cap = c.cap};
    ring.Consume(copy);
    EXPECT_EQ(idsIn(buf.data(), copy.used), c.wantIds);
    EXPECT_EQ(ring.Pending(), c.wantLeft);
  }
}

// A walk that stops for lack of room loses nothing: the next walk starts with the next record.
TEST(RingReaderTest, SuccessiveWalksDeliverEveryRecordOnce) {
  FakeRing ring;
  for (int i = 0; i < 10; i++) {
    ring.PushRecord(static_cast<uint8_t>(i));
  }
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(MaxEntryBytes + 2 * RecordSize + 7);
  while (ring.Pending() > 0) {
    EntryCopy copy{.dst = buf.data(), .cap = buf.size()};
    ring.Consume(copy);
    auto ids = idsIn(buf.data(), copy.used);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(all, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RingReaderTest, EntriesOfAnotherSizeAreDroppedAndCounted) {
  FakeRing ring;
  ring.PushRecord(1);
  ring.PushSized(RecordSize + 8);
  ring.PushSized(RecordSize - 1);
  ring.PushSized(0);
  ring.PushSized(MaxEntryBytes + RecordSize);
  ring.PushRecord(2);
  std::vector<uint8_t> buf(2 * MaxEntryBytes);
  EntryCopy copy{.dst = buf.data(), .cap = buf.size()};
  ring.Consume(copy);
  EXPECT_EQ(idsIn(buf.data(), copy.used), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(copy.badEntries, 4u);
}

TEST(RingReaderTest, DiscardStopsAtItsLimit) {
  FakeRing ring;
  for (int i = 0; i < 5; i++) {
    ring.PushRecord(static_cast<uint8_t>(i));
  }
  EntryCopy drain{.discardLimit = 3};
  EXPECT_EQ(ring.Consume(drain), StopWalk);
  EXPECT_EQ(drain.discarded, 3u);
  EXPECT_EQ(ring.Pending(), 2u);

  EntryCopy rest{.discardLimit = 100};
  EXPECT_EQ(ring.Consume(rest), 0);
  EXPECT_EQ(rest.discarded, 2u);
}

// Entries of several records (a CPU's batch) arrive whole, mixed with single ones, and a walk
// only starts where the largest entry fits.
TEST(RingReaderTest, EntriesOfSeveralRecordsArriveWhole) {
  FakeRing ring;
  ring.PushEntry(1, 2);
  ring.PushEntry(3, 1);
  ring.PushEntry(4, MaxEntryRecords);
  ring.PushEntry(20, 2);
  std::vector<uint8_t> all;
  size_t walks = 0;
  std::vector<uint8_t> buf(MaxEntryBytes);  // room for exactly one full entry
  while (ring.Pending() > 0 && walks++ < 10) {
    EntryCopy copy{.dst = buf.data(), .cap = buf.size()};
    ring.Consume(copy);
    auto ids = idsIn(buf.data(), copy.used);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::vector<uint8_t> want(21);
  for (size_t i = 0; i < want.size(); i++) {
    want[i] = static_cast<uint8_t>(i + 1);
  }
  EXPECT_EQ(all, want);
  EXPECT_EQ(walks, 4u);
}

// A ring that always holds more than one read takes must not keep the others waiting, and
// nothing is lost or delivered twice across the reads.
TEST(RingReaderTest, BusyRingDoesNotStarveTheOthers) {
  std::vector<FakeRing> rings(3);
  for (int i = 0; i < 10; i++) {
    rings[0].PushRecord(static_cast<uint8_t>(i));
  }
  rings[1].PushRecord(100);
  rings[2].PushRecord(200);
  size_t next = 0;
  std::vector<uint8_t> got;
  for (int read = 0; read < 4; read++) {
    std::vector<uint8_t> buf(MaxEntryBytes + 3 * RecordSize);  // a read takes 4 records
    EntryCopy copy{.dst = buf.data(), .cap = buf.size()};
    ReadRings(rings.size(), &next, copy, [&](size_t k) { rings[k].Consume(copy); });
    auto ids = idsIn(buf.data(), copy.used);
    got.insert(got.end(), ids.begin(), ids.end());
    if (read == 1) {
      // The second read starts after ring 0, which filled the first.
      EXPECT_EQ(std::vector<uint8_t>(ids.begin(), ids.begin() + 2), (std::vector<uint8_t>{100, 200}));
    }
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 200}));
}

TEST(RingReaderTest, SplitRingsOverTheCpus) {
  struct Case {
    uint64_t total;
    int cpus;
    RingSplit want;
  };
  const Case cases[] = {
      {8u << 20, 2, {2, 4u << 20}},        // an even split
      {8u << 20, 3, {3, 2u << 20}},        // rounded down to a power of two
      {8u << 20, 64, {64, MinRingBytes}},  // never below the minimum
      {256u << 10, 1, {1, 256u << 10}},    // the smallest setting
      {1u << 30, 1, {1, 1u << 30}},        // the largest
      {8u << 20, 0, {1, 8u << 20}},        // an unknown CPU count: one ring
  };
  for (const auto& c : cases) {
    auto got = SplitRings(c.total, c.cpus);
    EXPECT_EQ(got.rings, c.want.rings) << c.total << " / " << c.cpus;
    EXPECT_EQ(got.bytesEach, c.want.bytesEach) << c.total << " / " << c.cpus;
  }
}

}  // namespace
}  // namespace lumo::collector::ebpf
