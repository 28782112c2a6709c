// Binary layout of the host agent's inbound region and the names of its objects.
//
// The host agent creates a POSIX shared-memory object and a named semaphore; every writer
// appends items to the region while holding the semaphore, and the host agent consumes them
// and resets `used`. Integers are in the machine's byte order, which on every platform we run
// on is little-endian; the helpers below spell that out byte by byte.
//
// Region (kRegionSize bytes):
//
//   offset  size      field
//   0       4         used   int32: offset of the first free byte; never below kFirstItemOffset
//   4       ...       items, back to back, up to used
//
// Item (size + kItemOverhead bytes):
//
//   offset    size   field
//   0         4      size      int32: number of data bytes
//   4         size   data      zlib stream of one encoded PluginData
//   4 + size  1      reserved  counted in the item length, never written by a pusher
//
// An item may be at most kMaxItemLength bytes long; it is appended only while
// used + item length < kRegionSize.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumo::transport {

// POSIX object names without the leading slash (/dev/shm/sem.<name> and /dev/shm/<name>).
inline constexpr std::string_view kDefaultSemName = "sorrel-kelp-sem-2023";
inline constexpr std::string_view kDefaultShmName = "sorrel-kelp-shm-2023";

inline constexpr int32_t kRegionSize = 3145728;  // 0x300000, 3 MiB

inline constexpr int32_t kUsedOffset = 0;
inline constexpr int32_t kUsedSize = 4;
inline constexpr int32_t kFirstItemOffset = kUsedOffset + kUsedSize;

inline constexpr int32_t kItemSizeOffset = 0;
inline constexpr int32_t kItemSizeSize = 4;
inline constexpr int32_t kItemDataOffset = kItemSizeOffset + kItemSizeSize;
inline constexpr int32_t kItemReservedSize = 1;
inline constexpr int32_t kItemOverhead = kItemDataOffset + kItemReservedSize;
inline constexpr int32_t kMaxItemLength = 0x3ffff;  // 262143
inline constexpr int32_t kMaxItemDataSize = kMaxItemLength - kItemOverhead;

static_assert(kRegionSize == 3 * 1024 * 1024);
static_assert(kUsedOffset == 0 && kUsedSize == sizeof(int32_t));
static_assert(kFirstItemOffset == 4);
static_assert(kItemSizeSize == sizeof(int32_t));
static_assert(kItemDataOffset == 4 && kItemOverhead == 5);
static_assert(kMaxItemLength == 262143 && kMaxItemDataSize == 262138);
static_assert(kFirstItemOffset + kMaxItemLength < kRegionSize);
static_assert(
    std::endian::native == std::endian::little,
    "the host agent reads the region in its own byte order, which these helpers assume is little-endian");

inline int32_t LoadI32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

inline void StoreI32(uint8_t* p, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// True when used may be trusted as a write position in a region of regionSize bytes.
constexpr bool UsedInBounds(int64_t used, int64_t regionSize = kRegionSize) {
  return used >= kFirstItemOffset && used <= regionSize;
}

}  // namespace lumo::transport
