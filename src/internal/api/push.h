// The one way any component sends data to the host agent.
//
// Callers make a pusher per push with NewPusher(method) (cheap, stateless) and call one of
// the three operations; each builds a complete snapshot and delivers it with retries
// (5 attempts, 1 s apart), so one failing push blocks the caller for about 5 s. Operations
// may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/utils/error.h"
#include "protocol/agent/agent.pb.h"

namespace lumo::api {

// A generic push value: nothing, one metric group, or a list of values (lists may nest).
struct PushData;
using PushList = std::vector<PushData>;
struct PushData {
  std::variant<std::monostate, pb::MetricGroup, PushList> value;

  PushData() = default;
  PushData(pb::MetricGroup group) : value(std::move(group)) {}  // NOLINT: implicit on purpose
  PushData(PushList list) : value(std::move(list)) {}           // NOLINT: implicit on purpose

  // The type name printed by "%T" in messages: "*pb.MetricGroup", "[]interface {}", "<nil>".
  std::string TypeName() const;
};

// A round's per-address groups can be too many for one push; the round loop's finalize step
// splits them so that the snapshot PushLUMOData builds from each part compresses to at most
// kMaxLUMODataCompressed bytes, which leaves room for the channel's envelope within the host
// agent's item limit.
inline constexpr size_t kMaxLUMODataCompressed = 245754;

// The compressed size of the snapshot PushLUMOData builds from a list of these groups,
// without the channel's envelope.
size_t LUMODataCompressedSize(std::span<const pb::MetricGroup> groups);

class Push {
 public:
  virtual ~Push() = default;
  // One "lumo_check" group from the error codes per scope and the report entries.
  [[nodiscard]] virtual Status PushCheckResult(
      const std::map<std::string, std::vector<int64_t>>& scopeErrCodes,
      const std::map<std::string, std::string>& reportData) = 0;
  // A group under its own name, or the groups of a list merged into one "agent" group;
  // the version group "lumo_agent_info" is appended.
  [[nodiscard]] virtual Status PushLUMOData(const PushData& data) = 0;
  // One self-monitor group with extra attributes.
  [[nodiscard]] virtual Status PushSelfMonitor(const PushData& data,
                                               const std::map<std::string, std::string>& extraTags) = 0;
};

using PushPtr = std::unique_ptr<Push>;

// "kelp" gives the host-agent pusher; anything else: "invalid pusher: <method>".
[[nodiscard]] Result<PushPtr> NewPusher(const std::string& method);

// The agent's version as reported by every push: "0.0.0" until the entry sets it at start,
// before any push.
const std::string& AgentVersion();
void SetAgentVersion(std::string version);

}  // namespace lumo::api
