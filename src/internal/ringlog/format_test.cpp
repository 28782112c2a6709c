/*
 * Pins the byte layout of the ring log's file header and records, and the rules that turn a delta
 * record into a stored one. The codec tests fill structs with distinct values, serialize them,
 * compare bytes at literal offsets and then decode them again, so a change made alike in writer
 * and reader still fails. The remaining tests cover the count of visible records, the numbering of
 * stage intervals and the inputs BuildRecordFromDelta refuses. Offsets, IDs and messages are
 * written out as literals because files already on disk depend on them. The tests share no state
 * and run in any order.
 */
#include "internal/ringlog/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/ringlog/testutil.h"

namespace lumo::ringlog {
namespace {

using ::testing::ElementsAreArray;

// Assembles width bytes with the lowest address as the least significant: 52 4D 55 4C gives
// 0x4C554D52. width must be at most 8, since a shift of 64 or more is undefined.
uint64_t bytesLE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) {
    // The cast comes before the shift because a uint8_t would otherwise promote to int, too narrow
    // for the upper bytes.
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return v;
}

// Gives each wide field its own pattern of differing bytes, so swapped fields or a reversed byte
// order cannot compare equal. Reserved2 and Reserved3 are left alone: Serialize writes them as
// zero, and other values would break the round trip.
FileHeader distinctHeader() {
  FileHeader h = NewFileHeader(0x0102030405060708, 0x1112131415161718);
  h.Reserved1 = 0x7F;
  h.WriteOffset = 0x2122232425262728;
  h.Wrapped = 1;
  h.TotalWritten = 0x3132333435363738;
  h.LastFlushTime = 0x4142434445464748;
  return h;
}

TEST(FileHeaderCodec, FieldsSitAtTheirOffsets) {
  FileHeader h = distinctHeader();
  auto b = h.Serialize();
  struct Field {
    const char* name;
    size_t offset;
    size_t width;
    uint64_t want;
  };
  // Bytes 25 to 31 and 56 to 63 have no row here; they are the reserved bytes tested separately
  // below.
  const Field fields[] = {
      {"Magic", 0, 4, Magic},
      {"Version", 4, 2, 2},
      {"RecordSize", 6, 1, 64},
      {"Reserved1", 7, 1, 0x7F},
      {"DataSize", 8, 8, 0x0102030405060708},
      {"WriteOffset", 16, 8, 0x2122232425262728},
      {"Wrapped", 24, 1, 1},
      {"TotalWritten", 32, 8, 0x3132333435363738},
      {"CreateTime", 40, 8, 0x1112131415161718},
      {"LastFlushTime", 48, 8, 0x4142434445464748},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(bytesLE(b.data() + f.offset, f.width), f.want);
  }
  // The loop compares with the Magic constant and would follow a change to it. The literal bytes
  // fix what existing files start with.
  EXPECT_THAT(std::vector<uint8_t>(b.begin(), b.begin() + 4), ElementsAreArray({0x52, 0x4D, 0x55, 0x4C}));
}

TEST(FileHeaderCodec, RoundTripOfNewHeader) {
  FileHeader h = NewFileHeader(1000, 1700000123);
  EXPECT_TRUE(h.IsValid());
  EXPECT_EQ(h.CreateTime, 1700000123);
  EXPECT_EQ(h.WriteOffset, 0);
  EXPECT_EQ(h.LastFlushTime, 0);
  auto back = DeserializeFileHeader(h.Serialize());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, h);

  // A new header holds zeros in fields such as WriteOffset, where a field lost in decoding would
  // go unnoticed; the distinct header exposes that.
  FileHeader d = distinctHeader();
  auto back2 = DeserializeFileHeader(d.Serialize());
  ASSERT_TRUE(back2.has_value());
  EXPECT_EQ(*back2, d);
}

