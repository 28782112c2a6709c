// The host-agent pusher behind NewPusher("kelp").
//
// Every operation builds one MetricsData stamped with the clock's time and sends it through
// the channel with up to kPushAttempts attempts, pausing kPushRetryPause on the clock after
// each failed one (also after the last), so a push to a host agent that fails blocks the
// caller for about five seconds, and about twenty when a dead host agent holds the semaphore
// (each attempt then waits out the transport's bounded semaphore wait).
//
// A host agent that is not there at all (its semaphore or region does not exist: not
// installed, or not started yet) is not a failure to retry: each push first asks the probe,
// and while parts are missing the push is skipped and returns success, without a line of the
// channel's. The HostAgentWatch says once that the host agent is missing and once that it is
// back; every push in between tries again by asking the probe, so pushing resumes with the
// first push after the host agent appears.
//
// The pusher holds no state of its own: the clock, the channel, the probe and the watch are
// given at construction and shared by concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

// What of the host agent is missing, "" when it is there (transport::MissingHostAgentParts).
using HostAgentProbe = std::function<std::string()>;
// The probe of the channel with the given object names.
HostAgentProbe ChannelProbe(const transport::TransportOptions& options = {});

// Whether the host agent is there, as the pushes of a process last found it; shared by all
// of them so that each change is told once, whichever push meets it. Thread-safe.
class HostAgentWatch {
 public:
  // problem is true for the missing host agent, false for its return.
  using Notice = std::function<void(bool problem, const std::string& text)>;
  // Without a notice the texts go to standard error.
  explicit HostAgentWatch(Notice notice = {}) : notice_(std::move(notice)) {}
  void SetNotice(Notice notice);
  // Takes what a push's probe found ("" when the host agent is there) and says so when that
  // changes the state: "push: no host agent: <missing> not found; pushes are skipped until it
  // appears" and "push: host agent found, pushing again". True when the push should be made.
  bool Observe(const std::string& missing);

 private:
  std::mutex mu_;
  bool absent_ = false;
  Notice notice_;
};

// The watch of the process's pushers (NewPusher's).
HostAgentWatch& ProcessHostAgentWatch();

class KelpPusher : public Push {
 public:
  // The system clock, the channel with its documented paths and names, its probe and the
  // process's watch.
  KelpPusher();
  // No probe: the host agent counts as always there (every push goes to send).
  KelpPusher(Clock& clock, PushDataFunc send, HostAgentProbe probe = {}, HostAgentWatch* watch = nullptr);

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
  HostAgentProbe probe_;
  HostAgentWatch* watch_;
};

}  // namespace lumo::api
