#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/utils/format.h"

namespace lumo::config {
namespace {

const char* fileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "directory";
    case S_IFIFO:
      return "named pipe";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "not a plain file";
  }
}

Status checkFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(Errorf("{} is not a regular file ({})", path, fileKind(st.st_mode)));
  }
  if (st.st_size > MaxConfigFileBytes) {
    return std::unexpected(Errorf("{} is larger than 16 MiB ({} bytes)", path, st.st_size));
  }
  return {};
}

Error tooLarge(const std::string& path) {
  return Errorf("{} is larger than 16 MiB", path);
}

// Where the quoted scalar opening at text[open] ends (the index after its closing quote), or
// npos when the text ends first.
size_t quotedEnd(std::string_view text, size_t open) {
  const char quote = text[open];
  for (size_t i = open + 1; i < text.size(); i++) {
    if (quote == '"' && text[i] == '\\') {
      i++;  // the escaped character, a quote included
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        i++;  // '' is a quote inside a single-quoted value
        continue;
      }
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The first byte of a node's value at pos: tags (!x) and anchors (&x) before it are skipped.
size_t valueStart(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == '!' || text[pos] == '&')) {
    pos = text.find_first_of(" \t\r\n", pos);
    pos = text.find_first_not_of(" \t\r\n", pos == std::string_view::npos ? text.size() : pos);
    if (pos == std::string_view::npos) {
      return text.size();
    }
  }
  return pos;
}

// The line (from 1) of the first quoted scalar under node that the text never closes; 0 when
// every one is closed.
int unclosedQuoteLine(const YAML::Node& node, std::string_view text) {
  if (node.IsScalar()) {
    const YAML::Mark mark = node.Mark();
    if (mark.pos < 0) {
      return 0;
    }
    size_t start = valueStart(text, static_cast<size_t>(mark.pos));
    if (start < text.size() && (text[start] == '"' || text[start] == '\'') &&
        quotedEnd(text, start) == std::string_view::npos) {
      return mark.line + 1;
    }
    return 0;
  }
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (int line = unclosedQuoteLine(kv.first, text); line != 0) {
        return line;
      }
      if (int line = unclosedQuoteLine(kv.second, text); line != 0) {
        return line;
      }
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (int line = unclosedQuoteLine(item, text); line != 0) {
        return line;
      }
    }
  }
  return 0;
}

}  // namespace

Result<std::string> ReadConfigFile(const std::string& path) {
  // Looked up before opening, so that opening never waits on a FIFO or touches a device;
  // checked again on the open file in case the path changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  if (auto ok = checkFile(path, st); !ok) {
    return std::unexpected(ok.error());
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(SysError("open", path, errno));
  }
  Result<std::string> out = std::string();
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(SysError("stat", path, errno));
  } else if (auto ok = checkFile(path, st); !ok) {
    out = std::unexpected(ok.error());
  }
  // The size may change while we read (or be 0 for a kernel file): the read itself is bounded.
  char buf[8192];
  while (out) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      out = std::unexpected(SysError("read", path, errno));
      break;
    }
    if (n == 0) {
      break;
    }
    if (static_cast<int64_t>(out->size()) + n > MaxConfigFileBytes) {
      out = std::unexpected(tooLarge(path));
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<YAML::Node> ParseConfigYAML(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error(e.what()));
  }
  if (docs.empty()) {
    return YAML::Node();
  }
  for (size_t i = 1; i < docs.size(); i++) {
    if (docs[i].IsDefined() && !docs[i].IsNull()) {
      return std::unexpected(Errorf("yaml: line {}: a second document; the configuration is one document",
                                    docs[i].Mark().line + 1));
    }
  }
  for (const auto& doc : docs) {
    if (int line = unclosedQuoteLine(doc, text); line != 0) {
      return std::unexpected(
          Errorf("yaml: line {}: unclosed quote (the quoted value runs to the end of the file)", line));
    }
  }
  return docs.front();
}

}  // namespace lumo::config
