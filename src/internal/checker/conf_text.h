// Line-based readers shared by the checks. They read text as lines on purpose, without a YAML
// or ini parser, and their quirks are part of what the checks report.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/utils/error.h"

namespace lumo::checker {

// One scalar of one top-level section of the configuration file, read line by line:
//   - the section starts at a line whose trimmed form is "<section>:" (it may be indented);
//   - inside it, a line starting with a space or tab whose trimmed form begins with "<key>:"
//     gives the value, read as the YAML loader reads a one-line scalar: a trailing comment
//     (" # ...") is dropped, a quoted value is what its quotes enclose ('' and \" undone);
//     a line YAML would refuse (an unclosed quote) gives the rest, trimmed, stripped of every
//     leading and trailing ' and "; the first such line wins, at any indentation;
//   - a line that starts with neither space, tab nor '#' and whose trimmed form ends with ':'
//     closes the section; other top-level lines do not.
// A missing section, a missing key and an empty value (or only a comment) all give "".
// Error: "读取配置文件失败: <read error>" when the file cannot be read.
[[nodiscard]] Result<std::string> getConfSectionValue(const std::string& confFile, std::string_view section,
                                                      std::string_view key);

// The same over text already in memory; never fails.
std::string getConfSectionValueFromText(std::string_view text, std::string_view section,
                                        std::string_view key);

// Lines "key=value": each trimmed non-empty line holding '=' gives the text before the first
// '=' and the text after it, both trimmed; a later key replaces an earlier one. Other lines,
// section headers and comments included, are ignored.
std::map<std::string, std::string> parseKeyValueLines(std::string_view text);

}  // namespace lumo::checker
