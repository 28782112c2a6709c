// The probes' record encoding (probes/record.h, compiled here as it is for the kernel) against
// the record decoder the collector uses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/collector/ebpf/probes/record.h"
#include "internal/models/models.h"
#include "internal/models/record_layout.h"

namespace lumo::collector::ebpf {
namespace {

using Bytes = std::array<uint8_t, LUMO_RECORD_SIZE>;

// The bytes the ring buffer carries: the struct exactly as the probe wrote it.
Bytes bytesOf(const lumo_record& r) {
  Bytes b{};
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

models::QuadInfo decode(const Bytes& b) {
  models::QuadInfo q;
  EXPECT_TRUE(models::parseRawLogLineDeltaInto(b.data(), &q).has_value());
  return q;
}

uint32_t addr(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return a.s_addr;
}

TEST(RecordEncodingTest, ByteLayoutMatchesTheModuleRecord) {
  lumo_record r;
  // Source 10.0.0.1:80 (host order), destination 10.0.0.2:8080 (network order).
  lumo_record_fill(&r, addr("10.0.0.1"), 80, addr("10.0.0.2"), htons(8080), 0x0102030405060708ULL,
                   0x1122334455ULL, 0xA0B0C0D0u, LUMO_STAGE_SEND_ACK);
  Bytes b = bytesOf(r);
  EXPECT_EQ(b[models::startMarkerOffset], 'B');
  EXPECT_EQ(b[models::versionOffset], models::RelayVersionDelta);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(b[4], 10);
  EXPECT_EQ(b[7], 1);
  EXPECT_EQ(b[11], 2);
  // Source port little-endian, destination port big-endian: the rule that
  // parseQuadKeyFromBlock undoes.
  EXPECT_EQ(b[models::srcPortOffset], 0x50);
  EXPECT_EQ(b[models::srcPortOffset + 1], 0x00);
  EXPECT_EQ(b[models::dstPortOffset], 0x1F);
  EXPECT_EQ(b[models::dstPortOffset + 1], 0x90);
  EXPECT_EQ(models::LoadLE64(&b[models::localtimeOffset]), 0x0102030405060708ULL);
  EXPECT_EQ(models::LoadLE64(&b[models::latencyOffset]), 0x1122334455ULL);
  EXPECT_EQ(models::LoadLE32(&b[models::tsKeyOffset]), 0xA0B0C0D0u);
  EXPECT_EQ(b[models::stageOffset], models::SendAck);
  EXPECT_EQ(b[models::deltaOptionOffset], models::LUMOOptionNone);
  EXPECT_EQ(b[models::endMarkerOffset], 'E');
  EXPECT_EQ(b[39], 0);

  models::QuadInfo q = decode(b);
  EXPECT_EQ(q.Key.String(), "10.0.0.1:80->10.0.0.2:8080");
}

std::array<uint8_t, 16> addr6(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1);
  return a;
}

// The IPv6 record: the version-102 fields at their offsets with zero IPv4 addresses and version
// 106, the 16-byte addresses after them in network order, the packet's sender first.
TEST(RecordEncodingTest, Ipv6RecordLayout) {
  const auto local = addr6("fd00:200::5");
  const auto remote = addr6("fd00:200::2");
  struct Case {
    const char* name;
    bool send;
    std::array<uint8_t, 16> src, dst;
    uint16_t srcPort, dstPort;
  };
  for (const auto& c :
       {Case{"send", true, local, remote, 40000, 5201}, Case{"recv", false, remote, local, 5201, 40000}}) {
    SCOPED_TRACE(c.name);
    lumo_record6 r;
    std::memset(&r, 0xAA, sizeof r);  // every byte written, none left over
    if (c.send) {
      lumo_record6_send(&r, local.data(), 40000, remote.data(), htons(5201), 5'000'000'000, 5'000'123'456,
                        1'765'000'000'000'000'000 - 5'000'000'000, 0xA0B0C0D0u, LUMO_STAGE_SEND_DRV);
    } else {
      lumo_record6_recv(&r, local.data(), 40000, remote.data(), htons(5201), 1'765'000'000'000'000'000ULL,
                        1'765'000'000'000'123'456ULL, 0xA0B0C0D0u, LUMO_STAGE_RECV_TCP);
    }
    std::array<uint8_t, LUMO_RECORD6_SIZE> b{};
    std::memcpy(b.data(), &r, sizeof r);
    EXPECT_EQ(b[models::startMarkerOffset], 'B');
    EXPECT_EQ(b[models::versionOffset], models::RelayVersionDelta6);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 0);
    for (size_t i = models::srcAddrOffset; i < models::srcAddrOffset + 8; i++) {
      EXPECT_EQ(b[i], 0) << i;  // both IPv4 address fields
    }
    EXPECT_EQ(models::LoadLE16(&b[models::srcPortOffset]), c.srcPort);
    EXPECT_EQ(b[models::dstPortOffset], c.dstPort >> 8);
    EXPECT_EQ(b[models::dstPortOffset + 1], c.dstPort & 0xFF);
    EXPECT_EQ(models::LoadLE64(&b[models::localtimeOffset]), 1'765'000'000'000'000'000ULL);
    EXPECT_EQ(models::LoadLE64(&b[models::latencyOffset]), 123'456u);
    EXPECT_EQ(models::LoadLE32(&b[models::tsKeyOffset]), 0xA0B0C0D0u);
    EXPECT_EQ(b[models::stageOffset], c.send ? models::SendDrv : models::RecvTcp);
    EXPECT_EQ(b[models::deltaOptionOffset], models::LUMOOptionNone);
    EXPECT_EQ(b[models::endMarkerOffset], 'E');
    EXPECT_EQ(b[39], 0);
    EXPECT_EQ(0, std::memcmp(&b[models::srcAddr6Offset], c.src.data(), 16));
    EXPECT_EQ(0, std::memcmp(&b[models::dstAddr6Offset], c.dst.data(), 16));
    for (size_t i = models::dstAddr6Offset + 16; i < models::endMarker6Offset; i++) {
      EXPECT_EQ(b[i], 0) << i;
    }
    EXPECT_EQ(b[models::endMarker6Offset], 'E');
  }
}

// The stage numbers the probes write are the ones whose intervals the analysis fills.
TEST(RecordEncodingTest, StagesFillTheirIntervals) {
  struct Case {
    lumo_stage stage;
    std::string_view interval;
  };
  for (const auto& c : std::initializer_list<Case>{{LUMO_STAGE_SEND_QDISC, "send2qdisc"},
                                                   {LUMO_STAGE_SEND_DRV, "send2drv"},
                                                   {LUMO_STAGE_SEND_ACK, "send2ack"},
                                                   {LUMO_STAGE_RECV_L4, "drv2l4"},
                                                   {LUMO_STAGE_RECV_TCP, "drv2recv"}}) {
    SCOPED_TRACE(c.interval);
    auto interval = models::IntervalEndingAt(static_cast<models::StageType>(c.stage));
    ASSERT_TRUE(interval.has_value());
    EXPECT_EQ(models::Name(*interval), c.interval);
  }
}

// The packet's sender comes first: local -> remote for sends, remote -> local for receives,
// from the socket's own fields (local port host order, remote port network order).
TEST(RecordEncodingTest, AddressOrderFollowsTheSender) {
  const uint32_t local = addr("10.1.0.1");
  const uint32_t remote = addr("10.1.0.2");
  const uint16_t localPort = 40000;         // skc_num: host order
  const uint16_t remotePort = htons(5201);  // skc_dport: network order
  lumo_record r;
  lumo_record_send(&r, local, localPort, remote, remotePort, 1000, 1500, 0, 7, LUMO_STAGE_SEND_DRV);
  EXPECT_EQ(decode(bytesOf(r)).Key.String(), "10.1.0.1:40000->10.1.0.2:5201");
  lumo_record_recv(&r, local, localPort, remote, remotePort, 1000, 1500, 7, LUMO_STAGE_RECV_TCP);
  models::QuadInfo q = decode(bytesOf(r));
  EXPECT_EQ(q.Key.String(), "10.1.0.2:5201->10.1.0.1:40000");
  EXPECT_EQ(q.Key.GetSourceIPKey().String(), "10.1.0.2");
}

// Localtime is wall clock; Latency is the difference on one clock.
TEST(RecordEncodingTest, ClockConversion) {
  const int64_t wallMinusMono = 1'765'000'000'000'000'000 - 5'000'000'000;  // boot 5 s ago
  const uint64_t startMono = 5'000'000'000;
  const uint64_t endMono = startMono + 123'456;
  lumo_record r;
  lumo_record_send(&r, 1, 1, 2, 2, startMono, endMono, wallMinusMono, 99, LUMO_STAGE_SEND_QDISC);
  models::QuadInfo q = decode(bytesOf(r));
  EXPECT_EQ(q.Line.Localtime, 1'765'000'000'000'000'000ULL);
  EXPECT_EQ(q.Line.Latency, 123'456u);
  EXPECT_EQ(q.Line.TSKey, 99u);
  EXPECT_EQ(q.Line.Stage, models::SendQdisc);

  // A receive starts at the kernel's wall-clock stamp and ends at a monotonic instant taken
  // through the same offset.
  const uint64_t rxStamp = 1'765'000'000'000'000'000ULL + 10'000;
  const uint64_t endWall = lumo_wall_from_mono(startMono + 30'000, wallMinusMono);
  lumo_record_recv(&r, 1, 1, 2, 2, rxStamp, endWall, 0xFFFFFFFFu, LUMO_STAGE_RECV_L4);
  q = decode(bytesOf(r));
  EXPECT_EQ(q.Line.Localtime, rxStamp);
  EXPECT_EQ(q.Line.Latency, 20'000u);
  EXPECT_EQ(q.Line.TSKey, 0xFFFFFFFFu);

  // A negative offset (a wall clock set before the boot's monotonic time) still converts.
  EXPECT_EQ(lumo_wall_from_mono(5'000, -2'000), 3'000u);
}

// The offset is measured to within a slack: an end that lands that little before the kernel's
// stamp is a zero-length interval, not a lost record; further back the clock was stepped.
TEST(RecordEncodingTest, ReceiveEndWithinTheOffsetsSlack) {
  struct Case {
    uint64_t start, end, slack, want;
  };
  for (const Case& c : {Case{1'000'000, 1'020'000, 0, 1'020'000}, Case{1'000'000, 1'000'000, 0, 1'000'000},
                        Case{1'000'000, 997'000, 3'000, 1'000'000}, Case{1'000'000, 996'999, 3'000, 0},
                        Case{1'000'000, 999'999, 0, 0}}) {
    EXPECT_EQ(lumo_recv_end(c.start, c.end, c.slack), c.want) << c.start << " " << c.end << " " << c.slack;
  }
}

// A socket's table of open sends: callbacks find their send by tskey until its ACK closes
// it; once more sends are open than the table holds, the oldest gives way and its later
// callbacks find nothing (the probes count those).
TEST(SendTableTest, KeepsTheNewestSendsOpenUntilClosed) {
  lumo_sock_sends s{};
  EXPECT_EQ(lumo_sends_find(&s, 0), nullptr);  // an empty slot never matches, not even tskey 0

  lumo_sends_put(&s, 100, 1000);
  lumo_sends_put(&s, 200, 2000);
  lumo_send_slot* first = lumo_sends_find(&s, 100);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->start, 1000u);
  first->done = LUMO_DONE_ALL;  // its ACK
  EXPECT_EQ(lumo_sends_find(&s, 100), nullptr);
  ASSERT_NE(lumo_sends_find(&s, 200), nullptr);
  EXPECT_EQ(lumo_sends_find(&s, 200)->start, 2000u);

  // A tskey that comes round again (sequence space wraps) finds the newer send.
  lumo_sends_put(&s, 200, 3000);
  EXPECT_EQ(lumo_sends_find(&s, 200)->start, 3000u);

  // Fill the table with later sends: the oldest open ones give way, the rest stay, also
  // across the wrap of the slot counter.
  s.next = 0xFFFFFFF0u;
  for (uint32_t i = 0; i < LUMO_SENDS_PER_SOCKET; i++) {
    lumo_sends_put(&s, 1000 + i, 10'000 + i);
  }
  EXPECT_EQ(lumo_sends_find(&s, 200), nullptr);
  for (uint32_t i = 0; i < LUMO_SENDS_PER_SOCKET; i++) {
    lumo_send_slot* slot = lumo_sends_find(&s, 1000 + i);
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(slot->start, 10'000u + i);
  }
  lumo_sends_put(&s, 5000, 50'000);
  EXPECT_EQ(lumo_sends_find(&s, 1000), nullptr);
  EXPECT_NE(lumo_sends_find(&s, 1001), nullptr);
  EXPECT_EQ(lumo_sends_find(&s, 5000)->start, 50'000u);
}

// The trace method's walk of one stage: the sends whose last byte a segment carries, in order.
std::vector<uint32_t> passed(lumo_sock_sends* s, uint32_t stage, uint32_t seq, uint32_t len,
                             uint32_t* missed = nullptr) {
  std::vector<uint32_t> keys;
  for (int i = 0; i < LUMO_SENDS_PER_SOCKET; i++) {
    lumo_send_slot* slot = nullptr;
    lumo_step step = lumo_trace_passed(s, stage, seq, len, &slot);
    if (step == LUMO_STEP_STOP) {
      break;
    }
    if (step == LUMO_STEP_PASSED) {
      keys.push_back(slot->tskey);
    } else if (step == LUMO_STEP_MISSED && missed != nullptr) {
      (*missed)++;
    }
  }
  return keys;
}

std::vector<uint32_t> acked(lumo_sock_sends* s, uint32_t ack) {
  std::vector<uint32_t> keys;
  for (int i = 0; i < LUMO_SENDS_PER_SOCKET; i++) {
    lumo_send_slot* slot = nullptr;
    lumo_step step = lumo_trace_acked(s, ack, &slot);
    if (step == LUMO_STEP_STOP) {
      break;
    }
    if (step == LUMO_STEP_PASSED) {
      keys.push_back(slot->tskey);
    }
  }
  return keys;
}

using Keys = std::vector<uint32_t>;

// Sends keyed by the sequence number of their last byte pass a stage when the segment carrying
// that byte does, each once; coalesced sends pass together, a retransmission passes none again.
TEST(TraceMethodTest, SegmentsEndTheSendsWhoseLastByteTheyCarry) {
  struct Case {
    std::string_view name;
    uint32_t base;  // the first sequence number
  };
  for (const Case& c : {Case{"plain", 1000}, Case{"across the sequence wrap", 0xFFFFFFC0u}}) {
    SCOPED_TRACE(c.name);
    const uint32_t b = c.base;
    lumo_sock_sends s{};
    EXPECT_EQ(lumo_trace_begin(&s, b, b + 64, 1), 0u);
    EXPECT_EQ(lumo_trace_begin(&s, b, b + 64, 2), 0u);  // the same call fires again
    EXPECT_EQ(lumo_trace_begin(&s, b + 64, b + 128, 3), 0u);
    EXPECT_EQ(lumo_trace_begin(&s, b + 128, b + 192, 4), 0u);
    ASSERT_EQ(s.next, 3u);
    EXPECT_EQ(lumo_sends_at(&s, 0)->start, 1u);

    EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, b, 32), Keys{});  // the first send's first half
    EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, b + 32, 32), Keys{b + 63});
    EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, b, 64), Keys{});  // retransmitted: passed already
    EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, b + 64, 128), (Keys{b + 127, b + 191}));  // one TSO segment
    EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, b + 64, 128), Keys{});
    // Each stage walks on its own.
    EXPECT_EQ(passed(&s, LUMO_TRACE_DRV, b, 192), (Keys{b + 63, b + 127, b + 191}));
    EXPECT_EQ(acked(&s, b + 63), Keys{});  // the last byte itself is not acknowledged yet
    EXPECT_EQ(acked(&s, b + 64), Keys{b + 63});
    EXPECT_EQ(acked(&s, b + 192), (Keys{b + 127, b + 191}));
    EXPECT_EQ(acked(&s, b + 192), Keys{});
  }
}

// A call that took less than it was asked for ends where the next call starts; one that took
// nothing passes no stage; a segment beyond a send's last byte means its segment went unseen.
TEST(TraceMethodTest, ShortCallsAndUnseenSegments) {
  lumo_sock_sends s{};
  lumo_trace_begin(&s, 0, 100, 1);   // asked for 100 bytes, took 40
  lumo_trace_begin(&s, 40, 140, 2);  // the next call starts at 40
  EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, 0, 40), Keys{39});
  lumo_trace_begin(&s, 140, 200, 3);  // took nothing
  lumo_trace_begin(&s, 140, 150, 4);
  EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, 40, 110), (Keys{139, 149}));
  EXPECT_EQ(acked(&s, 150), (Keys{39, 139, 149}));

  uint32_t missed = 0;
  lumo_trace_begin(&s, 150, 160, 5);
  lumo_trace_begin(&s, 160, 170, 6);
  EXPECT_EQ(passed(&s, LUMO_TRACE_DRV, 0, 170, &missed), (Keys{39, 139, 149, 159, 169}));
  EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, 160, 10, &missed), Keys{169});
  EXPECT_EQ(missed, 1u);  // 159's segment never passed the qdisc stage
}

