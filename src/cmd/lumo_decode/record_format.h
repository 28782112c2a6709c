// How lumo_decode prints one ring record: a line of text for people or a row of
// comma-separated values for tools, plus the pieces both share (connection text, slot labels,
// local times, delays).
//
// The formatters write into a caller's buffer with room for MaxLineBytes and return the end, so
// the streaming commands format straight into their output buffer. They copy and store in
// fixed-size blocks, so they may write bytes past the end they return (never past the room). Nothing here
// fails on record content: every byte value of every field has a printed form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/models/models.h"
#include "internal/ringlog/format.h"

namespace lumo::decode {

// Room a formatter needs for one text line or CSV row: the longest line (about 385 bytes with
// two IPv6 addresses,
// line break included) and the block copies that may write up to kPieceBytes past its end.
inline constexpr size_t MaxLineBytes = 512;
// Size of the block in which the texts a line repeats (labels, the local time) are copied.
inline constexpr size_t kPieceBytes = 32;

inline constexpr std::string_view CSVHeader =
    "stage0_time,quad,trigger_stage,stage_count,send_tskey,send_localtime,drv_tskey,drv_localtime,ack_tskey,"
    "ack_localtime,send2drv_us,send2ack_us\n";

// "10.0.0.1:8080->10.0.0.2:80", "[fd00::1]:8080->[fd00::2]:80" (models::QuadKey::String).
std::string quadKeyToString(const models::QuadKey& key);

// The interval name of a trigger ID, or "unknown".
std::string_view triggerName(uint8_t trigger);

struct SlotLabels {
  std::string_view s0, s1, s2;
};
// Names of the three stage slots for a trigger ID.
SlotLabels stageSlotLabels(uint8_t trigger);

// The interval name for IDs 1 to 8, "delay" for every other ID (the legacy ones included).
std::string_view primaryDelayLabel(uint8_t trigger);

// (toNs - fromNs) / 1000 in double precision when toNs > fromNs, else 0.
double calcDelayUs(uint64_t fromNs, uint64_t toNs);

// Writes "%.2f" of calcDelayUs(fromNs, toNs) at p, rounded exactly as printf rounds the double
// (ties included); returns the end. May write up to 8 bytes past it.
char* appendDelayUs(char* p, uint64_t fromNs, uint64_t toNs);

// "%.2f" of any double, through the C library.
std::string formatFixed2(double v);

// "2024-03-05 07:08:09" in the local time zone; "未设置" for 0.
std::string formatUnixTime(int64_t ts);

// Formats records one after another. Keeps the local-time text of the last second seen, so a
// stream of records from the same second converts the time zone once. Not thread-safe.
struct TriggerPieces;

class RecordFormatter {
 public:
  RecordFormatter();
  // The text line of rec, line break included.
  char* Text(char* p, const ringlog::Record& rec);
  // The CSV row of rec, line break included.
  char* CSVRow(char* p, const ringlog::Record& rec);
  // "2024-03-05 07:08:09.000123456" in the local time zone; empty for 0.
  std::string formatNanoTime(uint64_t ns);

 private:
  char* appendNanoTime(char* p, uint64_t ns);

  // The decimal digits of a nanosecond time; those of 19 digits (2001 to 2286) take the
  // digits of their second from secondDigits_.
  char* appendLocaltime(char* p, uint64_t ns);
  // "tskey/localtime", the part of a slot after its label.
  char* slotValues(char* p, uint32_t tsKey, uint64_t localtime);

  // The 10 digits of the last two seconds appendLocaltime met: a record's stage times mostly
  // fall in one or two seconds, shared with the records around it.
  struct SecondDigits {
    uint64_t sec = 0;  // 0 never has 10 digits: an empty slot
    char text[24] = {};
  };
  SecondDigits secondDigits_[2];
  int nextSecondSlot_ = 0;
  const TriggerPieces* pieces_;  // indexed by trigger ID
  int64_t cachedSec_ = -1;
  // "YYYY-MM-DD HH:MM:SS." of cachedSec_, copied as one block.
  char cachedText_[48] = {};
  size_t cachedLen_ = 0;
};

// One text line / CSV row as a string.
std::string outputOneRecordText(const ringlog::Record& rec);
std::string outputOneRecordCSV(const ringlog::Record& rec);

}  // namespace lumo::decode
