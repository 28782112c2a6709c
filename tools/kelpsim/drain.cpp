/*
 * Empties the shared region and turns its contents into JSON text, in two steps that share no
 * state. DrainRegion copies the pending items out and resets the region, so it belongs inside the
 * semaphore; DecodeItem needs only such a copy and can run after the release. Decoding goes
 * inwards: zlib stream, PluginData, the serialized MetricsData payloads in it, then one line per
 * group. Malformed input comes back as text in the results.
 */
#include "drain.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "hostpush/transport/shm_layout.h"
#include "protocol/agent/agent.pb.h"

namespace lumo::kelpsim {
namespace {

using transport::kFirstItemOffset;
using transport::kItemDataOffset;
using transport::kItemOverhead;
using transport::kUsedOffset;
using transport::LoadI32;
using transport::StoreI32;

// Bounds what a hostile or broken item can make us allocate.
constexpr size_t kMaxInflated = 64u << 20;

// Inflates in 16 KiB steps and succeeds only if zlib reports the end of the stream. After a
// failure out may hold partial data, which DecodeItem discards.
bool inflateAll(std::string_view in, std::string& out, std::string& error) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    error = "inflateInit failed";
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kMaxInflated) {
      inflateEnd(&zs);
      error = "inflated data too large";
      return false;
    }
    // Input that is empty or stops early ends here; rc is not Z_STREAM_END, so the check below
    // reports it.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    error = fmt::format("zlib stream broken ({})", zs.msg != nullptr ? zs.msg : std::to_string(rc));
    return false;
  }
  return true;
}

// JSON has no literals for NaN and the infinities, so they become quoted strings.
std::string jsonNumber(double v) {
  if (std::isnan(v)) {
    return "\"NaN\"";
  }
  if (std::isinf(v)) {
    return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  }
  return fmt::format("{}", v);
}

template <class Map>
std::string jsonObject(const Map& m) {
  // Protobuf leaves map iteration order unspecified; the ordered copy makes equal attributes give
  // equal text.
  std::map<std::string, std::string> sorted(m.begin(), m.end());
  std::string out = "{";
  for (const auto& [k, v] : sorted) {
    if (out.size() > 1) {
      out += ',';
    }
    out += JsonString(k) + ":" + JsonString(v);
  }
  return out + "}";
}

std::string metricJson(const pb::Metric& m) {
  std::string out = "{\"name\":" + JsonString(m.name());
  // Zero counts as unset here, while the value fields below go by presence, so a num_value set to
  // 0 is still printed.
  if (m.ts_ns() != 0) {
    out += fmt::format(",\"ts_ns\":{}", m.ts_ns());
  }
  if (m.has_min_value()) {
    out += ",\"min_value\":" + jsonNumber(m.min_value());
  }
  if (m.has_num_value()) {
    out += ",\"num_value\":" + jsonNumber(m.num_value());
  }
  if (m.has_str_value()) {
    out += ",\"str_value\":" + JsonString(m.str_value());
  }
  if (m.has_num()) {
    out += ",\"num\":" + jsonNumber(m.num().value());
  }
  if (m.has_str()) {
    out += ",\"str\":" + JsonString(m.str().value());
  }
  if (!m.tags().empty()) {
    out += ",\"tags\":" + jsonObject(m.tags());
  }
  return out + "}";
}

}  // namespace

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  // As signed chars, bytes from 0x80 up would be negative and pass for control characters;
  // unsigned, they are copied unchanged, which keeps UTF-8 intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

Drained DrainRegion(uint8_t* region, int32_t regionSize) {
  Drained d;
  const int32_t used = LoadI32(region + kUsedOffset);
  if (!transport::UsedInBounds(used, regionSize)) {
    d.problems.push_back(fmt::format("used {} outside [{}, {}]", used, kFirstItemOffset, regionSize));
  } else {
    int64_t off = kFirstItemOffset;
    while (off < used) {
      if (off + kItemDataOffset > used) {
        d.problems.push_back(fmt::format("truncated item header at offset {}", off));
        break;
      }
      const int32_t size = LoadI32(region + off);
      // Computed in 64 bits so that a huge size cannot wrap and pass the check. An item at 4 with
      // size 3 ends at 4 + 3 + 5 = 12, where the next begins.
      const int64_t end = off + int64_t(size) + kItemOverhead;
      if (size < 0 || end > used) {
        d.problems.push_back(fmt::format("item at offset {} has size {} past used {}", off, size, used));
        break;
      }
      d.items.emplace_back(reinterpret_cast<const char*>(region + off + kItemDataOffset), size_t(size));
      off = end;
    }
  }
  // Runs after damage too, or the next drain would meet it again; items beyond the damage are
  // dropped.
  StoreI32(region + kUsedOffset, kFirstItemOffset);
  return d;
}

Decoded DecodeItem(std::string_view compressed) {
  Decoded out;
  std::string raw;
  if (!inflateAll(compressed, raw, out.error)) {
    return out;
  }
  pb::PluginData plugin;
  if (!plugin.ParseFromString(raw)) {
    out.error = "PluginData does not decode";
    return out;
  }
  std::string envelope =
      fmt::format("\"name\":{},\"version\":{},\"attr\":{},\"data_type\":{}", JsonString(plugin.name()),
                  JsonString(plugin.version()), jsonObject(plugin.attr()), int(plugin.data_type()));
  if (!plugin.secret().empty()) {
    envelope += ",\"secret\":" + JsonString(plugin.secret());
  }
  if (!plugin.ip().empty()) {
    envelope += ",\"ip\":" + JsonString(plugin.ip());
  }
  for (int i = 0; i < plugin.data_size(); i++) {
    pb::MetricsData md;
    // A bad payload ends the decoding, but lines from earlier payloads stay, so a caller can get
    // both lines and an error.
    if (!md.ParseFromString(plugin.data(i))) {
      out.error = fmt::format("MetricsData {} does not decode", i);
      return out;
    }
    for (const auto& g : md.groups()) {
      std::string line = fmt::format("{{{},\"ts_ns\":{},\"group\":{},\"metrics\":[", envelope, md.ts_ns(),
                                     JsonString(g.name()));
      for (int j = 0; j < g.metrics_size(); j++) {
        if (j > 0) {
          line += ',';
        }
        line += metricJson(g.metrics(j));
      }
      line += "]}";
      out.lines.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace lumo::kelpsim
