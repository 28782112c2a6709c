/*
 * Converts the result file's state to its fixed-size text line and back, the parser rejecting a
 * malformed line as a whole instead of returning part of it.
 */
#include "internal/models/result_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/utils/format.h"
#include "internal/utils/parse.h"

namespace lumo::models {

std::string FormatResultFileState(const ResultFileState& state) {
  std::string line = fmt::format("{} {} {} {}:{}", state.State, state.Time, state.Size, state.Dev, state.Ino);
  if (!state.Error.empty()) {
    // A line break inside the error would end the line early for the parser, which reads only up
    // to the first one.
    std::string error = state.Error;
    std::replace(error.begin(), error.end(), '\n', ' ');
    std::replace(error.begin(), error.end(), '\r', ' ');
    line += ' ';
    line += error;
  }
  // Pads a short line and cuts a long one to 511 bytes; the line feed makes 512.
  line.resize(ResultStateSize - 1, ' ');
  line += '\n';
  return line;
}

std::optional<ResultFileState> ParseResultFileState(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  auto fields = Fields(line);
  if (fields.size() < 4) {
    return std::nullopt;
  }
  ResultFileState s;
  s.State = std::string(fields[0]);
  if (s.State != ResultStateAppending && s.State != ResultStateWritten && s.State != ResultStateFailed) {
    return std::nullopt;
  }
  auto time = ParseInt(fields[1]);
  auto size = ParseInt(fields[2]);
  const size_t colon = fields[3].find(':');
  if (!time || !size || *size < 0 || colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto dev = ParseUint(fields[3].substr(0, colon));
  auto ino = ParseUint(fields[3].substr(colon + 1));
  if (!dev || !ino) {
    return std::nullopt;
  }
  s.Time = *time;
  s.Size = *size;
  s.Dev = *dev;
  s.Ino = *ino;
  if (fields.size() > 4) {
    // The error is the rest of the line after the fourth field, as written.
    const size_t at = static_cast<size_t>(fields[4].data() - line.data());
    s.Error = std::string(TrimSpace(line.substr(at)));
  }
  return s;
}

}  // namespace lumo::models
