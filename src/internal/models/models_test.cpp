/*
 * Checks the record decoders, address text, option sizes and interval table against literal
 * expected values. Two builders lay out raw records byte by byte, the IPv6 one on top of the IPv4
 * one, and each decoding test works on its own copy, either intact or with one marker damaged.
 * Address text, options and intervals are checked through tables of cases, with SCOPED_TRACE
 * naming the row that failed. The tests share no state, so their order does not matter.
 */
#include "internal/models/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace lumo::models {
namespace {

// A valid record for 10.0.0.1:80 -> 192.168.1.2:8080 at stage SendAck.
std::array<uint8_t, BlockSizeDelta> sampleRecord() {
  std::array<uint8_t, BlockSizeDelta> r{};
  r[0] = 'B';
  r[1] = RelayVersionDelta;
  r[4] = 10, r[5] = 0, r[6] = 0, r[7] = 1;
  r[8] = 192, r[9] = 168, r[10] = 1, r[11] = 2;
  // The two ports differ in byte order, and neither value reads the same both ways: swapped, they
  // would decode as 20480 and 36895.
  r[12] = 0x50, r[13] = 0x00;  // port 80, little-endian
  r[14] = 0x1F, r[15] = 0x90;  // port 8080, big-endian
  // Eight different bytes, so a shifted or reversed read cannot yield the same number.
  uint64_t localtime = 0x0102030405060708ULL;
  uint64_t latency = 1500000;
  // Least significant byte first: r[16] becomes 0x08 and r[23] 0x01; the latency, 0x16E360, starts
  // at r[24] with 0x60, 0xE3, 0x16.
  for (int i = 0; i < 8; i++) {
    r[16 + i] = static_cast<uint8_t>(localtime >> (8 * i));
    r[24 + i] = static_cast<uint8_t>(latency >> (8 * i));
  }
  r[32] = 0xEF, r[33] = 0xBE, r[34] = 0xAD, r[35] = 0xDE;
  r[36] = SendAck;
  // The array ends with the 40-byte record and holds no option data, so decoding must not depend
  // on any bytes after it.
  r[37] = LUMOOptionBoth;
  r[38] = 'E';
  return r;
}

TEST(ParseRawLogLineDelta, DecodesKeyAndFields) {
  auto r = sampleRecord();
  QuadInfo q;
  ASSERT_TRUE(parseRawLogLineDeltaInto(r.data(), &q).has_value());
  EXPECT_EQ(q.Key.SrcPort, 80);
  EXPECT_EQ(q.Key.DstPort, 8080);
  EXPECT_TRUE(q.Key.IsIPv4());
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
  // A value other than the default tells an untouched target from one the decoder reset before
  // failing.
  q.Line.TSKey = 7;
  auto st = parseRawLogLineDeltaInto(r.data(), &q);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "delta line does not end with 'E'");
  // Comparing the whole object also catches a field written before the end marker was checked.
  EXPECT_EQ(q, (QuadInfo{.Line = {.TSKey = 7}}));
}

// The record of an IPv6 connection: sampleRecord's head as version 106 without IPv4 addresses,
// then fd00::1 -> 2001:db8::2.
std::array<uint8_t, BlockSizeDelta6> sampleRecord6() {
  std::array<uint8_t, BlockSizeDelta6> r{};
  auto head = sampleRecord();
  // This also brings over the 'E' at byte 38, which an IPv6 record needs besides its own at byte
  // 79; bytes 40 to 79 are still zero.
  std::copy(head.begin(), head.end(), r.begin());
  r[versionOffset] = RelayVersionDelta6;
  // Clears bytes 4 to 11, both IPv4 address fields; the end of the range is exclusive.
  std::fill(r.begin() + srcAddrOffset, r.begin() + dstAddrOffset + 4, 0);
  r[deltaOptionOffset] = LUMOOptionNone;
  r[srcAddr6Offset] = 0xfd, r[srcAddr6Offset + 15] = 1;
  r[dstAddr6Offset] = 0x20, r[dstAddr6Offset + 1] = 0x01, r[dstAddr6Offset + 2] = 0x0d,
  r[dstAddr6Offset + 3] = 0xb8, r[dstAddr6Offset + 15] = 2;
  r[endMarker6Offset] = 'E';
  return r;
}

