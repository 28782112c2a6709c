// The last step of every push: append one item to the host agent's inbound region.
//
// Each call opens the semaphore and the region, appends at most one item while holding the
// semaphore, and closes both again on every path; nothing is kept between calls, so any
// number of threads (and processes) may push at once. Outcomes are reported by the return
// code and by text lines on the option's streams (standard output / error by default).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "hostpush/transport/shm_layout.h"

namespace lumo::transport {

// Return codes of vask_kelp_push_data.
inline constexpr int32_t kPushOk = 0;
inline constexpr int32_t kPushItemTooLarge = -3;     // size + 5 > kMaxItemLength, or a negative size
inline constexpr int32_t kPushRegionFull = -4;       // used + size + 5 >= kRegionSize
inline constexpr int32_t kPushRegionCorrupt = -5;    // used outside [4, kRegionSize]: nothing written
inline constexpr int32_t kPushSemOpenFailed = -102;  // the semaphore could not be opened
inline constexpr int32_t kPushShmOpenFailed = -103;  // region not opened or mapped, or too small
inline constexpr int32_t kPushSemWaitFailed = -104;  // semaphore wait failed or timed out

// The host agent and other writers hold the semaphore for microseconds; a wait this long means
// a holder died with it, and the push fails instead of blocking its caller for good.
inline constexpr std::chrono::seconds kSemWaitTimeout{3};

struct TransportOptions {
  std::string semName{kDefaultSemName};
  std::string shmName{kDefaultShmName};
  FILE* out = stdout;
  FILE* err = stderr;
  std::chrono::nanoseconds semWaitTimeout = kSemWaitTimeout;
};

// Appends the size bytes at data as one item. Does not keep data after returning.
int32_t vask_kelp_push_data(const char* data, int32_t size, const TransportOptions& options = {});

// What of the host agent's channel does not exist, "" when both parts do: "semaphore <name>",
// "shared memory <name>", or both joined by " and ". Only absence counts: a part that exists but
// cannot be opened (permissions) is left to the push, which reports it. Writes nothing to the
// option's streams.
std::string MissingHostAgentParts(const TransportOptions& options = {});

}  // namespace lumo::transport
