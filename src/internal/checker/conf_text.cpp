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

// The end of a quoted value opening at text[0] (the index of its closing quote), or npos
// when the line does not close it.
size_t closingQuote(std::string_view text) {
  const char quote = text[0];
  for (size_t i = 1; i < text.size(); i++) {
    if (quote == '"' && text[i] == '\\') {
      i++;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        i++;
        continue;
      }
      return i;
    }
  }
  return std::string_view::npos;
}

// The inside of a closed quoted value with its escapes undone: '' in single quotes, \" and
// \\ in double quotes (other escapes are kept as written).
std::string unquote(std::string_view inner, char quote) {
  std::string out;
  for (size_t i = 0; i < inner.size(); i++) {
    if (quote == '\'' && inner[i] == '\'' && i + 1 < inner.size()) {
      i++;
    } else if (quote == '"' && inner[i] == '\\' && i + 1 < inner.size() &&
               (inner[i + 1] == '"' || inner[i + 1] == '\\')) {
      i++;
    }
    out += inner[i];
  }
  return out;
}

// The value after "key:" as the YAML loader reads a one-line scalar: a quoted value is what its
// quotes enclose, a plain value ends where a comment (" #") begins. A line YAML would not
// accept (an unclosed quote, text after the closing quote) keeps the lenient reading: the
// trimmed rest with every leading and trailing quote character removed.
std::string scalarValue(std::string_view rest) {
  rest = TrimSpace(rest);
  if (rest.empty() || rest[0] == '#') {
    return "";
  }
  if (rest[0] == '"' || rest[0] == '\'') {
    size_t close = closingQuote(rest);
    if (close != std::string_view::npos) {
      std::string_view after = TrimSpace(rest.substr(close + 1));
      if (after.empty() || after[0] == '#') {
        return unquote(rest.substr(1, close - 1), rest[0]);
      }
    }
    return std::string(trimChars(rest, "\"'"));
  }
  for (size_t i = 1; i < rest.size(); i++) {
    if (rest[i] == '#' && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
      rest = TrimSpace(rest.substr(0, i));
      break;
    }
  }
  return std::string(trimChars(rest, "\"'"));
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
      value = scalarValue(trimmed.substr(keyPrefix.size()));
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
