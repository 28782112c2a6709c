// The probes' record encoding (probes/record.h, compiled here as it is for the kernel) against
// the record decoder the collector uses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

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
    int slot = models::StageSlot(static_cast<models::StageType>(c.stage));
    ASSERT_GE(slot, 0);
    EXPECT_EQ(models::StageIntervals[static_cast<size_t>(slot)], c.interval);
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
  first->open = 0;  // its ACK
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

}  // namespace
}  // namespace lumo::collector::ebpf
