/*
 * These tests run the ring reader over images whose slot numbers double as record numbers, so the
 * numbers that come back show which slots were read and in what order. The fixture keeps the
 * header and the file image separately, and walks and tail reads take the header as an argument. A
 * test can therefore damage one and leave the other intact. Build must run before Walk or Tail,
 * which read whatever image and header are current.
 */
#include "internal/ringlog/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ringlog/testutil.h"

namespace lumo::ringlog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::MakeHeader;
using testing::Numbers;
using testing::RingFileBytes;
using testing::Seq;

// A byte source over memory that records every read request and can fail once a given number
// of bytes has been handed out.
class CountingReader : public ReadSeeker {
 public:
  explicit CountingReader(std::span<const uint8_t> data, int64_t failAfter = -1)
      : inner_(data), failAfter_(failAfter) {}
  Status Seek(int64_t offset) override { return inner_.Seek(offset); }
  Result<size_t> Read(uint8_t* buf, size_t n) override {
    // Requests are logged before the failure check, so a refused read appears in the list too,
    // with the size asked for rather than the size delivered.
    reads.push_back(n);
    // The limit is checked before reading, so the read that reaches or crosses it still succeeds
    // in full and the next one fails. A negative limit turns failing off.
    if (failAfter_ >= 0 && handed_ >= failAfter_) {
      return std::unexpected(Error("input/output error", EIO));
    }
    auto got = inner_.Read(buf, n);
    if (got) {
      handed_ += static_cast<int64_t>(*got);
    }
    return got;
  }
  int64_t Size() override { return inner_.Size(); }

  std::vector<size_t> reads;

 private:
  MemoryReader inner_;
  int64_t failAfter_;
  int64_t handed_ = 0;
};

// A ring of `slots` slots whose slot k holds record k; the header says where writing stopped.
class RingReaderTest : public ::testing::Test {
 protected:
  // Positions are given in slots and turned into byte offsets within the data area. All slots are
  // filled whatever writeSlot says, so a reader that strays past the write position returns extra
  // numbers that a comparison catches.
  void Build(int64_t slots, int64_t writeSlot, bool wrapped) {
    header_ = MakeHeader(slots * RecordSize, writeSlot * RecordSize, wrapped);
    bytes_ = RingFileBytes(header_, slots);
  }

  std::vector<uint32_t> Walk() {
    MemoryReader r(bytes_);
    std::vector<Record> seen;
    auto st = WalkAllRecords(r, header_, [&](const Record& rec) {
      seen.push_back(rec);
      return true;
    });
    EXPECT_TRUE(st.has_value()) << st.error();
    return Numbers(seen);
  }

  // The check is non-fatal because fatal gtest assertions need a void function. After an error the
  // result is an empty list.
  std::vector<uint32_t> Tail(int64_t n) {
    MemoryReader r(bytes_);
    auto recs = ReadTailRecords(r, header_, n);
    EXPECT_TRUE(recs.has_value()) << recs.error();
    return recs ? Numbers(*recs) : std::vector<uint32_t>{};
  }

  FileHeader header_;
  std::vector<uint8_t> bytes_;
};

