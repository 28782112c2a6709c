// The side file of the result file, "<result>.state": what became of the latest round the
// agent appended. The agent writes it; lumo_check reads it to report a round that was not
// written.
//
// Layout: one text line, "<state> <unix seconds> <size> <dev>:<ino>[ <error>]", padded with
// spaces to ResultStateSize bytes, the last of which is a line feed. The file always has that
// size, so the agent overwrites it in place and an update needs no new space on a full disk.
//   appending  the round begun at <unix seconds> is being appended to the file <dev>:<ino>,
//              which held <size> bytes before it;
//   written    the round is in the file, which now holds <size> bytes;
//   failed     the round is not in the file, which was taken back to <size> bytes; <error> says
//              why (one line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::models {

inline constexpr std::string_view ResultStateSuffix = ".state";
inline constexpr size_t ResultStateSize = 512;

inline constexpr std::string_view ResultStateAppending = "appending";
inline constexpr std::string_view ResultStateWritten = "written";
inline constexpr std::string_view ResultStateFailed = "failed";

struct ResultFileState {
  std::string State;
  int64_t Time = 0;  // the round's begin, seconds since the Unix epoch
  int64_t Size = 0;
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  std::string Error;  // failed only

  bool operator==(const ResultFileState&) const = default;
};

// Exactly ResultStateSize bytes; an error too long for them is cut, line breaks become spaces.
std::string FormatResultFileState(const ResultFileState& state);
// The state of a file's content, or nullopt when it is not one of the three forms.
std::optional<ResultFileState> ParseResultFileState(std::string_view content);

}  // namespace lumo::models
