// The record model shared by every analysis component: the decoded record (QuadInfo =
// QuadKey + LineInfo), the stage numbering and the eight measured stage intervals.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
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

inline bool HasRTO(uint8_t option) { return option == LUMOOptionRTO || option == LUMOOptionBoth; }
inline bool HasTcpMsgSize(uint8_t option) { return option == LUMOOptionTcpMsgSize || option == LUMOOptionBoth; }
inline bool IsValidOption(uint8_t option) { return option <= LUMOOptionBoth; }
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

// A measured interval, named start stage + "2" + end stage.
using StageInterval = std::string_view;

inline constexpr size_t StageIntervalCount = 8;
// The eight intervals in their fixed slot order.
inline constexpr std::array<StageInterval, StageIntervalCount> StageIntervals = {
    "send2ack", "send2drv", "send2write", "send2qdisc", "send2qdisc_orphan", "send2drv_orphan", "drv2recv", "drv2l4",
};
// End stage of each slot.
inline constexpr std::array<StageType, StageIntervalCount> StageIntervalEndStages = {
    SendAck, SendDrv, SendTcpWrite, SendQdisc, HostSched, HostSnd, RecvTcp, RecvL4,
};
// Slots 0..5 compare with the send threshold, 6..7 with the receive threshold.
inline constexpr size_t FirstRecvSlot = 6;

// Slot of the interval that ends at stage, or -1 when no interval ends there.
constexpr int StageSlot(StageType stage) {
  switch (stage) {
    case SendAck: return 0;
    case SendDrv: return 1;
    case SendTcpWrite: return 2;
    case SendQdisc: return 3;
    case HostSched: return 4;
    case HostSnd: return 5;
    case RecvTcp: return 6;
    case RecvL4: return 7;
    default: return -1;
  }
}

// A source IPv4 address in network byte order.
struct SourceIPKey {
  std::array<uint8_t, 4> bytes{};

  std::string String() const;
  bool operator==(const SourceIPKey&) const = default;
  auto operator<=>(const SourceIPKey&) const = default;
};

// The connection key: source address, source port, destination address, destination port,
// both ports big-endian.
struct QuadKey {
  std::array<uint8_t, 12> bytes{};

  SourceIPKey GetSourceIPKey() const { return SourceIPKey{{bytes[0], bytes[1], bytes[2], bytes[3]}}; }
  uint16_t SrcPort() const { return static_cast<uint16_t>((bytes[4] << 8) | bytes[5]); }
  uint16_t DstPort() const { return static_cast<uint16_t>((bytes[10] << 8) | bytes[11]); }
  // "10.0.0.1:80->10.0.0.2:8080"
  std::string String() const;
  bool operator==(const QuadKey&) const = default;
};

struct LineInfo {
  uint32_t TSKey = 0;
  StageType Stage = 0;
  uint8_t RecordVersion = 0;
  uint64_t Localtime = 0;  // ns since the Unix epoch
  uint64_t Latency = 0;    // ns

  bool IsDeltaRecord() const { return RecordVersion == RelayVersionDelta; }
  bool operator==(const LineInfo&) const = default;
};

struct QuadInfo {
  QuadKey Key;
  LineInfo Line;

  bool IsDeltaRecord() const { return Line.IsDeltaRecord(); }
  bool operator==(const QuadInfo&) const = default;
};

// Builds the key from a record: addresses copied, the source port's bytes swapped.
inline void parseQuadKeyFromBlock(const uint8_t* block, QuadKey* key) {
  std::memcpy(&key->bytes[0], block + srcAddrOffset, 4);
  key->bytes[4] = block[srcPortOffset + 1];
  key->bytes[5] = block[srcPortOffset];
  std::memcpy(&key->bytes[6], block + dstAddrOffset, 4);
  key->bytes[10] = block[dstPortOffset];
  key->bytes[11] = block[dstPortOffset + 1];
}

// The end-marker check of a delta record (40 bytes already known to start with 'B' and version
// 102): "delta line does not end with 'E'" when byte 38 is not 'E'.
[[nodiscard]] inline Status checkDeltaEndMarker(const uint8_t* block) {
  if (block[endMarkerOffset] != recordEndMarker) {
    return std::unexpected(Error("delta line does not end with 'E'"));
  }
  return {};
}

// Decodes the fields of a checked delta record into out.
inline void decodeDeltaFields(const uint8_t* block, QuadInfo* out) {
  parseQuadKeyFromBlock(block, &out->Key);
  out->Line.Localtime = LoadLE64(block + localtimeOffset);
  out->Line.Latency = LoadLE64(block + latencyOffset);
  out->Line.TSKey = LoadLE32(block + tsKeyOffset);
  out->Line.Stage = block[stageOffset];
  out->Line.RecordVersion = RelayVersionDelta;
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

// One whole delta record in a reader's buffer: 40 bytes with the start marker, version 102, an
// option byte of at most 3 and the end marker, that is, bytes parseRawLogLineDeltaInto accepts.
// Its option data, if any, follows it and is not part of the view. The fields are read in place,
// so a consumer decodes only what it uses.
struct DeltaRecordView {
  const uint8_t* bytes;

  StageType Stage() const { return bytes[stageOffset]; }
  uint64_t Latency() const { return LoadLE64(bytes + latencyOffset); }
  SourceIPKey SourceIP() const {
    SourceIPKey key;
    std::memcpy(key.bytes.data(), bytes + srcAddrOffset, 4);
    return key;
  }
  void DecodeInto(QuadInfo* out) const { decodeDeltaFields(bytes, out); }
};

// Records in stream order. The views point into the reader's buffer: they are valid only until
// the callback that receives them returns.
using RecordBatch = std::span<const DeltaRecordView>;

// Analysis level and aggregation granularity.
inline constexpr std::string_view LevelDefault = "default";
inline constexpr std::string_view LevelAll = "all";
inline bool IsValidLevel(std::string_view level) { return level == LevelDefault || level == LevelAll; }
inline constexpr std::string_view GranularityHost = "host";
inline constexpr std::string_view GranularityPod = "pod";

}  // namespace lumo::models

template <>
struct std::hash<lumo::models::SourceIPKey> {
  size_t operator()(const lumo::models::SourceIPKey& k) const noexcept {
    uint32_t v;
    std::memcpy(&v, k.bytes.data(), 4);
    return std::hash<uint32_t>{}(v);
  }
};
