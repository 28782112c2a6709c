#include "internal/utils/error.h"

#include <cctype>
#include <cstring>

namespace lumo {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), err);
}

}  // namespace lumo