TEST(ParseRawLogLineDelta6, DecodesBothAddressesAndTheSharedFields) {
  auto r = sampleRecord6();
  QuadInfo q;
  ASSERT_TRUE(parseRawLogLineDelta6Into(r.data(), &q).has_value());
  EXPECT_EQ(q.Key.String(), "[fd00::1]:80->[2001:db8::2]:8080");
  EXPECT_FALSE(q.Key.IsIPv4());
  EXPECT_EQ(q.Key.GetSourceIPKey().String(), "fd00::1");
  EXPECT_EQ(q.Line.Localtime, 0x0102030405060708ULL);
  EXPECT_EQ(q.Line.Latency, 1500000u);
  EXPECT_EQ(q.Line.TSKey, 0xDEADBEEFu);
  EXPECT_EQ(q.Line.Stage, SendAck);
  EXPECT_EQ(q.Line.RecordVersion, RelayVersionDelta6);
  EXPECT_TRUE(q.IsDeltaRecord());

  // The view reads the same record in place.
  QuadInfo viaView;
  DeltaRecordView view{r.data()};
  EXPECT_TRUE(view.IsIPv6());
  EXPECT_EQ(view.Size(), BlockSizeDelta6);
  EXPECT_EQ(view.SourceIP(), q.Key.SrcIP);
  view.DecodeInto(&viaView);
  // Both ways of decoding must agree on every compared field, so a change to one has to be made in
  // the other.
  EXPECT_EQ(viaView, q);

  // Either marker alone must be enough to reject the record. It is rebuilt on each pass so that
  // only one marker is wrong at a time.
  for (size_t marker : {endMarkerOffset, endMarker6Offset}) {
    SCOPED_TRACE(marker);
    auto bad = sampleRecord6();
    bad[marker] = 'X';
    QuadInfo untouched;
    auto st = parseRawLogLineDelta6Into(bad.data(), &untouched);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "delta line does not end with 'E'");
    EXPECT_EQ(untouched, QuadInfo{});
  }
}

// Builds an address from its groups as they are written in text, high byte first: 0x2001 becomes
// 0x20, 0x01. Callers pass eight groups, which fill the 16 bytes exactly.
IPAddress v6(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> b{};
  size_t i = 0;
  for (uint16_t g : groups) {
    b[i++] = static_cast<uint8_t>(g >> 8);
    b[i++] = static_cast<uint8_t>(g);
  }
  return IPAddress::FromIPv6(b.data());
}

TEST(AddressText, CanonicalForBothFamilies) {
  const uint8_t v4[] = {192, 168, 0, 10};
  struct Case {
    IPAddress address;
    std::string want;
  } cases[] = {
      {IPAddress::FromIPv4(v4), "192.168.0.10"},
      {IPAddress{}, "0.0.0.0"},
      // An IPv4-mapped IPv6 address is the IPv4 address.
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x000a}), "192.168.0.10"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0xfd00, 0, 0, 0, 0, 0, 0, 0}), "fd00::"},
      // Lower case, no leading zeros.
      {v6({0x2001, 0x0DB8, 0x00AB, 0x000C, 0x0D00, 0xE0F0, 0x1, 0xFFFF}), "2001:db8:ab:c:d00:e0f0:1:ffff"},
      // A single zero group is not compressed.
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      // The longest run wins, wherever it is.
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      // Equal runs: the first is compressed.
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      // Not IPv4-mapped: IPv4-compatible and NAT64 addresses stay hexadecimal.
      {v6({0, 0, 0, 0, 0, 0, 0xc0a8, 0x000a}), "::c0a8:a"},
      {v6({0, 0, 0, 0, 0, 0xfffe, 0xc0a8, 0x000a}), "::fffe:c0a8:a"},
      {v6({0x64, 0xff9b, 0, 0, 0, 0, 0xc0a8, 0x000a}), "64:ff9b::c0a8:a"},
      {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(AddressText(c.address), c.want);
    EXPECT_LE(AddressText(c.address).size(), MaxAddressTextLen);
    // A colon in the expected text marks the row as IPv6, so the mapped address must report IPv4
    // while "::" must not.
    EXPECT_EQ(c.address.IsIPv4(), c.want.find(':') == std::string::npos);
  }
}

