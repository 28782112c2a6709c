#include "internal/models/models.h"

#include <gtest/gtest.h>

namespace lumo::models {
namespace {

// A valid record for 10.0.0.1:80 -> 192.168.1.2:8080 at stage SendAck.
std::array<uint8_t, BlockSizeDelta> sampleRecord() {
  std::array<uint8_t, BlockSizeDelta> r{};
  r[0] = 'B';
  r[1] = RelayVersionDelta;
  r[4] = 10, r[5] = 0, r[6] = 0, r[7] = 1;
  r[8] = 192, r[9] = 168, r[10] = 1, r[11] = 2;
  r[12] = 0x50, r[13] = 0x00;  // port 80, little-endian
  r[14] = 0x1F, r[15] = 0x90;  // port 8080, big-endian
  uint64_t localtime = 0x0102030405060708ULL;
  uint64_t latency = 1500000;
  for (int i = 0; i < 8; i++) {
    r[16 + i] = static_cast<uint8_t>(localtime >> (8 * i));
    r[24 + i] = static_cast<uint8_t>(latency >> (8 * i));
  }
  r[32] = 0xEF, r[33] = 0xBE, r[34] = 0xAD, r[35] = 0xDE;
  r[36] = SendAck;
  r[37] = LUMOOptionBoth;
  r[38] = 'E';
  return r;
}

TEST(ParseRawLogLineDelta, DecodesKeyAndFields) {
  auto r = sampleRecord();
  QuadInfo q;
  ASSERT_TRUE(parseRawLogLineDeltaInto(r.data(), &q).has_value());
  EXPECT_EQ(q.Key.bytes[4], 0x00);
  EXPECT_EQ(q.Key.bytes[5], 0x50);
  EXPECT_EQ(q.Key.bytes[10], 0x1F);
  EXPECT_EQ(q.Key.bytes[11], 0x90);
  EXPECT_EQ(q.Key.String(), "10.0.0.1:80->192.168.1.2:8080");
  EXPECT_EQ(q.Key.GetSourceIPKey().String(), "10.0.0.1");
  EXPECT_EQ(q.Line.Localtime, 0x0102030405060708ULL);
  EXPECT_EQ(q.Line.Latency, 1500000u);
  EXPECT_EQ(q.Line.TSKey, 0xDEADBEEFu);
  EXPECT_EQ(q.Line.Stage, SendAck);
  EXPECT_TRUE(q.IsDeltaRecord());
}

TEST(ParseRawLogLineDelta, MissingEndMarkerLeavesTargetUnchanged) {
  auto r = sampleRecord();
  r[38] = 'X';
  QuadInfo q;
  q.Line.TSKey = 7;
  auto st = parseRawLogLineDeltaInto(r.data(), &q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "delta line does not end with 'E'");
  EXPECT_EQ(q, (QuadInfo{.Line = {.TSKey = 7}}));
}

TEST(Options, SkipSizes) {
  struct Case {
    uint8_t option;
    bool valid;
    size_t skip64;
    size_t skip32;
  } cases[] = {
      {0, true, 0, 0}, {1, true, 8, 8}, {2, true, 12, 8}, {3, true, 20, 16}, {4, false, 0, 0}, {255, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.option));
    EXPECT_EQ(IsValidOption(c.option), c.valid);
    EXPECT_EQ(GetSkipSize(c.option), c.skip64);
    EXPECT_EQ(GetSkipSize(c.option, false), c.skip32);
  }
}

TEST(StageIntervals, SlotsMatchEndStages) {
  for (size_t slot = 0; slot < StageIntervalCount; slot++) {
    SCOPED_TRACE(StageIntervals[slot]);
    EXPECT_EQ(StageSlot(StageIntervalEndStages[slot]), static_cast<int>(slot));
  }
  EXPECT_EQ(StageSlot(SendTcp), -1);
  EXPECT_EQ(StageSlot(99), -1);
  EXPECT_EQ(StageIntervals[StageSlot(RecvL4)], "drv2l4");
}

}  // namespace
}  // namespace lumo::models