// Reserved bytes are visible after decoding, but a header that is read and written back keeps only
// byte 7; the other reserved bytes return to zero.
TEST(FileHeaderCodec, ReservedBytesReadButOnlyReserved1WrittenBack) {
  auto raw = NewFileHeader(4096, 1).Serialize();
  raw[7] = 0xAB;
  // Fills the bytes with 0xD9 to 0xDF, different at each offset, so a shifted read of Reserved2
  // would show.
  for (size_t i = 25; i < 32; i++) {
    raw[i] = static_cast<uint8_t>(0xC0 + i);
  }
  for (size_t i = 56; i < 64; i++) {
    raw[i] = 0xEE;
  }
  auto h = DeserializeFileHeader(raw);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Reserved1, 0xAB);
  EXPECT_EQ(h->Reserved2[0], 0xC0 + 25);
  EXPECT_EQ(h->Reserved3, static_cast<int64_t>(0xEEEEEEEEEEEEEEEEULL));

  auto out = h->Serialize();
  EXPECT_EQ(out[7], 0xAB);
  for (size_t i = 25; i < 32; i++) {
    EXPECT_EQ(out[i], 0) << "offset " << i;
  }
  for (size_t i = 56; i < 64; i++) {
    EXPECT_EQ(out[i], 0) << "offset " << i;
  }
}

TEST(FileHeaderCodec, ShortInputAndValidity) {
  // One byte below the required 64, the closest length that must fail.
  std::vector<uint8_t> raw(63, 0);
  auto h = DeserializeFileHeader(raw);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "file header too short: 63 bytes, need 64");

  struct Case {
    const char* name;
    uint32_t magic;
    uint16_t version;
    uint8_t recordSize;
    bool valid;
  };
  // Each row after the first changes one field of a valid header, so a false result can come only
  // from that field. The wrong magic is the right one with its bytes reversed.
  const Case cases[] = {
      {"current", Magic, 2, 64, true},
      {"wrong magic", 0x524D554C, 2, 64, false},
      {"version 1", Magic, 1, 64, false},
      {"record size 40", Magic, 2, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader fh = NewFileHeader(-5, 0);  // DataSize plays no part
    fh.Magic = c.magic;
    fh.Version = c.version;
    fh.RecordSize = c.recordSize;
    EXPECT_EQ(fh.IsValid(), c.valid);
  }
}

