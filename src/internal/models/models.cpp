#include "internal/models/models.h"

#include <array>
#include <cstring>

namespace lumo::models {

namespace {

// The text of each byte value followed by a dot, copied as one 4-byte block: "7." is "7.",
// then two bytes the next write covers.
struct ByteText {
  std::array<char, 4> text;
  uint8_t len;  // dot included
};

constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> t{};
  for (int v = 0; v < 256; v++) {
    ByteText& b = t[static_cast<size_t>(v)];
    int n = 0;
    if (v >= 100) {
      b.text[n++] = static_cast<char>('0' + v / 100);
    }
    if (v >= 10) {
      b.text[n++] = static_cast<char>('0' + v / 10 % 10);
    }
    b.text[n++] = static_cast<char>('0' + v % 10);
    b.text[n++] = '.';
    b.len = static_cast<uint8_t>(n);
  }
  return t;
}();

// Copies each octet's text as one 4-byte block; writes at most one byte past the end it returns.
char* appendDottedQuad(char* p, const uint8_t* b) {
  for (int i = 0; i < 3; i++) {
    const ByteText& t = kByteText[b[i]];
    std::memcpy(p, t.text.data(), 4);
    p += t.len;
  }
  const ByteText& last = kByteText[b[3]];
  std::memcpy(p, last.text.data(), 4);
  return p + last.len - 1;
}

// One group in lower-case hex without leading zeros.
char* appendGroup(char* p, unsigned g) {
  constexpr char digits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (g >> shift) & 0xF;
    if (started || d != 0 || shift == 0) {
      *p++ = digits[d];
      started = true;
    }
  }
  return p;
}

char* appendPort(char* p, uint16_t port) {
  char tmp[5];
  int n = 0;
  unsigned v = port;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    *p++ = tmp[--n];
  }
  return p;
}

char* appendEndpoint(char* p, const IPAddress& a, uint16_t port) {
  const bool v6 = !a.IsIPv4();
  if (v6) {
    *p++ = '[';
  }
  p = AppendAddressText(p, a);
  if (v6) {
    *p++ = ']';
  }
  *p++ = ':';
  return appendPort(p, port);
}

}  // namespace

char* AppendAddressText(char* out, const IPAddress& a) {
  if (a.IsIPv4()) {
    return appendDottedQuad(out, a.IPv4Bytes());
  }
  std::array<unsigned, 8> groups;
  for (size_t i = 0; i < 8; i++) {
    groups[i] = static_cast<unsigned>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  }
  // The longest run of zero groups, the first of equal ones; a single zero group stays.
  int bestStart = -1;
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<size_t>(i)] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<size_t>(j)] == 0) {
      j++;
    }
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  char* p = out;
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) {
      *p++ = ':';
    }
    p = appendGroup(p, groups[static_cast<size_t>(i)]);
  }
  return p;
}

std::string AddressText(const IPAddress& a) {
  char buf[MaxAddressTextLen];
  return std::string(buf, AppendAddressText(buf, a));
}

std::string IPAddress::String() const {
  return AddressText(*this);
}

char* AppendQuadText(char* out, const QuadKey& key) {
  char* p = appendEndpoint(out, key.SrcIP, key.SrcPort);
  *p++ = '-';
  *p++ = '>';
  return appendEndpoint(p, key.DstIP, key.DstPort);
}

std::string QuadKey::String() const {
  char buf[MaxQuadTextLen];
  return std::string(buf, AppendQuadText(buf, *this));
}

}  // namespace lumo::models
