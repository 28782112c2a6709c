// Reading and parsing the configuration file. The agent's loader (at start and on every
// reload) and every check that reads the file go through these two functions, so a bad path
// or a damaged file fails the same way everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "internal/utils/error.h"

namespace lumo::config {

// A configuration is a few kilobytes; anything this large is a wrong path or a damaged file.
inline constexpr int64_t MaxConfigFileBytes = int64_t{16} << 20;

// The whole content of the file at path. Only a regular file (or a link to one) is read: a
// directory, FIFO, socket or device is refused before anything is read from it, so a FIFO
// never blocks the caller. A file over MaxConfigFileBytes is refused without reading it all.
// Errors: "open <path>: <system error>", "read <path>: <system error>",
// "<path> is not a regular file (<kind>)", "<path> is larger than 16 MiB".
[[nodiscard]] Result<std::string> ReadConfigFile(const std::string& path);

// Parses text as one YAML document. Unlike a bare YAML::Load, text the parser could not read to
// its end is an error: a quoted value whose closing quote is missing (the parser would take
// the rest of the file into it), or a second document after the first. Errors carry the
// line: "yaml: line 3: ..." or the parser's own "yaml-cpp: error at line ...".
[[nodiscard]] Result<YAML::Node> ParseConfigYAML(std::string_view text);

}  // namespace lumo::config
