/*
 * Appends one item to the shared region under the semaphore, and separately probes whether the two
 * named objects exist. A push opens the semaphore, then the region, checks its arguments, waits,
 * and only then reads used, since another writer may move it until the semaphore is held. Refusals
 * after the wait post the semaphore before closing it, and used is stored after the item's bytes.
 */
#include "hostpush/transport/transport.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hostpush/transport/ipc.h"

namespace lumo::transport {

// Each object that opens is closed again at once. ENOENT is the one error counted as missing, so
// errno is read directly after the failed open.
std::string MissingHostAgentParts(const TransportOptions& options) {
  std::string missing;
  sem_t* sem = sem_open(options.semName.c_str(), 0);
  if (sem != SEM_FAILED) {
    sem_close(sem);
  } else if (errno == ENOENT) {
    missing = "semaphore " + options.semName;
  }
  int fd = shm_open(options.shmName.c_str(), O_RDONLY, 0);
  if (fd >= 0) {
    close(fd);
  } else if (errno == ENOENT) {
    missing += (missing.empty() ? "" : " and ") + ("shared memory " + options.shmName);
  }
  return missing;
}

int32_t vask_kelp_push_data(const char* data, int32_t size, const TransportOptions& options) {
  IPCSem sem(options.out, options.err);
  if (sem.get_sem(options.semName) == nullptr) {
    fmt::print(options.out, "Failed to get ipc sem id {}\n", 0);
    return kPushSemOpenFailed;
  }
  IPCMem mem(options.err);
  uint8_t* region = mem.get_shm(options.shmName, kRegionSize);
  if (region == nullptr) {
    sem.close_sem();
    fmt::print(options.out, "Failed to get ipc mem\n");
    return kPushShmOpenFailed;
  }
  auto closeBoth = [&] {
    sem.close_sem();
    mem.close_shm();
  };

  // Computed in 64 bits, because a size near the int32 maximum plus 5 would overflow before the
  // limit check.
  const int64_t itemLength = int64_t(size) + kItemOverhead;
  if (size < 0 || (data == nullptr && size > 0)) {
    closeBoth();
    fmt::print(options.err, "err, invalid push data size [{}]\n", size);
    return kPushItemTooLarge;
  }
  if (itemLength > kMaxItemLength) {
    closeBoth();
    // The number printed is the historical one operators know from this line, not the limit.
    fmt::print(options.out, "err, push data limit length exceeded [{}]\n", 65535);
    return kPushItemTooLarge;
  }

  if (sem.lock_p(options.semWaitTimeout) != 0) {
    closeBoth();
    return kPushSemWaitFailed;
  }
  // Shrunk by another process since it was mapped: writing would raise SIGBUS.
  if (!mem.size_intact()) {
    sem.unlock_v();
    closeBoth();
    fmt::print(options.err, "Failed to push data, shm {} smaller than {} bytes\n", options.shmName,
               kRegionSize);
    return kPushShmOpenFailed;
  }
  // used lives in memory other processes write; only a value inside the region is a
  // position we may write at.
  const int32_t used = LoadI32(region + kUsedOffset);
  if (!UsedInBounds(used)) {
    sem.unlock_v();
    closeBoth();
    fmt::print(options.err, "Failed to push data, mem used out of range [{}], region size [{}]\n", used,
               kRegionSize);
    return kPushRegionCorrupt;
  }
  // The sum must stay below the region size: with an item length of 10, used = 3145717 ends at
  // 3145727 and fits, while 3145718 reaches 3145728 and is refused.
  if (int64_t(used) + itemLength >= kRegionSize) {
    sem.unlock_v();
    closeBoth();
    fmt::print(options.out, "Failed to push data, mem used limit [{}]\n", kRegionSize);
    return kPushRegionFull;
  }
  uint8_t* item = region + used;
  StoreI32(item + kItemSizeOffset, size);
  if (size > 0) {
    std::memcpy(item + kItemDataOffset, data, size_t(size));
  }
  // Moving used is what makes the item part of the region, so it comes last; until then the new
  // bytes lie in free space. The cast cannot truncate, as the sum is below kRegionSize.
  const auto newUsed = static_cast<int32_t>(used + itemLength);
  StoreI32(region + kUsedOffset, newUsed);
  sem.unlock_v();

  fmt::print(options.out, "push data succeed, used_size={}, json data size={}, item size={}\n", newUsed, size,
             itemLength);
  closeBoth();
  return kPushOk;
}

}  // namespace lumo::transport
