// The record model shared by every analysis component: the decoded record (QuadInfo =
// QuadKey + LineInfo), the stage numbering and the eight measured stage intervals.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/models/record_layout.h"
#include "internal/utils/error.h"

namespace lumo::models {

// The option byte of a record and the option data it announces.
enum LUMOOption : uint8_t {
  LUMOOptionNone = 0,
  LUMOOptionRTO = 1,
  LUMOOptionTcpMsgSize = 2,
  LUMOOptionBoth = 3,
};

inline bool HasRTO(uint8_t option) {
  return option == LUMOOptionRTO || option == LUMOOptionBoth;
}
inline bool HasTcpMsgSize(uint8_t option) {
  return option == LUMOOptionTcpMsgSize || option == LUMOOptionBoth;
}
inline bool IsValidOption(uint8_t option) {
  return option <= LUMOOptionBoth;
}
// Bytes of option data after the record; the agent reads the 64-bit kernel layout only.
inline size_t GetSkipSize(uint8_t option, bool is64Bit = true) {
  return (HasRTO(option) ? RTOAlignedSize : 0) +
         (HasTcpMsgSize(option) ? (is64Bit ? TcpMsgSizeAlignedSize64 : TcpMsgSizeAlignedSize32) : 0);
}

// The end stage carried by a record.
using StageType = uint8_t;
inline constexpr StageType SendDrv = 0;
inline constexpr StageType SendQdisc = 1;
inline constexpr StageType SendAck = 2;
inline constexpr StageType RecvTcp = 11;
inline constexpr StageType SendTcp = 12;
inline constexpr StageType SendTcpWrite = 14;
inline constexpr StageType RecvL4 = 16;
inline constexpr StageType HostSched = 17;
inline constexpr StageType HostSnd = 18;

// A measured interval, from a start stage to the end stage a record carries. Its number is its
// slot in every per-interval array (the round report, the exporter), so the order is fixed.
enum class Interval : uint8_t {
  Send2Ack,
  Send2Drv,
  Send2Write,
  Send2Qdisc,
  Send2QdiscOrphan,
  Send2DrvOrphan,
  Drv2Recv,
  Drv2L4,
};
inline constexpr size_t IntervalCount = 8;

// The configured exceed threshold an interval compares with: parser.send_threshold_ms and
// ring_log send_threshold_ms, or their recv_ counterparts.
enum class ThresholdSide : uint8_t { Send, Recv };

// Everything the system says about one interval. Names appear only where text is read or
// written (configuration, result block, push, metrics labels, logs); below that an interval is
// its enum value.
struct IntervalInfo {
  Interval Id;
  std::string_view Name;        // configuration and label text, start stage + "2" + end stage
  std::string_view Display;     // the result block's name
  std::string_view MetricPart;  // the pushed metric's name part
  StageType EndStage;           // the record stage the interval ends at
  uint8_t RingID;               // TriggerStageInterval in ring files: stored, never renumbered
  ThresholdSide Threshold;
};

// clang-format off
inline constexpr std::array<IntervalInfo, IntervalCount> IntervalTable = {{
    //                           Name                 Display                    MetricPart           EndStage      Ring  Threshold
    {Interval::Send2Ack,         "send2ack",          "TcpToAckMetrics",         "send_ack",          SendAck,      1,    ThresholdSide::Send},
    {Interval::Send2Drv,         "send2drv",          "SendToDrvMetrics",        "send_drv",          SendDrv,      2,    ThresholdSide::Send},
    {Interval::Send2Write,       "send2write",        "Send2WriteMetrics",       "send_write",        SendTcpWrite, 3,    ThresholdSide::Send},
    {Interval::Send2Qdisc,       "send2qdisc",        "Send2QdiscMetrics",       "send_qdisc",        SendQdisc,    4,    ThresholdSide::Send},
    {Interval::Send2QdiscOrphan, "send2qdisc_orphan", "Send2QdiscOrphanMetrics", "send_qdisc_orphan", HostSched,    5,    ThresholdSide::Send},
    {Interval::Send2DrvOrphan,   "send2drv_orphan",   "Send2DrvOrphanMetrics",   "send_drv_orphan",   HostSnd,      6,    ThresholdSide::Send},
    {Interval::Drv2Recv,         "drv2recv",          "DrvToRecvMetrics",        "drv_recv",          RecvTcp,      7,    ThresholdSide::Recv},
    {Interval::Drv2L4,           "drv2l4",            "DrvToL4Metrics",          "drv_l4",            RecvL4,       8,    ThresholdSide::Recv},
}};
// clang-format on
static_assert(
    [] {
      for (size_t slot = 0; slot < IntervalCount; slot++) {
        if (static_cast<size_t>(IntervalTable[slot].Id) != slot) {
          return false;
        }
      }
      return true;
    }(),
    "IntervalTable rows are in enum order");

constexpr size_t Slot(Interval interval) {
  return static_cast<size_t>(interval);
}
constexpr const IntervalInfo& Info(Interval interval) {
  return IntervalTable[Slot(interval)];
}
constexpr std::string_view Name(Interval interval) {
  return Info(interval).Name;
}

// Every interval in slot order, for range-for.
inline constexpr std::array<Interval, IntervalCount> AllIntervals = [] {
  std::array<Interval, IntervalCount> all{};
  for (size_t slot = 0; slot < IntervalCount; slot++) {
    all[slot] = IntervalTable[slot].Id;
  }
  return all;
}();

// The interval a name denotes (configuration text), nullopt for any other text.
constexpr std::optional<Interval> IntervalNamed(std::string_view name) {
  for (const IntervalInfo& info : IntervalTable) {
    if (info.Name == name) {
      return info.Id;
    }
  }
  return std::nullopt;
}

// The interval that ends at stage, nullopt when none does.
constexpr std::optional<Interval> IntervalEndingAt(StageType stage) {
  for (const IntervalInfo& info : IntervalTable) {
    if (info.EndStage == stage) {
      return info.Id;
    }
  }
  return std::nullopt;
}

// Slot of the interval that ends at stage, or -1 when no interval ends there.
constexpr int StageSlot(StageType stage) {
  const auto interval = IntervalEndingAt(stage);
  return interval ? static_cast<int>(Slot(*interval)) : -1;
}

// An IPv4 or IPv6 address in network byte order, 16 bytes: an IPv4 address is held
// IPv4-mapped (::ffff:a.b.c.d), so the two families are values of one type and an IPv4 address
// reached through an AF_INET6 socket is the same value as the plain one. The default value is
// the IPv4 address 0.0.0.0.
struct IPAddress {
  std::array<uint8_t, 16> bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