// More open sends than the table holds: the oldest give way, and each stage they had not
// passed is reported as displaced.
TEST(TraceMethodTest, DisplacedSendsAreCounted) {
  lumo_sock_sends s{};
  uint32_t displaced = 0;
  for (uint32_t i = 0; i < LUMO_SENDS_PER_SOCKET; i++) {
    displaced |= lumo_trace_begin(&s, i * 10, i * 10 + 10, i + 1);
  }
  EXPECT_EQ(displaced, 0u);
  EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, 0, 10), Keys{9});  // the first passed one stage
  displaced = lumo_trace_begin(&s, 320, 330, 99);
  EXPECT_EQ(displaced, static_cast<uint32_t>(LUMO_DONE_DRV | LUMO_DONE_ACK));  // the first send's drv and ack
  EXPECT_EQ(passed(&s, LUMO_TRACE_DRV, 0, 330).front(), 19u);
  EXPECT_EQ(acked(&s, 330).size(), static_cast<size_t>(LUMO_SENDS_PER_SOCKET));
}

// A table kept by socket address starts over for a new connection.
TEST(TraceMethodTest, ResetForgetsTheSends) {
  lumo_sock_sends s{};
  lumo_trace_begin(&s, 0, 10, 1);
  lumo_sends_reset(&s, 42);
  EXPECT_EQ(s.owner, 42u);
  EXPECT_EQ(passed(&s, LUMO_TRACE_QDISC, 0, 10), Keys{});
  EXPECT_EQ(acked(&s, 10), Keys{});
}

}  // namespace
}  // namespace lumo::collector::ebpf