TEST_F(RingReaderTest, HeaderValidatedAndShortFilesRejected) {
  Build(4, 2, false);
  MemoryReader ok(bytes_);
  auto h = ReadFileHeader(ok);
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ(*h, header_);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  std::vector<uint8_t> badMagic = bytes_;
  // The magic is stored low byte first, so 78 56 34 12 is reported as 0x12345678.
  badMagic[0] = 0x78, badMagic[1] = 0x56, badMagic[2] = 0x34, badMagic[3] = 0x12;
  badMagic[4] = 1;
  // Ten bytes end inside the header and give "unexpected EOF", while a file with no bytes at all
  // gives plain "EOF".
  std::vector<uint8_t> tiny(bytes_.begin(), bytes_.begin() + 10);
  const Case cases[] = {
      {"wrong magic", badMagic, "invalid file header: magic=0x12345678 version=1 recordSize=64"},
      {"10-byte file", tiny, "read file header: unexpected EOF"},
      {"empty file", {}, "read file header: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader r(c.bytes);
    auto got = ReadFileHeader(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(RingReaderTest, HeaderThroughAFileDescriptor) {
  Build(4, 2, false);
  testing::TempDir dir;
  std::string path = dir.Path("ring");
  testing::WriteBytes(path, bytes_);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FileReader r(fd);
  auto h = ReadFileHeader(r);
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ(r.Size(), static_cast<int64_t>(bytes_.size()));
  auto all = ReadAllRecords(r, *h);
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(Numbers(*all), ElementsAre(0, 1));
  close(fd);
}

TEST_F(RingReaderTest, EmptyRingHasNoRecords) {
  // Offset 0 without the wrapped flag means nothing was written, even though the slots here hold
  // records. The same offset with the flag set means a full ring.
  Build(16, 0, false);
  EXPECT_THAT(Walk(), IsEmpty());
  EXPECT_THAT(Tail(5), IsEmpty());
}

TEST_F(RingReaderTest, UnwrappedWalkAndTail) {
  Build(1000, 7, false);
  EXPECT_THAT(Walk(), ElementsAreArray(Seq(0, 7)));
  EXPECT_THAT(Tail(3), ElementsAre(6, 5, 4));
  EXPECT_THAT(Tail(100), ElementsAre(6, 5, 4, 3, 2, 1, 0));
}

TEST_F(RingReaderTest, WrappedWalkStartsAtTheWritePosition) {
  Build(1000, 10, true);
  // The slot about to be overwritten holds the oldest record, so the order is 10..999 and then
  // 0..9.
  std::vector<uint32_t> want = Seq(10, 990);
  for (uint32_t k = 0; k < 10; k++) {
    want.push_back(k);
  }
  EXPECT_THAT(Walk(), ElementsAreArray(want));

  // A data size that is not a multiple of 64: 15 usable slots, the remainder ignored.
  header_ = MakeHeader(1000, 128, true);
  bytes_ = RingFileBytes(header_, 15);
  auto order = Walk();
  // 1000 / 64 gives 15 slots with 40 bytes left over. Offset 128 is slot 2, so the oldest record
  // is 2 and the newest is 1.
  ASSERT_EQ(order.size(), 15u);
  EXPECT_EQ(order.front(), 2u);
  EXPECT_EQ(order.back(), 1u);

  // Exactly filled: slot 0 to the last slot.
  Build(8, 0, true);
  EXPECT_THAT(Walk(), ElementsAreArray(Seq(0, 8)));
}

TEST_F(RingReaderTest, WrappedTailNewestFirst) {
  Build(1000, 10, true);
  struct Case {
    int64_t n;
    std::vector<uint32_t> want;
  };
  std::vector<uint32_t> tail15 = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 999, 998, 997, 996, 995};
  const Case cases[] = {
      {5, {9, 8, 7, 6, 5}},
      {15, tail15},
      {0, {}},
      {-3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_THAT(Tail(c.n), ElementsAreArray(c.want));
  }
  EXPECT_EQ(Tail(5000).size(), 1000u);  // never more than the ring holds

  // With the write position back at slot 0, the newest record is in the last slot, so the tail has
  // to step backwards over the wrap at once.
  Build(1000, 0, true);
  EXPECT_THAT(Tail(3), ElementsAre(999, 998, 997));
}

// The newest records oldest first, read from their slots only: the walk a migration into a
// smaller file makes.
TEST_F(RingReaderTest, NewestRecordsOldestFirst) {
  struct Case {
    const char* name;
    int64_t writeSlot;
    bool wrapped;
    int64_t n;
    std::vector<uint32_t> want;
  };
  // With the write position at slot 10, the newest 15 start five slots before the end of the area:
  // 995..999, then 0..9.
  const Case cases[] = {
      {"wrapped, across the end of the area",
       10,
       true,
       15,
       {995, 996, 997, 998, 999, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"wrapped, before the write position", 10, true, 3, {7, 8, 9}},
      {"not wrapped, more than written", 4, false, 10, {0, 1, 2, 3}},
      {"none asked", 10, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(1000, c.writeSlot, c.wrapped);
    MemoryReader r(bytes_);
    std::vector<Record> seen;
    auto st = WalkNewestRecords(r, header_, c.n, [&](const Record& rec) {
      seen.push_back(rec);
      return true;
    });
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_THAT(Numbers(seen), ElementsAreArray(c.want));
  }
  Build(1000, 10, true);
  MemoryReader r(bytes_);
  int visits = 0;
  // The visitor returns false on its third call, and that record counts as visited. The stop falls
  // in the stretch 995..999, so the part after the wrap must not be started.
  ASSERT_TRUE(WalkNewestRecords(r, header_, 15, [&](const Record&) { return ++visits < 3; }).has_value());
  EXPECT_EQ(visits, 3);
}

TEST_F(RingReaderTest, TailIsCappedAt1024) {
  Build(3000, 10, true);
  std::vector<uint32_t> want;
  for (int64_t i = 9; i >= 0; i--) {
    want.push_back(static_cast<uint32_t>(i));
  }
  // Ten records come from slots 9..0, and the other 1014 from slots 2999 down to 1986.
  for (uint32_t k = 2999; want.size() < 1024; k--) {
    want.push_back(k);
  }
  EXPECT_THAT(Tail(5000), ElementsAreArray(want));
  EXPECT_THAT(Tail(1024), ElementsAreArray(want));
}

TEST_F(RingReaderTest, RangeReadInBatchesOf256) {
  Build(600, 600 - 1, false);
  CountingReader r(bytes_);
  auto recs = readRecordsInRange(r, 0, 600 * RecordSize);
  ASSERT_TRUE(recs.has_value());
  EXPECT_EQ(recs->size(), 600u);
  // 256 records of 64 bytes make 16384. Two such batches cover 512 records, and the last request
  // asks only for the remaining 88.
  EXPECT_THAT(r.reads, ElementsAre(16384, 16384, 88 * 64));
}

TEST_F(RingReaderTest, CutOffFileEndsQuietlyAfterCompleteBatches) {
  Build(600, 600 - 1, false);
  // 300 records and half of the next survive: the second batch (256..511) is incomplete.
  bytes_.resize(static_cast<size_t>(HeaderSize + 300 * RecordSize + 32));
  // The 44 whole records after index 255 are dropped with their incomplete batch, and the walk
  // still reports success.
  EXPECT_THAT(Walk(), ElementsAreArray(Seq(0, 256)));
  MemoryReader r(bytes_);
  auto all = ReadAllRecords(r, header_);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 256u);
}

TEST_F(RingReaderTest, ReadErrorNamesTheBatch) {
  Build(600, 599, false);
  CountingReader r(bytes_, HeaderSize + 256 * RecordSize);
  // This read matters for the byte count: 64 header bytes plus a 16384-byte batch reach the limit
  // exactly. Without it the second batch would still succeed and the error would name index 512.
  ASSERT_TRUE(ReadFileHeader(r).has_value());
  auto st = WalkAllRecords(r, header_, [](const Record&) { return true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read record batch at index 256: input/output error");
  EXPECT_EQ(st.error().sysErrno(), EIO);
}

TEST_F(RingReaderTest, VisitorStopsTheWholeWalkAcrossTheWrap) {
  // The walk visits 998 and 999, wraps, and is stopped at record 0.
  Build(1000, 998, true);
  MemoryReader r(bytes_);
  std::vector<uint32_t> seen;
  auto st = WalkAllRecords(r, header_, [&](const Record& rec) {
    seen.push_back(rec.Stage0TsKey);
    return seen.size() < 3;
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_THAT(seen, ElementsAre(998, 999, 0));
}

TEST_F(RingReaderTest, DamagedHeaderNeverReservesMoreThanTheFileHolds) {
  // A header that promises 2^34 records over a file of 300 slots: the complete batches that
  // exist come back and nothing near the promised size is allocated.
  header_ = MakeHeader(int64_t{1} << 40, int64_t{1} << 39, true);
  // The image is sized from a small header and the damaged one is copied over it afterwards, since
  // building from the damaged header would allocate 2^40 bytes.
  bytes_ = RingFileBytes(MakeHeader(300 * RecordSize, 0, false), 300);
  auto hb = header_.Serialize();
  std::copy(hb.begin(), hb.end(), bytes_.begin());
  MemoryReader r(bytes_);
  auto all = ReadAllRecords(r, header_);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_THAT(Numbers(*all), ElementsAreArray(Seq(0, 256)));
  // Capacity is checked because an oversized reservation would not show in the size.
  EXPECT_LE(all->capacity(), 300u);
  auto tail = ReadTailRecords(r, header_, 1024);
  ASSERT_TRUE(tail.has_value()) << tail.error();
  EXPECT_LE(tail->size(), 1024u);
}

TEST_F(RingReaderTest, NegativeOffsetsFromADamagedHeader) {
  Build(16, 4, true);
  // Only the header passed to the reader changes. A wrapped walk starts at the write offset, and
  // 64 - 128 gives the -64 in the message.
  header_.WriteOffset = -128;
  MemoryReader r(bytes_);
  auto st = WalkAllRecords(r, header_, [](const Record&) { return true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "seek to offset -64: invalid argument");

  // Unwrapped, the records run from 0 to the write offset, so a negative offset leaves an empty
  // range and no seek error.
  header_.Wrapped = 0;
  EXPECT_THAT(Walk(), IsEmpty());
  EXPECT_THAT(Tail(10), IsEmpty());

  header_.Wrapped = 1;
  header_.WriteOffset = INT64_MIN;
  auto tail = ReadTailRecords(r, header_, 10);
  // Either an error or a short result is accepted for this extreme offset.
  if (tail) {
    EXPECT_LE(tail->size(), 20u);
  }
}

}  // namespace
}  // namespace lumo::ringlog