  static IPAddress FromIPv4(const uint8_t* v4) {
    IPAddress a;
    std::memcpy(a.bytes.data() + 12, v4, 4);
    return a;
  }
  static IPAddress FromIPv6(const uint8_t* v6) {
    IPAddress a;
    std::memcpy(a.bytes.data(), v6, 16);
    return a;
  }
  // The address is IPv4 (held IPv4-mapped).
  bool IsIPv4() const { return Low() == 0 && static_cast<uint32_t>(High()) == ipv4MappedHigh; }
  // The four IPv4 bytes; meaningful when IsIPv4().
  const uint8_t* IPv4Bytes() const { return bytes.data() + 12; }
  // The first and last eight bytes as little-endian numbers, for comparing and hashing.
  uint64_t Low() const { return LoadLE64(bytes.data()); }
  uint64_t High() const { return LoadLE64(bytes.data() + 8); }
  // A well-mixed 64-bit hash of the 16 bytes.
  uint64_t Hash() const {
    uint64_t h = (Low() * 0x9E3779B97F4A7C15ULL) ^ High();
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
  }
  // The address text: AddressText.
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
  auto operator<=>(const IPAddress&) const = default;

 private:
  // Bytes 8..11 of an IPv4-mapped address (0, 0, 0xff, 0xff) read as a little-endian number.
  static constexpr uint32_t ipv4MappedHigh = 0xffff0000u;
};
static_assert(sizeof(IPAddress) == 16);

// Longest address text (an IPv6 address with no group compressed), without a terminator.
inline constexpr size_t MaxAddressTextLen = 39;

// Writes the text of a: the dotted quad for IPv4, the canonical RFC 5952 text for IPv6 (lower
// case, no leading zeros, the longest run of two or more zero groups as "::", the first of
// equal runs). An IPv4-mapped address is IPv4 and never prints as ::ffff:a.b.c.d. Returns the
// end of the text; writes no byte past out + MaxAddressTextLen (an IPv4 text may leave a
// scratch byte after its end). Every place that shows an address (result file, push, metrics,
// decoder) goes through here.
char* AppendAddressText(char* out, const IPAddress& a);
// The same as a string.
std::string AddressText(const IPAddress& a);

// The source address of a record: the key of per-address aggregation.
using SourceIPKey = IPAddress;

// The connection key: source address and port, destination address and port, of either family
// (addresses as IPAddress, ports as numbers).
struct QuadKey {
  IPAddress SrcIP;
  IPAddress DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;

