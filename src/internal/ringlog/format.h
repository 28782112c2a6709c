// Byte layout of the slow-record ring file "exceed_ring.log", shared by the agent's writer and
// the decoder tool.
//
// The file has a fixed length: a 64-byte header, then a data area of DataSize bytes used as a
// circular buffer of 64-byte record slots. Only the first usableDataSize(DataSize) bytes hold
// slots (slot k at file offset 64 + 64*k); a remainder shorter than one record is never used.
// All integers are little-endian; there is no checksum. Slots never written read as zeros.
//
// FileHeader, 64 bytes:
//
//   offset size type  field          meaning
//   0      4    u32   Magic          0x4C554D52, bytes "RMUL" on disk
//   4      2    u16   Version        2
//   6      1    u8    RecordSize     64
//   7      1    u8    Reserved1      0 in a new header; a header read keeps it when written back
//   8      8    i64   DataSize       length of the data area (file length minus 64)
//   16     8    i64   WriteOffset    data-area offset of the next slot to write, a multiple of 64
//   24     1    u8    Wrapped        1 once the writer has reached the end of the usable area
//   25     7    -     Reserved2      always written as zero
//   32     8    u64   TotalWritten   records handed to the writer since the file was created
//   40     8    i64   CreateTime     Unix seconds
//   48     8    i64   LastFlushTime  Unix seconds of the last completed flush, 0 = never
//   56     8    i64   Reserved3      always written as zero
//
// Record, 64 bytes, packed (Stage1Localtime sits at the unaligned offset 28):
//
//   offset size type  field                 meaning
//   0      12   -     QuadKey               source address, source port, dest address, dest port:
//                                           IPv4 addresses, both ports big-endian
//   12     4    u32   Stage0TsKey           timestamp key of stage slot 0 (start stage)
//   16     8    u64   Stage0Localtime       ns since the Unix epoch, 0 = absent
//   24     4    u32   Stage1TsKey           slot 1: optional intermediate (driver) stage
//   28     8    u64   Stage1Localtime
//   36     4    u32   Stage2TsKey           slot 2: end stage
//   40     8    u64   Stage2Localtime
//   48     1    u8    StageCount            2 (slots 0 and 2) or 3 (slots 0, 1 and 2)
//   49     1    u8    TriggerStageInterval  stage interval ID whose delay caused the export
//   50     14   -     Padding               written as zero, read back unchanged
//
// The record of an IPv6 connection takes one slot too. Its byte 50 (Kind) is RecordKindIPv6;
// every other value, the 0 of every record above, is an IPv4 record, so files written before
// IPv6 records existed read as they always did. It has no slot 1 (the agent never fills one):
//
//   offset size type  field                 meaning
//   0      16   -     source address        IPv6, network byte order
//   16     16   -     dest address          IPv6, network byte order
//   32     2    -     source port           big-endian
//   34     2    -     dest port             big-endian
//   36     4    u32   Stage0TsKey
//   40     8    u64   Stage0Localtime
//   48     1    u8    StageCount            as above
//   49     1    u8    TriggerStageInterval  as above
//   50     1    u8    Kind                  RecordKindIPv6
//   51     4    u32   Stage2TsKey
//   55     8    u64   Stage2Localtime
//   63     1    -     reserved              written as zero
//
// Which kind a record is stored as follows its key: IPv4 when both addresses are IPv4
// (IPv4-mapped in memory), IPv6 otherwise.
//
// Visible records, oldest first: none when WriteOffset and Wrapped are both 0; the slots
// [0, WriteOffset) when not wrapped; [WriteOffset, usable) then [0, WriteOffset) when wrapped.
// The header on disk is rewritten only when the writer flushes, so readers see the state of the
// last flush.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/models/models.h"
#include "internal/utils/error.h"

