// The host-agent pusher behind NewPusher("kelp").
//
// Every operation builds one MetricsData stamped with the clock's time and sends it through
// the channel with up to kPushAttempts attempts, pausing kPushRetryPause on the clock after
// each failed one (also after the last), so a push to a host agent that is down blocks the
// caller for about five seconds, and about twenty when a dead host agent holds the semaphore
// (each attempt then waits out the transport's bounded semaphore wait). The pusher holds no
// state of its own: the clock and the channel are given at construction and shared by
// concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hostpush/sdk/push_data.h"
#include "internal/api/push.h"
#include "internal/utils/clock.h"

namespace lumo::api {

inline constexpr std::string_view kPluginName = "lumo_collector";
inline constexpr std::string_view kPluginVersion = "v1.0.0";
inline constexpr std::string_view kAttrBusi = "demo";
inline constexpr std::string_view kModeNormal = "normal";
inline constexpr std::string_view kModeCheck = "check";
inline constexpr int kPushAttempts = 5;
inline constexpr std::chrono::seconds kPushRetryPause{1};

// One delivery through the host agent channel: sdk::PushData's contract (0 or -1; adds
// "ip" and "uuid" to attr).
using PushDataFunc = std::function<int(
    const std::string& name, const std::string& version, const std::string& secret, int32_t dataType,
    std::map<std::string, std::string>& attr, const std::vector<pb::MetricsData>& data)>;

// sdk::PushData with the given paths and object names.
PushDataFunc ChannelSender(sdk::PushOptions options = {});

class KelpPusher : public Push {
 public:
  // The system clock and the channel with its documented paths and names.
  KelpPusher();
  KelpPusher(Clock& clock, PushDataFunc send);

  [[nodiscard]] Status PushCheckResult(const std::map<std::string, std::vector<int64_t>>& scopeErrCodes,
                                       const std::map<std::string, std::string>& reportData) override;
  [[nodiscard]] Status PushLUMOData(const PushData& data) override;
  [[nodiscard]] Status PushSelfMonitor(const PushData& data,
                                       const std::map<std::string, std::string>& extraTags) override;

 private:
  // The common send loop over the operation's one snapshot; failure(code) gives the
  // operation's error for a failed attempt.
  Status send(const std::vector<pb::MetricsData>& data, std::string_view mode,
              const std::map<std::string, std::string>& extraTags, const std::function<Error(int)>& failure);
  uint64_t nowNs();

  Clock& clock_;
  PushDataFunc send_;
};

}  // namespace lumo::api
