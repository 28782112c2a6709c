/*
 * Checks text lines, CSV rows, labels and times against expected strings, and the delay text
 * against snprintf. Records come from agentRecord, with two stages, and threeStages, which builds
 * on it; a case then changes single fields to reach one branch of the formatter. Stage times are
 * mainly offsets from kT0, so an expected delay is the offset divided by 1000. The fixture sets
 * the time zone of the process before the tests that print local times, while the delay sweep
 * needs none.
 */
#include "cmd/lumo_decode/record_format.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "internal/ringlog/testutil.h"

namespace lumo::decode {
namespace {

using ringlog::Record;

// 2024-03-05 07:08:09 at UTC+8.
constexpr uint64_t kT0 = 1709593689ULL * 1000000000ULL + 123456;

// Local times are checked in a fixed zone east of UTC, given as a POSIX rule so no zone
// database is needed.
class RecordFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX rules count hours west of UTC, so CST-8 lies eight hours ahead: second 1709593689,
    // 23:08:09 on 4 March in UTC, prints as 07:08:09 on 5 March.
    setenv("TZ", "CST-8", 1);
    // localtime_r is not required to read TZ itself, so tzset makes the new value take effect.
    tzset();
  }
};

// Puts the end of the interval in slot 2, latencyNs after kT0. Stage0TsKey and both stage-1 fields
// are not set here, and the expected lines rely on their being 0, as in "send@0/" and the empty
// CSV columns.
Record agentRecord(uint8_t trigger, uint64_t latencyNs) {
  Record r;
  r.QuadKey = ringlog::testing::QuadKeyOf("10.0.0.1", 8080, "10.0.0.2", 80);
  r.Stage0Localtime = kT0;
  r.Stage2TsKey = 77;
  r.Stage2Localtime = kT0 + latencyNs;
  r.StageCount = 2;
  r.TriggerStageInterval = trigger;
  return r;
}

// The keys 1, 2 and 3 differ so that swapped slots show up. Stage 1 at 2500 ns and stage 2 at
// 12000000 ns after kT0 give the delays 2.50 and 12000.00.
Record threeStages(uint8_t trigger) {
  Record r = agentRecord(trigger, 12000000);
  r.StageCount = 3;
  r.Stage0TsKey = 1;
  r.Stage1TsKey = 2;
  r.Stage1Localtime = kT0 + 2500;
  r.Stage2TsKey = 3;
  return r;
}