// Keys of both families side by side in one map: an IPv4 address never meets an IPv6 address
// that shares its last four bytes.
TEST(SourceIPKey, FamiliesAreDistinctKeys) {
  const uint8_t a[] = {10, 0, 0, 1};
  std::unordered_map<SourceIPKey, int> m;
  m[IPAddress::FromIPv4(a)]++;
  m[v6({0, 0, 0, 0, 0, 0, 0x0a00, 0x0001})]++;
  m[v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001})]++;  // mapped: the IPv4 key
  m[v6({0xfd00, 0, 0, 0, 0, 0, 0x0a00, 0x0001})]++;
  EXPECT_EQ(m.size(), 3u);
  // Looking up with [] would insert a missing key, so the size is checked first.
  EXPECT_EQ(m[IPAddress::FromIPv4(a)], 2);
}

TEST(Options, SkipSizes) {
  // Option 3 carries the data of options 1 and 2 together: 8 + 12 = 20 bytes, or 8 + 8 = 16 in the
  // 32-bit layout. An invalid option gives 0 just as option 0 does, so only IsValidOption tells
  // them apart.
  struct Case {
    uint8_t option;
    bool valid;
    size_t skip64;
    size_t skip32;
  } cases[] = {
      {0, true, 0, 0},   {1, true, 8, 8},  {2, true, 12, 8},
      {3, true, 20, 16}, {4, false, 0, 0}, {255, false, 0, 0},
  };
  for (const auto& c : cases) {
    // Cast because a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(c.option));
    EXPECT_EQ(IsValidOption(c.option), c.valid);
    EXPECT_EQ(GetSkipSize(c.option), c.skip64);
    EXPECT_EQ(GetSkipSize(c.option, false), c.skip32);
  }
}

// The names are configuration and label text and the ring IDs are stored in files: a row moved
// or renumbered in the table would silently change what old files and configurations mean.
TEST(IntervalTable, StoredNamesAndRingIDsStayPut) {
  struct Case {
    Interval interval;
    std::string_view name;
    uint8_t ringID;
    StageType endStage;
    ThresholdSide threshold;
  };
  const Case cases[] = {
      {Interval::Send2Ack, "send2ack", 1, SendAck, ThresholdSide::Send},
      {Interval::Send2Drv, "send2drv", 2, SendDrv, ThresholdSide::Send},
      {Interval::Send2Write, "send2write", 3, SendTcpWrite, ThresholdSide::Send},
      {Interval::Send2Qdisc, "send2qdisc", 4, SendQdisc, ThresholdSide::Send},
      {Interval::Send2QdiscOrphan, "send2qdisc_orphan", 5, HostSched, ThresholdSide::Send},
      {Interval::Send2DrvOrphan, "send2drv_orphan", 6, HostSnd, ThresholdSide::Send},
      {Interval::Drv2Recv, "drv2recv", 7, RecvTcp, ThresholdSide::Recv},
      {Interval::Drv2L4, "drv2l4", 8, RecvL4, ThresholdSide::Recv},
  };
  // Makes an interval added without a row here fail the test.
  ASSERT_EQ(std::size(cases), IntervalCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Name(c.interval), c.name);
    EXPECT_EQ(Info(c.interval).RingID, c.ringID);
    EXPECT_EQ(Info(c.interval).EndStage, c.endStage);
    EXPECT_EQ(Info(c.interval).Threshold, c.threshold);
    // The reverse lookups must lead back to the same interval, which requires names and end stages
    // to be unique across the table.
    EXPECT_EQ(IntervalNamed(c.name), c.interval);
    EXPECT_EQ(IntervalEndingAt(c.endStage), c.interval);
    // StageSlot is signed because -1 stands for a stage that ends no interval.
    EXPECT_EQ(StageSlot(c.endStage), static_cast<int>(Slot(c.interval)));
  }
  EXPECT_EQ(StageSlot(SendTcp), -1);
  EXPECT_EQ(StageSlot(99), -1);
  EXPECT_EQ(IntervalEndingAt(SendTcp), std::nullopt);
  // Names match exactly; a trailing space is not trimmed.
  EXPECT_EQ(IntervalNamed("send2ack "), std::nullopt);
  // A slot is also an index into AllIntervals, so that array must stay in slot order.
  EXPECT_EQ(Name(AllIntervals[StageSlot(RecvL4)]), "drv2l4");
}

}  // namespace
}  // namespace lumo::models
