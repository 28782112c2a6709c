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
  // One entry holding two records, ids a and b.
  void PushPair(uint8_t a, uint8_t b) {
    Entry e(RecordSize, a);
    e.insert(e.end(), RecordSize, b);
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
      {"room for all", 400, 3, {0, 1, 2}, 0},
      {"room for one and then the largest entry", 120, 3, {0, 1}, 1},
      {"room for one and a part of the largest", 119, 3, {0}, 2},
      {"empty ring", 400, 0, {}, 0},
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
  std::vector<uint8_t> buf(3 * RecordSize + 7);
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
  std::vector<uint8_t> buf(400);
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

// Entries of two records arrive whole, mixed with single ones, and a walk only starts where
// the largest entry fits.
TEST(RingReaderTest, EntriesOfTwoRecordsArriveWhole) {
  FakeRing ring;
  ring.PushPair(1, 2);
  ring.PushRecord(3);
  ring.PushPair(4, 5);
  ring.PushPair(6, 7);
  std::vector<uint8_t> all;
  size_t walks = 0;
  std::vector<uint8_t> buf(MaxEntryBytes);  // room for exactly one pair
  while (ring.Pending() > 0 && walks++ < 10) {
    EntryCopy copy{.dst = buf.data(), .cap = buf.size()};
    ring.Consume(copy);
    auto ids = idsIn(buf.data(), copy.used);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(all, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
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
    std::vector<uint8_t> buf(4 * RecordSize);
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