// The cases follow the order of the branches in Text: StageCount 3 first, then send2drv with
// nonzero stage-0 and stage-1 times, then the slot-2 line with or without a delay.
TEST_F(RecordFormatTest, TextForms) {
  const std::string time = "2024-03-05 07:08:09.000123456";
  const std::string quad = "10.0.0.1:8080->10.0.0.2:80";
  const std::string t0 = std::to_string(kT0);
  auto at = [](uint64_t offset) { return std::to_string(kT0 + offset); };

  Record send2drvWithSlot1 = agentRecord(2, 12000000);
  send2drvWithSlot1.Stage0TsKey = 5;
  send2drvWithSlot1.Stage1TsKey = 6;
  send2drvWithSlot1.Stage1Localtime = kT0 + 1005;
  // Without a stage-0 time the time text is empty, so the line starts with the two separating
  // spaces, and no delay follows although stage 2 has a time.
  Record noStart = agentRecord(1, 12000000);
  noStart.Stage0Localtime = 0;
  // Both times are nonzero, so the delay stays in the line; it reads 0.00 instead of the huge
  // number an unsigned subtraction would wrap to.
  Record backwards = agentRecord(1, 0);
  backwards.Stage2Localtime = kT0 - 5000;
  Record noEnd = agentRecord(7, 0);
  noEnd.Stage2Localtime = 0;

  struct Case {
    const char* name;
    Record rec;
    std::string want;
  };
  const Case cases[] = {
      {"agent drv2l4, form 3", agentRecord(8, 12000000),
       time + "  " + quad + "  drv2l4  recv_l4_drv@0/" + t0 + " recv_l4@77/" + at(12000000) +
           "  drv2l4=12000.00us\n"},
      {"agent drv2recv", agentRecord(7, 1234567),
       time + "  " + quad + "  drv2recv  recv_drv@0/" + t0 + " recv_tcp@77/" + at(1234567) +
           "  drv2recv=1234.57us\n"},
      {"agent send2write", agentRecord(3, 1000),
       time + "  " + quad + "  send2write  send@0/" + t0 + " write@77/" + at(1000) + "  send2write=1.00us\n"},
      {"stage count 3 prints the slot-0 label twice", threeStages(1),
       time + "  " + quad + "  send2ack  send  send@1/" + t0 + " drv@2/" + at(2500) + " ack@3/" +
           at(12000000) + "  send2drv=2.50us send2ack=12000.00us\n"},
      {"stage count 3 with a receive trigger keeps the fixed delay names", threeStages(7),
       time + "  " + quad + "  drv2recv  recv_drv  recv_drv@1/" + t0 + " @2/" + at(2500) + " recv_tcp@3/" +
           at(12000000) + "  send2drv=2.50us send2ack=12000.00us\n"},
      {"send2drv with a driver slot, form 2", send2drvWithSlot1,
       time + "  " + quad + "  send2drv  send@5/" + t0 + " drv@6/" + at(1005) + "  send2drv=1.00us\n"},
      {"legacy trigger 9", agentRecord(9, 2000),
       time + "  " + quad + "  send2write  send@0/" + t0 + " ack@77/" + at(2000) + "  delay=2.00us\n"},
      {"unknown trigger 0", agentRecord(0, 2000),
       time + "  " + quad + "  unknown  send@0/" + t0 + " ack@77/" + at(2000) + "  delay=2.00us\n"},
      {"unknown trigger 13", agentRecord(13, 2000),
       time + "  " + quad + "  unknown  send@0/" + t0 + " ack@77/" + at(2000) + "  delay=2.00us\n"},
      {"slot-0 time 0, form 4", noStart, "  " + quad + "  send2ack  send@0/0 ack@77/" + at(12000000) + "\n"},
      {"slot-2 time 0, form 4", noEnd,
       time + "  " + quad + "  drv2recv  recv_drv@0/" + t0 + " recv_tcp@77/0\n"},
      {"slot 2 before slot 0", backwards,
       time + "  " + quad + "  send2ack  send@0/" + t0 + " ack@77/" + std::to_string(kT0 - 5000) +
           "  send2ack=0.00us\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outputOneRecordText(c.rec), c.want);
  }

  // The longest line there is: two IPv6 addresses that compress nothing, every slot at its
  // widest; it fits the room a formatter has.
  Record widest = threeStages(1);
  widest.QuadKey = ringlog::testing::QuadKeyOf("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535,
                                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535);
  widest.Stage0TsKey = widest.Stage1TsKey = widest.Stage2TsKey = UINT32_MAX;
  // 20 digits, which appendLocaltime leaves to putU64. The distance to kT0 is also far above 2^40
  // ns, so the delay goes through snprintf and has 17 digits before the point.
  widest.Stage1Localtime = UINT64_MAX;
  widest.Stage2Localtime = UINT64_MAX - 1;
  // The extra kPieceBytes stand for the last block copy, which may write that far past the end of
  // the line.
  EXPECT_LE(outputOneRecordText(widest).size() + kPieceBytes, MaxLineBytes);
  EXPECT_LE(outputOneRecordCSV(widest).size() + kPieceBytes, MaxLineBytes);
}

// A record of an IPv6 connection reads like any other, its addresses in brackets.
TEST_F(RecordFormatTest, IPv6Connection) {
  Record r = agentRecord(7, 1234567);
  r.QuadKey = ringlog::testing::QuadKeyOf("fd00::5", 40000, "fd00:200::2", 6379);
  const std::string t0 = std::to_string(kT0);
  const std::string end = std::to_string(kT0 + 1234567);
  EXPECT_EQ(outputOneRecordText(r),
            "2024-03-05 07:08:09.000123456  [fd00::5]:40000->[fd00:200::2]:6379  drv2recv  "
            "recv_drv@0/" +
                t0 + " recv_tcp@77/" + end + "  drv2recv=1234.57us\n");
  // Stage 1 has neither key nor time, so its two columns and send2drv_us are empty; the commas
  // stay and keep the row at 12 columns.
  EXPECT_EQ(outputOneRecordCSV(r),
            "2024-03-05 07:08:09.000123456,[fd00::5]:40000->[fd00:200::2]:6379,drv2recv,2,0," + t0 +
                ",,,77," + end + ",,1234.57\n");
}

TEST_F(RecordFormatTest, CSVRows) {
  const std::string lead = "2024-03-05 07:08:09.000123456,10.0.0.1:8080->10.0.0.2:80,";
  const std::string t0 = std::to_string(kT0);
  auto at = [](uint64_t offset) { return std::to_string(kT0 + offset); };

  // Stage 1 fills send2drv_us, so the 12000000 ns up to stage 2 appear in no delay column: the row
  // ends in 1.00 and an empty field.
  Record send2drvWithSlot1 = agentRecord(2, 12000000);
  send2drvWithSlot1.Stage1TsKey = 6;
  send2drvWithSlot1.Stage1Localtime = kT0 + 1005;
  // A slot counts as filled when its key or its time is nonzero, so key 4 alone prints as "4,0"
  // and key 77 as "77,0".
  Record keyOnly = agentRecord(8, 0);
  keyOnly.Stage2Localtime = 0;
  keyOnly.Stage1TsKey = 4;
  Record noStart = agentRecord(1, 0);
  noStart.Stage0Localtime = 0;
  noStart.Stage2Localtime = 99;

  struct Case {
    const char* name;
    Record rec;
    std::string want;
  };
  const Case cases[] = {
      {"agent drv2l4: delay in send2ack_us", agentRecord(8, 12000000),
       lead + "drv2l4,2,0," + t0 + ",,,77," + at(12000000) + ",,12000.00\n"},
      {"agent send2drv: delay in send2drv_us", agentRecord(2, 7777),
       lead + "send2drv,2,0," + t0 + ",,,77," + at(7777) + ",7.78,\n"},
      {"send2drv with a driver slot keeps the slot-1 delay", send2drvWithSlot1,
       lead + "send2drv,2,0," + t0 + ",6," + at(1005) + ",77," + at(12000000) + ",1.00,\n"},
      {"stage count 3", threeStages(1),
       lead + "send2ack,3,1," + t0 + ",2," + at(2500) + ",3," + at(12000000) + ",2.50,12000.00\n"},
      {"slot-1 TsKey alone shows both slot-1 columns; no slot-2 time, no delay", keyOnly,
       lead + "drv2l4,2,0," + t0 + ",4,0,77,0,,\n"},
      {"slot-0 time 0", noStart, ",10.0.0.1:8080->10.0.0.2:80,send2ack,2,0,0,,,77,99,,\n"},
      {"unknown trigger", agentRecord(200, 1000),
       lead + "unknown,2,0," + t0 + ",,,77," + at(1000) + ",,1.00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outputOneRecordCSV(c.rec), c.want);
  }
  EXPECT_EQ(CSVHeader,
            "stage0_time,quad,trigger_stage,stage_count,send_tskey,send_localtime,drv_tskey,drv_localtime,"
            "ack_tskey,"
            "ack_localtime,send2drv_us,send2ack_us\n");
}

TEST_F(RecordFormatTest, SharedPieces) {
  using ringlog::testing::QuadKeyOf;
  EXPECT_EQ(quadKeyToString(QuadKeyOf("10.0.0.1", 8080, "10.0.0.2", 80)), "10.0.0.1:8080->10.0.0.2:80");
  EXPECT_EQ(quadKeyToString(QuadKeyOf("255.255.255.255", 65535, "0.0.0.0", 0)),
            "255.255.255.255:65535->0.0.0.0:0");
  EXPECT_EQ(quadKeyToString(QuadKeyOf("::ffff:10.0.0.1", 8080, "::ffff:10.0.0.2", 80)),
            "10.0.0.1:8080->10.0.0.2:80");
  EXPECT_EQ(quadKeyToString(QuadKeyOf("FD00:0:0:0:0:0:0:1", 8080, "2001:db8:1:2:3:4:5:6", 80)),
            "[fd00::1]:8080->[2001:db8:1:2:3:4:5:6]:80");

  EXPECT_EQ(formatUnixTime(0), "未设置");
  EXPECT_EQ(formatUnixTime(1709593689), "2024-03-05 07:08:09");
  // Only 0 means unset. A negative second is converted like any other, here to one second before
  // 08:00:00, the epoch at UTC+8.
  EXPECT_EQ(formatUnixTime(-1), "1970-01-01 07:59:59");

  // One formatter serves the calls below, so the cached second carries over from call to call.
  // 123456 + 999876544 is exactly 1000000000: the second moves on by one, and a stale cache would
  // still print 09.
  RecordFormatter f;
  EXPECT_EQ(f.formatNanoTime(0), "");
  EXPECT_EQ(f.formatNanoTime(kT0), "2024-03-05 07:08:09.000123456");
  EXPECT_EQ(f.formatNanoTime(kT0 + 999876544), "2024-03-05 07:08:10.000000000");  // the cache follows
  EXPECT_EQ(f.formatNanoTime(UINT64_MAX), "2554-07-22 07:34:33.709551615");

  struct Label {
    uint8_t id;
    std::string s0, s1, s2, primary;
  };
  // IDs 1 and 2 use the default slot names but have their own delay label; 0, 12 and 255 lie
  // outside 1 to 8 and fall back to "delay".
  const Label labels[] = {
      {0, "send", "drv", "ack", "delay"},
      {1, "send", "drv", "ack", "send2ack"},
      {2, "send", "drv", "ack", "send2drv"},
      {3, "send", "", "write", "send2write"},
      {4, "send", "", "qdisc", "send2qdisc"},
      {5, "send", "", "qdisc_orphan", "send2qdisc_orphan"},
      {6, "send", "", "drv_orphan", "send2drv_orphan"},
      {7, "recv_drv", "", "recv_tcp", "drv2recv"},
      {8, "recv_l4_drv", "", "recv_l4", "drv2l4"},
      {12, "send", "drv", "ack", "delay"},
      {255, "send", "drv", "ack", "delay"},
  };
  for (const Label& l : labels) {
    // As a uint8_t the ID would be printed as a character.
    SCOPED_TRACE(static_cast<int>(l.id));
    SlotLabels got = stageSlotLabels(l.id);
    EXPECT_EQ(got.s0, l.s0);
    EXPECT_EQ(got.s1, l.s1);
    EXPECT_EQ(got.s2, l.s2);
    EXPECT_EQ(primaryDelayLabel(l.id), l.primary);
  }
}

// The delay text must equal printf's "%.2f" of the double for every input, ties included:
// 125 ns is 0.125 us exactly and prints 0.12, 375 ns prints 0.38 (both to even); 1005 ns is
// just below 1.005 us and prints 1.00.
TEST(DelayText, MatchesPrintfEverywhere) {
  auto fast = [](uint64_t from, uint64_t to) {
    char buf[64];
    return std::string(buf, appendDelayUs(buf, from, to));
  };
  EXPECT_EQ(fast(0, 125), "0.12");
  EXPECT_EQ(fast(0, 375), "0.38");
  EXPECT_EQ(fast(0, 1005), "1.00");
  EXPECT_EQ(fast(0, 2675), "2.67");
  EXPECT_EQ(fast(10, 5), "0.00");
  EXPECT_EQ(fast(7, 7), "0.00");

  int mismatches = 0;
  // Starting at 1000 instead of 0 also exercises the subtraction. n may be at most UINT64_MAX -
  // 1000, or the end time would wrap around.
  auto check = [&](uint64_t n) {
    char want[64];
    char got[64];
    std::snprintf(want, sizeof want, "%.2f", calcDelayUs(1000, 1000 + n));
    *appendDelayUs(got, 1000, 1000 + n) = '\0';
    // The counter goes up on each mismatch, but only the first ten are reported, so a broken
    // rounding rule does not flood the log.
    if (std::strcmp(got, want) != 0 && mismatches++ < 10) {
      ADD_FAILURE() << "n=" << n << " got " << got << " want " << want;
    }
  };
  for (uint64_t n = 0; n <= 1000000; n++) {
    check(n);
  }
  // The fixed seed makes a failing n come up again on the next run.
  std::mt19937_64 rng(12345);
  // The spans run from 2^20 to 2^63, so both the integer path below 2^40 and the snprintf path
  // above it get random values.
  for (int shift = 20; shift <= 63; shift++) {
    uint64_t span = uint64_t{1} << shift;
    for (int i = 0; i < 10000; i++) {
      uint64_t n = rng() % span;
      check(n);
      // A last digit of 5 forces the std::fma decision: 1234567 becomes 1234565, or 1234.565 us,
      // where the side on which the double lies decides between .56 and .57.
      check(n / 10 * 10 + 5);  // halfway in the exact quotient
      // 125 ns is 1/8 us. Odd multiples end in 5 and, below 2^40, are true ties, which reach the
      // round-to-even case.
      check(n / 125 * 125);    // quotients that are exact binary fractions
    }
  }
  // appendDelayUs changes its method at exactly 2^40; both sides of the switch must agree with
  // printf.
  for (uint64_t n = (uint64_t{1} << 40) - 2000; n <= (uint64_t{1} << 40) + 2000; n++) {
    check(n);
  }
  // The largest n check can take: the end time is then UINT64_MAX itself.
  check(UINT64_MAX - 1000);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace lumo::decode
