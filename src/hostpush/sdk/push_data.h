// The agent's client side of the host agent channel: PushData wraps metric snapshots in the
// plug-in envelope with the machine's identity, compresses it and appends it to the host
// agent's region.
//
// Outcomes are also written as text lines on the transport's standard output stream
// ("push data success", "push data failed, return = <code>"), not to the agent's log.
// Thread-safe: every call stands alone; the transport's semaphore orders concurrent pushes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hostpush/sdk/identity.h"
#include "hostpush/transport/transport.h"
#include "protocol/agent/agent.pb.h"

namespace lumo::sdk {

inline constexpr int kPushSucceed = 0;
inline constexpr int kPushFailed = -1;

struct PushOptions {
  IdentityOptions identity;
  transport::TransportOptions transport;
};

// Adds "ip" and "uuid" to attr (overwriting them), encodes each snapshot, and pushes one
// envelope. 0 on success, -1 when the transport refused it; identity problems never fail it.
int PushData(const std::string& name, const std::string& version, const std::string& secret, int32_t dataType,
             std::map<std::string, std::string>& attr, const std::vector<pb::MetricsData>& data,
             const PushOptions& options = {});

// The plug-in envelope of the snapshots with the given attributes, each snapshot encoded.
pb::PluginData Envelope(const std::string& name, const std::string& version, const std::string& secret,
                        int32_t dataType, const std::map<std::string, std::string>& attr,
                        const std::vector<pb::MetricsData>& data);

// A zlib stream (RFC 1950, default level) of data.
std::string zlibCompress(std::string_view data);

// Encodes, compresses and hands the envelope to the transport: 0, or -1 on any transport code.
int pushToKelp(const pb::PluginData& pluginData, const PushOptions& options = {});

}  // namespace lumo::sdk
