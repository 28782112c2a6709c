/*
 * Converts the ring file's header and slow-record slots between memory and their fixed 64-byte
 * forms, and turns delta measurements into records. Decoding a header checks only its length, so
 * callers need IsValid before relying on the fields. Record conversion adds buffer growth or a
 * length check around the inline codecs in the header. The interval lookup maps stored trigger IDs
 * back to intervals, the reverse of what the delta builder stores.
 */
#include "internal/ringlog/format.h"

namespace lumo::ringlog {

std::array<uint8_t, HeaderSize> FileHeader::Serialize() const {
  // Zero-filled because no store below touches Reserved2 or Reserved3; this initialisation is what
  // puts their zeros on disk.
  std::array<uint8_t, HeaderSize> out{};
  uint8_t* p = out.data();
  StoreLE32(p + hdrMagicOffset, Magic);
  StoreLE16(p + hdrVersionOffset, Version);
  p[hdrRecordSizeOffset] = RecordSize;
  p[hdrReserved1Offset] = Reserved1;
  StoreLE64(p + hdrDataSizeOffset, static_cast<uint64_t>(DataSize));
  StoreLE64(p + hdrWriteOffsetOffset, static_cast<uint64_t>(WriteOffset));
  p[hdrWrappedOffset] = Wrapped;
  StoreLE64(p + hdrTotalWrittenOffset, TotalWritten);
  StoreLE64(p + hdrCreateTimeOffset, static_cast<uint64_t>(CreateTime));
  StoreLE64(p + hdrLastFlushTimeOffset, static_cast<uint64_t>(LastFlushTime));
  return out;
}

bool FileHeader::IsValid() const {
  // The ringlog:: prefix is required: inside a member function the bare names mean the fields, so
  // each would be compared with itself.
  return Magic == ringlog::Magic && Version == ringlog::Version && RecordSize == ringlog::RecordSize;
}

FileHeader NewFileHeader(int64_t dataSize, int64_t nowUnix) {
  // WriteOffset and Wrapped keep their default 0, which readers take as an empty ring.
  FileHeader h;
  h.Magic = Magic;
  h.Version = Version;
  h.RecordSize = static_cast<uint8_t>(RecordSize);
  h.DataSize = dataSize;
  h.CreateTime = nowUnix;
  return h;
}

Result<FileHeader> DeserializeFileHeader(std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(HeaderSize)) {
    return std::unexpected(Errorf("file header too short: {} bytes, need {}", data.size(), HeaderSize));
  }
  const uint8_t* p = data.data();
  FileHeader h;
  h.Magic = models::LoadLE32(p + hdrMagicOffset);
  h.Version = models::LoadLE16(p + hdrVersionOffset);
  h.RecordSize = p[hdrRecordSizeOffset];
  h.Reserved1 = p[hdrReserved1Offset];
  h.DataSize = static_cast<int64_t>(models::LoadLE64(p + hdrDataSizeOffset));
  h.WriteOffset = static_cast<int64_t>(models::LoadLE64(p + hdrWriteOffsetOffset));
  h.Wrapped = p[hdrWrappedOffset];
  // Kept in memory only: Serialize writes zeros here, so nonzero bytes do not survive a rewrite.
  std::memcpy(h.Reserved2.data(), p + hdrReserved2Offset, hdrReserved2Size);
  h.TotalWritten = models::LoadLE64(p + hdrTotalWrittenOffset);
  h.CreateTime = static_cast<int64_t>(models::LoadLE64(p + hdrCreateTimeOffset));
  h.LastFlushTime = static_cast<int64_t>(models::LoadLE64(p + hdrLastFlushTimeOffset));
  h.Reserved3 = static_cast<int64_t>(models::LoadLE64(p + hdrReserved3Offset));
  return h;
}

void SerializeRecord(std::vector<uint8_t>& dst, const Record& rec) {
  // Held as an index, since resize may reallocate and invalidate a pointer taken earlier.
  size_t at = dst.size();
  dst.resize(at + RecordSize);
  EncodeRecord(rec, dst.data() + at);
}

Status DeserializeRecordInto(Record* rec, std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(RecordSize)) {
    return std::unexpected(Errorf("record too short: {} bytes, need {}", data.size(), RecordSize));
  }
  DecodeRecord(data.data(), rec);
  return {};
}

std::optional<models::Interval> IDToStageInterval(uint8_t id) {
  // Retired IDs are resolved first; for example, 10 and 11 both become Send2Qdisc.
  switch (id) {
    case StageIntervalIDSkb2WriteLegacy:
      return models::Interval::Send2Write;
    case StageIntervalIDWrite2QdiscLegacy:
    case StageIntervalIDSend2QdiscLegacy:
      return models::Interval::Send2Qdisc;
    case StageIntervalIDSend2DrvLegacy:
      return models::Interval::Send2DrvOrphan;
    default:
      break;
  }
  for (const models::IntervalInfo& info : models::IntervalTable) {
    if (info.RingID == id) {
      return info.Id;
    }
  }
  return std::nullopt;
}

std::optional<Record> BuildRecordFromDelta(const models::QuadInfo* info) {
  if (info == nullptr || !info->IsDeltaRecord() || info->Line.Latency == 0) {
    return std::nullopt;
  }
  uint8_t id = DeltaEndStageToIntervalID(info->Line.Stage);
  if (id == 0) {
    return std::nullopt;
  }
  Record rec;
  rec.QuadKey = info->Key;
  // With Localtime 1000 and Latency 250, slot 0 holds 1000 and slot 2 holds 1250. Stage0TsKey
  // stays 0, as the key goes to slot 2.
  rec.Stage0Localtime = info->Line.Localtime;
  rec.Stage2TsKey = info->Line.TSKey;
  rec.Stage2Localtime = info->Line.Localtime + info->Line.Latency;  // unsigned, wraps
  rec.StageCount = 2;
  rec.TriggerStageInterval = id;
  return rec;
}

}  // namespace lumo::ringlog