  SourceIPKey GetSourceIPKey() const { return SrcIP; }
  // Both addresses are IPv4.
  bool IsIPv4() const { return SrcIP.IsIPv4() && DstIP.IsIPv4(); }
  // "10.0.0.1:80->10.0.0.2:8080"; an IPv6 address in brackets: "[fd00::1]:80->[fd00::2]:8080".
  std::string String() const;
  bool operator==(const QuadKey&) const = default;
};

// Longest QuadKey text: two bracketed IPv6 addresses, two 5-digit ports, ':' twice and "->".
inline constexpr size_t MaxQuadTextLen = 2 * (MaxAddressTextLen + 2 + 1 + 5) + 2;
// Writes QuadKey::String() at out and returns its end; writes no byte past out + MaxQuadTextLen.
char* AppendQuadText(char* out, const QuadKey& key);

struct LineInfo {
  uint32_t TSKey = 0;
  StageType Stage = 0;
  uint8_t RecordVersion = 0;
  uint64_t Localtime = 0;  // ns since the Unix epoch
  uint64_t Latency = 0;    // ns

  // A delay record of either family (version 102 or 106).
  bool IsDeltaRecord() const {
    return RecordVersion == RelayVersionDelta || RecordVersion == RelayVersionDelta6;
  }
  bool operator==(const LineInfo&) const = default;
};

struct QuadInfo {
  QuadKey Key;
  LineInfo Line;