// Fields follow each other without alignment gaps, so the 8-byte time at offset 28 is unaligned.
// Addresses and ports are stored in network order, the numbers after them little-endian.
TEST(RecordCodec, PackedLayoutAndRoundTrip) {
  Record r;
  r.QuadKey = testing::QuadKeyOf("1.2.3.4", 0x0506, "7.8.9.10", 0x0B0C);
  r.Stage0TsKey = 0xA1A2A3A4;
  r.Stage0Localtime = 0xB1B2B3B4B5B6B7B8;
  r.Stage1TsKey = 0xC1C2C3C4;
  r.Stage1Localtime = 0xD1D2D3D4D5D6D7D8;
  r.Stage2TsKey = 0xE1E2E3E4;
  r.Stage2Localtime = 0xF1F2F3F4F5F6F7F8;
  r.StageCount = 3;
  r.TriggerStageInterval = 9;
  r.Padding.fill(0x55);  // never written

  // Two bytes already in the buffer show that SerializeRecord appends: 2 + 64 = 66, with the
  // record starting at index 2.
  std::vector<uint8_t> dst = {0xFF, 0xFE};
  SerializeRecord(dst, r);
  ASSERT_EQ(dst.size(), 66u);
  EXPECT_EQ(dst[0], 0xFF);
  const uint8_t* b = dst.data() + 2;
  // The order is source address, source port, destination address, destination port; port 0x0506
  // appears as 5, 6.
  EXPECT_THAT(std::vector<uint8_t>(b, b + 12), ElementsAreArray({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(bytesLE(b + 12, 4), 0xA1A2A3A4u);
  EXPECT_EQ(bytesLE(b + 16, 8), 0xB1B2B3B4B5B6B7B8u);
  EXPECT_EQ(bytesLE(b + 24, 4), 0xC1C2C3C4u);
  EXPECT_EQ(bytesLE(b + 28, 8), 0xD1D2D3D4D5D6D7D8u);
  EXPECT_EQ(bytesLE(b + 36, 4), 0xE1E2E3E4u);
  EXPECT_EQ(bytesLE(b + 40, 8), 0xF1F2F3F4F5F6F7F8u);
  EXPECT_EQ(b[48], 3);
  EXPECT_EQ(b[49], 9);
  // The 0x55 padding must come out as zeros. Byte 50 matters most, since the IPv6 layout keeps its
  // record kind there.
  for (size_t i = 50; i < 64; i++) {
    EXPECT_EQ(b[i], 0) << "offset " << i;
  }

  Record back;
  ASSERT_TRUE(DeserializeRecordInto(&back, std::span(b, 64)).has_value());
  Record want = r;
  want.Padding.fill(0);
  EXPECT_EQ(back, want);

  // Padding read from disk is kept in memory.
  std::vector<uint8_t> raw(b, b + 64);
  // File byte 50 + i lands in Padding[i], so byte 63 is Padding[13], the last one.
  raw[50] = 0x99;
  raw[63] = 0x77;
  ASSERT_TRUE(DeserializeRecordInto(&back, raw).has_value());
  EXPECT_EQ(back.Padding[0], 0x99);
  EXPECT_EQ(back.Padding[13], 0x77);
}

// Two 16-byte addresses leave no room for the middle stage: 32 address, 4 port, 12 stage 0, 3
// count, trigger and kind, 12 stage 2 and 1 padding byte make 64.
TEST(RecordCodec, IPv6LayoutAndRoundTrip) {
  Record r;
  r.QuadKey = testing::QuadKeyOf("fd00:102:304::a0b", 0x0506, "2001:db8::ff", 0x0B0C);
  r.Stage0TsKey = 0xA1A2A3A4;
  r.Stage0Localtime = 0xB1B2B3B4B5B6B7B8;
  r.Stage1TsKey = 0xC1C2C3C4;  // an IPv6 record has no slot 1
  r.Stage1Localtime = 0xD1D2D3D4D5D6D7D8;
  r.Stage2TsKey = 0xE1E2E3E4;
  r.Stage2Localtime = 0xF1F2F3F4F5F6F7F8;
  r.StageCount = 2;
  r.TriggerStageInterval = StageIntervalIDDrv2Recv;
  r.Padding.fill(0x55);

  std::vector<uint8_t> dst;
  SerializeRecord(dst, r);
  ASSERT_EQ(dst.size(), 64u);
  const uint8_t* b = dst.data();
  EXPECT_THAT(std::vector<uint8_t>(b, b + 16),
              ElementsAreArray({0xfd, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x0b}));
  EXPECT_EQ(b[16], 0x20);
  EXPECT_EQ(b[31], 0xff);
  struct Field {
    size_t offset, width;
    uint64_t want;
  } fields[] = {
      {32, 1, 0x05},
      {33, 1, 0x06},
      {34, 1, 0x0B},
      {35, 1, 0x0C},  // ports big-endian
      {36, 4, 0xA1A2A3A4u},
      {40, 8, 0xB1B2B3B4B5B6B7B8u},
      {48, 1, 2},
      {49, 1, StageIntervalIDDrv2Recv},
      {50, 1, RecordKindIPv6},
      {51, 4, 0xE1E2E3E4u},
      {55, 8, 0xF1F2F3F4F5F6F7F8u},
      {63, 1, 0},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.offset);
    EXPECT_EQ(bytesLE(b + f.offset, f.width), f.want);
  }

  // Decodes over another record instead of an empty one, so values left behind by an incomplete
  // decode would break the comparison.
  Record back = testing::NumberedRecord(1);
  ASSERT_TRUE(DeserializeRecordInto(&back, dst).has_value());
  Record want = r;
  want.Stage1TsKey = 0;
  want.Stage1Localtime = 0;
  want.Padding.fill(0);
  EXPECT_EQ(back, want);
  // The ports print in decimal: 0x0506 is 1286 and 0x0B0C is 2828.
  EXPECT_EQ(back.QuadKey.String(), "[fd00:102:304::a0b]:1286->[2001:db8::ff]:2828");
}

// An IPv4-mapped key is an IPv4 connection: stored in the IPv4 layout, byte for byte.
TEST(RecordCodec, MappedAddressesAreStoredAsIPv4) {
  Record plain = testing::NumberedRecord(3);
  Record mapped = plain;
  mapped.QuadKey = testing::QuadKeyOf("::ffff:10.0.0.1", 8080, "::ffff:10.0.0.2", 80);
  std::vector<uint8_t> a, b;
  SerializeRecord(a, plain);
  SerializeRecord(b, mapped);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[recKindOffset], RecordKindIPv4);
}

TEST(RecordCodec, ShortInputLeavesRecordUnchanged) {
  Record r = testing::NumberedRecord(7);
  Record before = r;
  // The 0xFF fill makes even a partial decode visible, so the final comparison proves the length
  // is checked before r is touched.
  std::vector<uint8_t> raw(63, 0xFF);
  auto st = DeserializeRecordInto(&r, raw);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "record too short: 63 bytes, need 64");
  EXPECT_EQ(r, before);
}

