#include "internal/checker/conf_text.h"

#include "config/config_file.h"
#include "internal/checker/sys.h"

namespace lumo::checker {
namespace {

// Calls fn(line) for every line of text split at line feeds; stops when fn returns false.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!fn(line) || nl == std::string_view::npos) {
      return;
    }
    start = nl + 1;
  }
}

}  // namespace

std::string getConfSectionValueFromText(std::string_view text, std::string_view section,
                                        std::string_view key) {
  const std::string header = std::string(section) + ":";
  const std::string keyPrefix = std::string(key) + ":";
  bool inSection = false;
  std::string value;
  forEachLine(text, [&](std::string_view line) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed == header) {
      inSection = true;
      return true;
    }
    if (!inSection) {
      return true;
    }
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!line.empty() && !indented && line[0] != '#' && trimmed.ends_with(':')) {
      return false;  // the next top-level section
    }
    if (indented && trimmed.starts_with(keyPrefix)) {
      value = trimChars(TrimSpace(trimmed.substr(keyPrefix.size())), "\"'");
      return false;
    }
    return true;
  });
  return value;
}

Result<std::string> getConfSectionValue(const std::string& confFile, std::string_view section,
                                        std::string_view key) {
  auto content = config::ReadConfigFile(confFile);
  if (!content) {
    return std::unexpected(Wrapf(content.error(), "读取配置文件失败: {}", content.error()));
  }
  return getConfSectionValueFromText(*content, section, key);
}

std::map<std::string, std::string> parseKeyValueLines(std::string_view text) {
  std::map<std::string, std::string> out;
  forEachLine(text, [&](std::string_view line) {
    std::string_view trimmed = TrimSpace(line);
    size_t eq = trimmed.find('=');
    if (!trimmed.empty() && eq != std::string_view::npos) {
      out[std::string(TrimSpace(trimmed.substr(0, eq)))] = std::string(TrimSpace(trimmed.substr(eq + 1)));
    }
    return true;
  });
  return out;
}

}  // namespace lumo::checker