  bool IsDeltaRecord() const { return Line.IsDeltaRecord(); }
  bool operator==(const QuadInfo&) const = default;
};

// Builds the key from a version-102 record: IPv4 addresses, the source port little-endian, the
// destination port big-endian.
inline void parseQuadKeyFromBlock(const uint8_t* block, QuadKey* key) {
  key->SrcIP = IPAddress::FromIPv4(block + srcAddrOffset);
  key->DstIP = IPAddress::FromIPv4(block + dstAddrOffset);
  key->SrcPort = LoadLE16(block + srcPortOffset);
  key->DstPort = static_cast<uint16_t>(block[dstPortOffset] << 8 | block[dstPortOffset + 1]);
}

// The same from a version-106 record: the ports where version 102 has them, the 16-byte
// addresses after the first 40 bytes.
inline void parseQuadKeyFromBlock6(const uint8_t* block, QuadKey* key) {
  key->SrcIP = IPAddress::FromIPv6(block + srcAddr6Offset);
  key->DstIP = IPAddress::FromIPv6(block + dstAddr6Offset);
  key->SrcPort = LoadLE16(block + srcPortOffset);
  key->DstPort = static_cast<uint16_t>(block[dstPortOffset] << 8 | block[dstPortOffset + 1]);
}

// The end-marker check of a delta record (40 bytes already known to start with 'B' and version
// 102): "delta line does not end with 'E'" when byte 38 is not 'E'.
[[nodiscard]] inline Status checkDeltaEndMarker(const uint8_t* block) {
  if (block[endMarkerOffset] != recordEndMarker) {
    return std::unexpected(Error("delta line does not end with 'E'"));
  }
  return {};
}

// The same for a version-106 record (80 bytes): both its markers, at 38 and at 79 (byte 79 is
// read only when byte 38 is 'E').
[[nodiscard]] inline Status checkDelta6EndMarkers(const uint8_t* block) {
  if (block[endMarkerOffset] != recordEndMarker || block[endMarker6Offset] != recordEndMarker) {
    return std::unexpected(Error("delta line does not end with 'E'"));
  }
  return {};
}

// Decodes the fields a record of either version has at the same offsets.
inline void decodeLineFields(const uint8_t* block, QuadInfo* out) {
  out->Line.Localtime = LoadLE64(block + localtimeOffset);
  out->Line.Latency = LoadLE64(block + latencyOffset);
  out->Line.TSKey = LoadLE32(block + tsKeyOffset);
  out->Line.Stage = block[stageOffset];
}

// Decodes the fields of a checked delta record into out.
inline void decodeDeltaFields(const uint8_t* block, QuadInfo* out) {
  parseQuadKeyFromBlock(block, &out->Key);
  decodeLineFields(block, out);
  out->Line.RecordVersion = RelayVersionDelta;
}

// Decodes the fields of a checked version-106 record into out.
inline void decodeDelta6Fields(const uint8_t* block, QuadInfo* out) {
  parseQuadKeyFromBlock6(block, &out->Key);
  decodeLineFields(block, out);
  out->Line.RecordVersion = RelayVersionDelta6;
}

// Decodes 40 record bytes (already known to start with 'B' and version 102) into out.
// Fails with "delta line does not end with 'E'" and leaves out unchanged when byte 38 is not 'E'.
// Allocates nothing on success.
[[nodiscard]] inline Status parseRawLogLineDeltaInto(const uint8_t* block, QuadInfo* out) {
  if (auto checked = checkDeltaEndMarker(block); !checked) {
    return checked;
  }
  decodeDeltaFields(block, out);
  return {};
}

// Decodes 80 record bytes (already known to start with 'B' and version 106) into out. Fails
// with "delta line does not end with 'E'" and leaves out unchanged unless bytes 38 and 79 are
// both 'E'.
[[nodiscard]] inline Status parseRawLogLineDelta6Into(const uint8_t* block, QuadInfo* out) {
  if (auto checked = checkDelta6EndMarkers(block); !checked) {
    return checked;
  }
  decodeDelta6Fields(block, out);
  return {};
}

// One whole delta record in a reader's buffer: 40 bytes of version 102 (option byte at most 3)
// or 80 bytes of version 106 (option byte 0), start and end markers checked, that is, bytes the
// parse functions above accept. Option data, if any, follows the record and is not part of the
// view. The fields are read in place, so a consumer decodes only what it uses.
struct DeltaRecordView {
  const uint8_t* bytes;

  bool IsIPv6() const { return bytes[versionOffset] == RelayVersionDelta6; }
  // Bytes of the record, without option data.
  size_t Size() const { return IsIPv6() ? BlockSizeDelta6 : BlockSizeDelta; }
  StageType Stage() const { return bytes[stageOffset]; }
  uint64_t Latency() const { return LoadLE64(bytes + latencyOffset); }
  SourceIPKey SourceIP() const {
    if (IsIPv6()) [[unlikely]] {
      return IPAddress::FromIPv6(bytes + srcAddr6Offset);
    }
    return IPAddress::FromIPv4(bytes + srcAddrOffset);
  }
  void DecodeInto(QuadInfo* out) const {
    if (IsIPv6()) [[unlikely]] {
      decodeDelta6Fields(bytes, out);
    } else {
      decodeDeltaFields(bytes, out);
    }
  }
};

// Records in stream order. The views point into the reader's buffer: they are valid only until
// the callback that receives them returns.
using RecordBatch = std::span<const DeltaRecordView>;

// Analysis level and aggregation granularity.
inline constexpr std::string_view LevelDefault = "default";
inline constexpr std::string_view LevelAll = "all";
inline bool IsValidLevel(std::string_view level) {
  return level == LevelDefault || level == LevelAll;
}
inline constexpr std::string_view GranularityHost = "host";
inline constexpr std::string_view GranularityPod = "pod";

}  // namespace lumo::models

template <>
struct std::hash<lumo::models::IPAddress> {
  size_t operator()(const lumo::models::IPAddress& a) const noexcept { return a.Hash(); }
};
