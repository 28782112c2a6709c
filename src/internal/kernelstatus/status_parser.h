// The kernel module's status file: the counters we know and the parser of the file.
//
// The file is text, one "key: value" entry per line (a carriage return before the line feed is
// dropped). After trimming white space from both ends of a line: an empty line or one starting
// with '#' carries nothing; otherwise the key is the text before the first colon and the value
// the text after it, each trimmed; the value is an unsigned 64-bit decimal number (digits only).
// Keys outside the caller's list are ignored. A line may be at most 1 MiB long.
//
// This library depends on the logger only (no pusher), so the check tool can link it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/utils/error.h"

namespace lumo::log {
class Logger;
}

namespace lumo::kernelstatus {

inline constexpr std::string_view DefaultStatusPath = "/sys/kernel/debug/lumo/status";

// The counters pushed whatever kernel.enable_all_metrics says.
inline constexpr std::array<std::string_view, 2> DefaultKnownKeys = {"dropped", "toobig"};

// Every counter we know, in the order of the pushed metrics.
// clang-format off
inline constexpr std::array<std::string_view, 65> AllKnownKeys = {
    "dropped", "toobig", "sd_drop", "sd_squeeze", "qd_drops", "qd_requeues", "qd_overlimits", "ptype_all",
    "nic_rx_err", "nic_tx_err", "nic_rx_drop", "nic_tx_drop", "nic_collisions", "nic_rx_length_err",
    "nic_rx_over_err", "nic_rx_crc_err", "nic_rx_frame_err", "nic_rx_fifo_err", "nic_rx_missed_err",
    "nic_tx_aborted_err", "nic_tx_carrier_err", "nic_tx_fifo_err", "nic_tx_heartbeat_err",
    "nic_tx_window_err", "nic_rx_nohandler", "nic_rx_otherhost_drop", "retrans", "prune_called",
    "rcv_pruned", "ofo_pruned", "delayed_acks", "delayed_ack_locked", "delayed_ack_lost", "reno_recovery",
    "sack_recovery", "sack_reorder", "reno_reorder", "loss_failures", "fast_retrans", "timeouts",
    "loss_probes", "loss_probe_recovery", "mem_pressures", "mem_pressures_chrono", "spurious_rtos",
    "backlog_drop", "autocorking", "in_errs", "out_rsts", "abort_on_timeout", "abort_on_memory",
    "rcv_collapsed", "retrans_fail", "syn_retrans", "ofo_drop", "zerowin_drop", "rcvq_drop",
    "wqueue_toobig", "from_zerowin", "tw_overflow", "reqq_full_drop", "win_probe", "backlog_coalesce",
    "timeout_rehash", "ss_retrans",
};
// clang-format on

// Longest line ParseStatus accepts, without its line feed.
inline constexpr size_t maxStatusLineBytes = size_t{1} << 20;

// AllKnownKeys when enableAllMetrics, else DefaultKnownKeys. The span refers to static storage.
std::span<const std::string_view> KnownKeys(bool enableAllMetrics);

// The keys as a set; the views refer to the caller's strings.
std::unordered_set<std::string_view> buildKnownKeySet(std::span<const std::string_view> keys);

using StatusValues = std::map<std::string, uint64_t, std::less<>>;

struct StatusParseResult {
  StatusValues metrics;  // the known keys that carried a valid value; a later line wins
  int64_t skipped = 0;   // blank, comment, malformed, unknown-key and bad-value lines
  // Why reading stopped before the end of input (a read error, a line over 1 MiB); metrics
  // and skipped then hold what was gathered up to that point.
  std::optional<Error> err;
};

// Reads up to n bytes into buf. Returns the number read, 0 at the end of input, or an error.
using StatusReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

// Parses the status text delivered by read. keys selects the counters to keep (KnownKeys()).
// logger may be null; when given, every skipped malformed, unknown or bad-value line is logged
// at DEBUG with the prefix "kernelstatus: ". Keeps no state; safe on any thread.
[[nodiscard]] StatusParseResult ParseStatus(const StatusReadFunc& read,
                                            std::span<const std::string_view> keys, log::Logger* logger);

// The same over text already in memory.
[[nodiscard]] StatusParseResult ParseStatus(std::string_view content, std::span<const std::string_view> keys,
                                            log::Logger* logger);

// The status file, open read-only for one parse; closed when the object is destroyed.
class StatusFile {
 public:
  // Error: "open <path>: <system error>", e.g. "open /x: no such file or directory".
  [[nodiscard]] static Result<StatusFile> Open(const std::string& path);

  StatusFile(StatusFile&& other) noexcept;
  StatusFile& operator=(StatusFile&& other) noexcept;
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;
  ~StatusFile();

  // Error: "read <path>: <system error>".
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n);

 private:
  StatusFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The same over an opened status file.
[[nodiscard]] StatusParseResult ParseStatus(StatusFile& file, std::span<const std::string_view> keys,
                                            log::Logger* logger);

}  // namespace lumo::kernelstatus