// The usable size is rounded down to whole 64-byte records: 1000 bytes hold 15, hence 960. Before
// the first wrap the write offset gives the count, 896 / 64 = 14; afterwards the whole usable area
// counts.
TEST(VisibleRecords, UsableSizeAndCount) {
  struct Case {
    const char* name;
    int64_t dataSize;
    int64_t writeOffset;
    bool wrapped;
    int64_t usable;
    int64_t visible;
  };
  // The first and last rows both have write offset 0; only the wrapped flag tells an empty ring
  // from a full one.
  const Case cases[] = {
      {"empty", 6400, 0, false, 6400, 0},
      {"partly filled", 6400, 640, false, 6400, 10},
      {"wrapped", 6400, 640, true, 6400, 100},
      {"remainder unused, wrapped", 1000, 128, true, 960, 15},
      {"remainder unused, not wrapped", 1000, 896, false, 960, 14},
      {"exactly filled", 6400, 0, true, 6400, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader h = testing::MakeHeader(c.dataSize, c.writeOffset, c.wrapped);
    EXPECT_EQ(usableDataSize(c.dataSize), c.usable);
    EXPECT_EQ(VisibleRecordCount(h), c.visible);
  }
  EXPECT_EQ(VisibleRecordCount(nullptr), 0);
}

// IDs 9 to 12 are further names for intervals that also have an ID from 1 to 8, for example 9 and
// 3 for send2write. They must stay readable, while the reverse direction yields only 1 to 8.
TEST(StageIntervalIDs, BothDirectionsIncludingLegacy) {
  const std::map<int, std::string> named = {
      {1, "send2ack"},          {2, "send2drv"},        {3, "send2write"},  {4, "send2qdisc"},
      {5, "send2qdisc_orphan"}, {6, "send2drv_orphan"}, {7, "drv2recv"},    {8, "drv2l4"},
      {9, "send2write"},        {10, "send2qdisc"},     {11, "send2qdisc"}, {12, "send2drv_orphan"},
  };
  // Walks the full uint8_t range, so 0 and 13 to 255 are shown to map to nothing.
  for (int id = 0; id < 256; id++) {
    SCOPED_TRACE(id);
    auto interval = IDToStageInterval(static_cast<uint8_t>(id));
    auto it = named.find(id);
    if (it == named.end()) {
      EXPECT_FALSE(interval.has_value());
    } else {
      ASSERT_TRUE(interval.has_value());
      EXPECT_EQ(models::Name(*interval), it->second);
    }
  }
  for (int id = 1; id <= 8; id++) {
    EXPECT_EQ(models::Info(models::IntervalNamed(named.at(id)).value()).RingID, id);
  }
}

TEST(StageIntervalIDs, DeltaEndStages) {
  const std::map<int, std::string> ends = {
      {0, "send2drv"},    {1, "send2qdisc"}, {2, "send2ack"},           {11, "drv2recv"},
      {14, "send2write"}, {16, "drv2l4"},    {17, "send2qdisc_orphan"}, {18, "send2drv_orphan"},
  };
  // Covers each possible stage byte. A stage that ends no interval gives ID 0, which cannot be
  // mistaken for an interval because IDToStageInterval(0) is empty.
  for (int stage = 0; stage < 256; stage++) {
    SCOPED_TRACE(stage);
    auto interval = models::IntervalEndingAt(static_cast<models::StageType>(stage));
    auto it = ends.find(stage);
    if (it == ends.end()) {
      EXPECT_FALSE(interval.has_value());
      EXPECT_EQ(DeltaEndStageToIntervalID(static_cast<models::StageType>(stage)), 0);
    } else {
      ASSERT_TRUE(interval.has_value());
      EXPECT_EQ(models::Name(*interval), it->second);
      EXPECT_EQ(DeltaEndStageToIntervalID(static_cast<models::StageType>(stage)),
                models::Info(*interval).RingID);
    }
  }
}

models::QuadInfo deltaRecord(models::StageType stage, uint64_t localtime, uint64_t latency) {
  models::QuadInfo q;
  q.Key = testing::QuadKeyOf("10.0.0.1", 8080, "10.0.0.2", 80);
  q.Line.TSKey = 0xCAFE;
  q.Line.Stage = stage;
  q.Line.RecordVersion = models::RelayVersionDelta;
  q.Line.Localtime = localtime;
  q.Line.Latency = latency;
  return q;
}

// A delta carries a start time and a latency, and the end is their sum: 1700000000123456789 +
// 12000000 = 1700000000135456789. The TSKey goes with the end in slot 2, and slot 1 stays at its
// defaults, so StageCount is 2.
TEST(BuildRecordFromDelta, StartInSlotZeroEndInSlotTwo) {
  auto q = deltaRecord(models::RecvL4, 1700000000123456789, 12000000);
  auto rec = BuildRecordFromDelta(q);
  ASSERT_TRUE(rec.has_value());
  Record want;
  want.QuadKey = q.Key;
  want.Stage0Localtime = 1700000000123456789;
  want.Stage2TsKey = 0xCAFE;
  want.Stage2Localtime = 1700000000135456789;
  want.StageCount = 2;
  want.TriggerStageInterval = StageIntervalIDDrv2L4;
  EXPECT_EQ(*rec, want);

  // A record of an IPv6 connection keeps its addresses.
  auto q6 = q;
  q6.Key = testing::QuadKeyOf("fd00::5", 40000, "fd00::2", 6379);
  q6.Line.RecordVersion = models::RelayVersionDelta6;
  auto rec6 = BuildRecordFromDelta(q6);
  ASSERT_TRUE(rec6.has_value());
  want.QuadKey = q6.Key;
  EXPECT_EQ(*rec6, want);

  // The sum is unsigned and wraps modulo 2^64: UINT64_MAX - 10 + 100 gives 89. The record is still
  // built, not refused.
  auto wrapped = BuildRecordFromDelta(deltaRecord(models::SendAck, UINT64_MAX - 10, 100));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->Stage2Localtime, 89u);
}

// SendAck with the delta version and a nonzero latency is accepted in the test above, so the last
// two rows are refused for their version and their latency alone.
TEST(BuildRecordFromDelta, Refusals) {
  auto version101 = deltaRecord(models::SendAck, 1, 1000);
  version101.Line.RecordVersion = models::RelayVersionAbsolute;
  struct Case {
    const char* name;
    models::QuadInfo info;
  };
  const Case cases[] = {
      {"SendTcp ends no interval", deltaRecord(models::SendTcp, 1, 1000)},
      {"stage 13", deltaRecord(13, 1, 1000)},
      {"record version 101", version101},
      {"latency 0", deltaRecord(models::SendAck, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(BuildRecordFromDelta(c.info).has_value());
  }
  EXPECT_FALSE(BuildRecordFromDelta(nullptr).has_value());
}

}  // namespace
}  // namespace lumo::ringlog