namespace lumo::ringlog {

inline constexpr uint32_t Magic = 0x4C554D52;
inline constexpr uint16_t Version = 2;
inline constexpr int64_t HeaderSize = 64;
inline constexpr int64_t RecordSize = 64;
inline constexpr int64_t MaxTailRecords = 1024;
inline constexpr int64_t readBufRecords = 256;
inline constexpr int64_t flushBatchSize = 1024;

// Name of the ring file inside the export directory.
inline constexpr std::string_view FileName = "exceed_ring.log";

// Header field offsets.
inline constexpr size_t hdrMagicOffset = 0;
inline constexpr size_t hdrVersionOffset = 4;
inline constexpr size_t hdrRecordSizeOffset = 6;
inline constexpr size_t hdrReserved1Offset = 7;
inline constexpr size_t hdrDataSizeOffset = 8;
inline constexpr size_t hdrWriteOffsetOffset = 16;
inline constexpr size_t hdrWrappedOffset = 24;
inline constexpr size_t hdrReserved2Offset = 25;
inline constexpr size_t hdrReserved2Size = 7;
inline constexpr size_t hdrTotalWrittenOffset = 32;
inline constexpr size_t hdrCreateTimeOffset = 40;
inline constexpr size_t hdrLastFlushTimeOffset = 48;
inline constexpr size_t hdrReserved3Offset = 56;

static_assert(hdrReserved2Offset + hdrReserved2Size == hdrTotalWrittenOffset);
static_assert(hdrReserved3Offset + 8 == HeaderSize);

// Record field offsets.
inline constexpr size_t recQuadKeyOffset = 0;
inline constexpr size_t recQuadKeySize = 12;
inline constexpr size_t recStage0TsKeyOffset = 12;
inline constexpr size_t recStage0LocaltimeOffset = 16;
inline constexpr size_t recStage1TsKeyOffset = 24;
inline constexpr size_t recStage1LocaltimeOffset = 28;
inline constexpr size_t recStage2TsKeyOffset = 36;
inline constexpr size_t recStage2LocaltimeOffset = 40;
inline constexpr size_t recStageCountOffset = 48;
inline constexpr size_t recTriggerOffset = 49;
inline constexpr size_t recPaddingOffset = 50;
inline constexpr size_t recPaddingSize = 14;

// The same offsets in an IPv6 record; StageCount and TriggerStageInterval are where an IPv4
// record has them.
inline constexpr size_t rec6SrcAddrOffset = 0;
inline constexpr size_t rec6DstAddrOffset = 16;
inline constexpr size_t rec6SrcPortOffset = 32;
inline constexpr size_t rec6DstPortOffset = 34;
inline constexpr size_t rec6Stage0TsKeyOffset = 36;
inline constexpr size_t rec6Stage0LocaltimeOffset = 40;
inline constexpr size_t recKindOffset = 50;
inline constexpr size_t rec6Stage2TsKeyOffset = 51;
inline constexpr size_t rec6Stage2LocaltimeOffset = 55;
inline constexpr size_t rec6ReservedOffset = 63;

// Values of the Kind byte.
inline constexpr uint8_t RecordKindIPv4 = 0;
inline constexpr uint8_t RecordKindIPv6 = 6;

static_assert(rec6SrcAddrOffset + 16 == rec6DstAddrOffset && rec6DstAddrOffset + 16 == rec6SrcPortOffset);
static_assert(rec6SrcPortOffset + 2 == rec6DstPortOffset && rec6DstPortOffset + 2 == rec6Stage0TsKeyOffset);
static_assert(rec6Stage0TsKeyOffset + 4 == rec6Stage0LocaltimeOffset);
static_assert(rec6Stage0LocaltimeOffset + 8 == recStageCountOffset);
static_assert(recTriggerOffset + 1 == recKindOffset && recKindOffset == recPaddingOffset,
              "the kind is the first padding byte of an IPv4 record");
static_assert(recKindOffset + 1 == rec6Stage2TsKeyOffset &&
              rec6Stage2TsKeyOffset + 4 == rec6Stage2LocaltimeOffset);
static_assert(rec6Stage2LocaltimeOffset + 8 == rec6ReservedOffset && rec6ReservedOffset + 1 == RecordSize);

static_assert(recQuadKeyOffset + recQuadKeySize == recStage0TsKeyOffset);
static_assert(recStage0TsKeyOffset + 4 == recStage0LocaltimeOffset);
static_assert(recStage0LocaltimeOffset + 8 == recStage1TsKeyOffset);
static_assert(recStage1TsKeyOffset + 4 == recStage1LocaltimeOffset);
static_assert(recStage1LocaltimeOffset + 8 == recStage2TsKeyOffset);
static_assert(recStage2TsKeyOffset + 4 == recStage2LocaltimeOffset);
static_assert(recStage2LocaltimeOffset + 8 == recStageCountOffset);
static_assert(recPaddingOffset + recPaddingSize == RecordSize);

// Explicit little-endian stores; a plain copy on little-endian hosts.
inline void StoreLE16(uint8_t* p, uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 2);
  } else {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    for (int i = 0; i < 4; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
}

struct FileHeader {
  uint32_t Magic = 0;
  uint16_t Version = 0;
  uint8_t RecordSize = 0;
  uint8_t Reserved1 = 0;
  int64_t DataSize = 0;
  int64_t WriteOffset = 0;
  uint8_t Wrapped = 0;
  std::array<uint8_t, hdrReserved2Size> Reserved2{};
  uint64_t TotalWritten = 0;
  int64_t CreateTime = 0;
  int64_t LastFlushTime = 0;
  int64_t Reserved3 = 0;

  // The 64 bytes on disk; Reserved2 and Reserved3 are emitted as zero, Reserved1 as held.
  std::array<uint8_t, HeaderSize> Serialize() const;
  // Magic, Version and RecordSize match this format; the other fields play no part.
  bool IsValid() const;
  bool operator==(const FileHeader&) const = default;
};

// A header for a new file: magic, version, record size, dataSize and CreateTime = nowUnix.
FileHeader NewFileHeader(int64_t dataSize, int64_t nowUnix);

// Decodes the first 64 bytes, reserved fields included; does not check validity.
// Error: "file header too short: <n> bytes, need 64".
[[nodiscard]] Result<FileHeader> DeserializeFileHeader(std::span<const uint8_t> data);

struct Record {
  models::QuadKey QuadKey;
  uint32_t Stage0TsKey = 0;
  uint64_t Stage0Localtime = 0;
  uint32_t Stage1TsKey = 0;
  uint64_t Stage1Localtime = 0;
  uint32_t Stage2TsKey = 0;
  uint64_t Stage2Localtime = 0;
  uint8_t StageCount = 0;
  uint8_t TriggerStageInterval = 0;
  std::array<uint8_t, recPaddingSize> Padding{};

  bool operator==(const Record&) const = default;
};

// The two-byte big-endian form of a port.
inline void storeBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t loadBE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The IPv6 form of EncodeRecord.
inline void encodeRecord6(const Record& rec, uint8_t* out) {
  std::memcpy(out + rec6SrcAddrOffset, rec.QuadKey.SrcIP.bytes.data(), 16);
  std::memcpy(out + rec6DstAddrOffset, rec.QuadKey.DstIP.bytes.data(), 16);
  storeBE16(out + rec6SrcPortOffset, rec.QuadKey.SrcPort);
  storeBE16(out + rec6DstPortOffset, rec.QuadKey.DstPort);
  StoreLE32(out + rec6Stage0TsKeyOffset, rec.Stage0TsKey);
  StoreLE64(out + rec6Stage0LocaltimeOffset, rec.Stage0Localtime);
  out[recStageCountOffset] = rec.StageCount;
  out[recTriggerOffset] = rec.TriggerStageInterval;
  out[recKindOffset] = RecordKindIPv6;
  StoreLE32(out + rec6Stage2TsKeyOffset, rec.Stage2TsKey);
  StoreLE64(out + rec6Stage2LocaltimeOffset, rec.Stage2Localtime);
  out[rec6ReservedOffset] = 0;
}

// Writes the 64-byte encoding of rec at out, as an IPv4 record when both addresses are IPv4 and
// as an IPv6 record otherwise (slot 1 is then not stored). The padding bytes are zero. An IPv4
// record's fields after the key are packed into six little-endian words (Stage1Localtime
// straddles two), so a record costs few stores on the writer's hot path.
inline void EncodeRecord(const Record& rec, uint8_t* out) {
  static_assert(recStage1LocaltimeOffset == 28 && recStageCountOffset == 48 && recPaddingOffset == 50);
  const models::QuadKey& key = rec.QuadKey;
  if (!key.IsIPv4()) [[unlikely]] {
    encodeRecord6(rec, out);
    return;
  }
  uint64_t stage1Localtime = rec.Stage1Localtime;
  std::memcpy(out + 0, key.SrcIP.IPv4Bytes(), 4);
  storeBE16(out + 4, key.SrcPort);
  std::memcpy(out + 6, key.DstIP.IPv4Bytes(), 4);
  storeBE16(out + 10, key.DstPort);
  StoreLE32(out + recStage0TsKeyOffset, rec.Stage0TsKey);
  StoreLE64(out + 16, rec.Stage0Localtime);
  StoreLE64(out + 24, uint64_t{rec.Stage1TsKey} | stage1Localtime << 32);
  StoreLE64(out + 32, stage1Localtime >> 32 | uint64_t{rec.Stage2TsKey} << 32);
  StoreLE64(out + 40, rec.Stage2Localtime);
  StoreLE64(out + 48, uint64_t{rec.StageCount} | uint64_t{rec.TriggerStageInterval} << 8);
  StoreLE64(out + 56, 0);
}

// Fills every field of rec from 64 bytes at in: an IPv4 record with its padding, or an IPv6
// record (slot 1 and the padding zero).
inline void DecodeRecord(const uint8_t* in, Record* rec) {
  rec->StageCount = in[recStageCountOffset];
  rec->TriggerStageInterval = in[recTriggerOffset];
  if (in[recKindOffset] == RecordKindIPv6) [[unlikely]] {
    rec->QuadKey.SrcIP = models::IPAddress::FromIPv6(in + rec6SrcAddrOffset);
    rec->QuadKey.DstIP = models::IPAddress::FromIPv6(in + rec6DstAddrOffset);
    rec->QuadKey.SrcPort = loadBE16(in + rec6SrcPortOffset);
    rec->QuadKey.DstPort = loadBE16(in + rec6DstPortOffset);
    rec->Stage0TsKey = models::LoadLE32(in + rec6Stage0TsKeyOffset);
    rec->Stage0Localtime = models::LoadLE64(in + rec6Stage0LocaltimeOffset);
    rec->Stage1TsKey = 0;
    rec->Stage1Localtime = 0;
    rec->Stage2TsKey = models::LoadLE32(in + rec6Stage2TsKeyOffset);
    rec->Stage2Localtime = models::LoadLE64(in + rec6Stage2LocaltimeOffset);
    rec->Padding = {};
    return;
  }
  const uint8_t* quad = in + recQuadKeyOffset;
  rec->QuadKey.SrcIP = models::IPAddress::FromIPv4(quad);
  rec->QuadKey.SrcPort = loadBE16(quad + 4);
  rec->QuadKey.DstIP = models::IPAddress::FromIPv4(quad + 6);
  rec->QuadKey.DstPort = loadBE16(quad + 10);
  rec->Stage0TsKey = models::LoadLE32(in + recStage0TsKeyOffset);
  rec->Stage0Localtime = models::LoadLE64(in + recStage0LocaltimeOffset);
  rec->Stage1TsKey = models::LoadLE32(in + recStage1TsKeyOffset);
  rec->Stage1Localtime = models::LoadLE64(in + recStage1LocaltimeOffset);
  rec->Stage2TsKey = models::LoadLE32(in + recStage2TsKeyOffset);
  rec->Stage2Localtime = models::LoadLE64(in + recStage2LocaltimeOffset);
  std::memcpy(rec->Padding.data(), in + recPaddingOffset, recPaddingSize);
}

// Appends the 64-byte encoding of rec to dst.
void SerializeRecord(std::vector<uint8_t>& dst, const Record& rec);

// Fills rec from the first 64 bytes of data. Error, rec untouched:
// "record too short: <n> bytes, need 64".
[[nodiscard]] Status DeserializeRecordInto(Record* rec, std::span<const uint8_t> data);

// dataSize rounded toward zero to a multiple of RecordSize.
constexpr int64_t usableDataSize(int64_t dataSize) {
  return dataSize / RecordSize * RecordSize;
}

// Number of visible records: every usable slot once wrapped, else WriteOffset / 64.
// 0 for an absent header. Values from a damaged header are not clamped.
constexpr int64_t VisibleRecordCount(const FileHeader* h) {
  if (h == nullptr) {
    return 0;
  }
  return h->Wrapped != 0 ? usableDataSize(h->DataSize) / RecordSize : h->WriteOffset / RecordSize;
}
constexpr int64_t VisibleRecordCount(const FileHeader& h) {
  return VisibleRecordCount(&h);
}

// Stage interval IDs stored in TriggerStageInterval: 1 to 8 are the RingID column of
// models::IntervalTable; 9 to 12 are older IDs that readers still map to a current interval.
// The writer produces only 1 to 8.
inline constexpr uint8_t StageIntervalIDSend2Ack = models::Info(models::Interval::Send2Ack).RingID;
inline constexpr uint8_t StageIntervalIDSend2Drv = models::Info(models::Interval::Send2Drv).RingID;
inline constexpr uint8_t StageIntervalIDSend2Write = models::Info(models::Interval::Send2Write).RingID;
inline constexpr uint8_t StageIntervalIDSend2Qdisc = models::Info(models::Interval::Send2Qdisc).RingID;
inline constexpr uint8_t StageIntervalIDSend2QdiscOrphan =
    models::Info(models::Interval::Send2QdiscOrphan).RingID;
inline constexpr uint8_t StageIntervalIDSend2DrvOrphan =
    models::Info(models::Interval::Send2DrvOrphan).RingID;
inline constexpr uint8_t StageIntervalIDDrv2Recv = models::Info(models::Interval::Drv2Recv).RingID;
inline constexpr uint8_t StageIntervalIDDrv2L4 = models::Info(models::Interval::Drv2L4).RingID;
inline constexpr uint8_t StageIntervalIDSkb2WriteLegacy = 9;
inline constexpr uint8_t StageIntervalIDWrite2QdiscLegacy = 10;
inline constexpr uint8_t StageIntervalIDSend2QdiscLegacy = 11;
inline constexpr uint8_t StageIntervalIDSend2DrvLegacy = 12;
static_assert(StageIntervalIDSend2Ack == 1 && StageIntervalIDDrv2L4 == 8,
              "the current IDs are 1 to 8; the legacy IDs follow them");

// Interval of an ID (legacy IDs included); nullopt for 0 and for 13 and above.
std::optional<models::Interval> IDToStageInterval(uint8_t id);

// ID (1..8) of the interval that ends at a delta record's stage, 0 when none does.
constexpr uint8_t DeltaEndStageToIntervalID(models::StageType stage) {
  const auto interval = models::IntervalEndingAt(stage);
  return interval ? models::Info(*interval).RingID : uint8_t{0};
}

// The ring record of a delta record: start time in slot 0, TsKey and end time (Localtime +
// Latency, wrapping) in slot 2, StageCount 2. nullopt for an absent or non-delta record, a
// Latency of 0, or a stage that ends no interval.
std::optional<Record> BuildRecordFromDelta(const models::QuadInfo* info);
inline std::optional<Record> BuildRecordFromDelta(const models::QuadInfo& info) {
  return BuildRecordFromDelta(&info);
}

}  // namespace lumo::ringlog
