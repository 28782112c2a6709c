// Byte layout of one raw delay record written by the kernel module into the record files.
//
// A record file is a stream without header or alignment. Each item is one of:
//   - a 40-byte record followed by its option data (0, 8, 12 or 20 bytes, from the option byte);
//   - a line feed (0x0A), which carries nothing;
//   - any other byte, which is skipped and counted by the reader.
//
// Record version 102, 40 bytes, little-endian unless stated:
//
//   offset size field            meaning
//   0      1    start marker     'B' (0x42)
//   1      1    record version   102 ('f'); the older 101 ('e') is not accepted
//   2      2    reserved
//   4      4    source address   IPv4, network byte order
//   8      4    dest address     IPv4, network byte order
//   12     2    source port      little-endian (host order)
//   14     2    dest port        big-endian (network order)
//   16     8    Localtime        ns since the Unix epoch, time of the interval's start stage
//   24     8    Latency          ns from start stage to end stage (0: ignored by the analysis)
//   32     4    TSKey            key of the measured packet, copied, never interpreted
//   36     1    Stage            StageType: end stage of the interval
//   37     1    option byte      LUMOOption
//   38     1    end marker       'E' (0x45)
//   39     1    reserved
//
// Record version 106, 80 bytes: the eBPF source's record of an IPv6 connection. It never appears
// in the kernel module's files. Its first 40 bytes are a version-102 record whose two address
// fields are zero (every other field at the same offset, so a reader takes stage, times and ports
// in one place), followed by the 16-byte addresses:
//
//   offset size field            meaning
//   0      40   as version 102   version byte 106, bytes 4..11 zero, option byte 0
//   40     16   source address   IPv6, network byte order
//   56     16   dest address     IPv6, network byte order
//   72     7    reserved         zero
//   79     1    end marker       'E' (0x45)
//
// IPv4 traffic of AF_INET6 sockets (IPv4-mapped addresses) always travels as version 102.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo::models {

inline constexpr size_t BlockSizeDelta = 40;
inline constexpr uint8_t RelayVersionDelta = 102;     // 'f'
inline constexpr uint8_t RelayVersionAbsolute = 101;  // 'e', not accepted

inline constexpr uint8_t recordStartMarker = 'B';
inline constexpr uint8_t recordEndMarker = 'E';
inline constexpr uint8_t lineFeed = 0x0A;

inline constexpr size_t startMarkerOffset = 0;
inline constexpr size_t versionOffset = 1;
inline constexpr size_t srcAddrOffset = 4;
inline constexpr size_t dstAddrOffset = 8;
inline constexpr size_t srcPortOffset = 12;  // little-endian
inline constexpr size_t dstPortOffset = 14;  // big-endian
inline constexpr size_t localtimeOffset = 16;
inline constexpr size_t latencyOffset = 24;
inline constexpr size_t tsKeyOffset = 32;
inline constexpr size_t stageOffset = 36;
inline constexpr size_t deltaOptionOffset = 37;
inline constexpr size_t endMarkerOffset = 38;

static_assert(endMarkerOffset + 2 == BlockSizeDelta);

inline constexpr size_t BlockSizeDelta6 = 80;
inline constexpr uint8_t RelayVersionDelta6 = 106;  // 'j'
inline constexpr size_t srcAddr6Offset = 40;
inline constexpr size_t dstAddr6Offset = 56;
inline constexpr size_t endMarker6Offset = 79;
static_assert(srcAddr6Offset == BlockSizeDelta && srcAddr6Offset + 16 == dstAddr6Offset);
static_assert(dstAddr6Offset + 16 + 7 == endMarker6Offset && endMarker6Offset + 1 == BlockSizeDelta6);
static_assert(BlockSizeDelta6 % BlockSizeDelta == 0, "an IPv6 record fills two record slots of a batch");
static_assert(localtimeOffset + 8 == latencyOffset && latencyOffset + 8 == tsKeyOffset);
static_assert(tsKeyOffset + 4 == stageOffset && stageOffset + 1 == deltaOptionOffset);

// Option data sizes that follow the record.
inline constexpr size_t RTOAlignedSize = 8;
inline constexpr size_t TcpMsgSizeAlignedSize64 = 12;
inline constexpr size_t TcpMsgSizeAlignedSize32 = 8;

// Unit constants.
inline constexpr uint64_t NsToUs = 1000;
inline constexpr uint64_t SecondInNs = 1000000000;

// Explicit little-endian readers over a byte buffer.
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}

}  // namespace lumo::models
