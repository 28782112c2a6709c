#include "internal/api/push.h"

#include <google/protobuf/arena.h>
#include <zlib.h>

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hostpush/transport/shm_layout.h"
#include "internal/api/kelp_pusher.h"

namespace lumo::api {
namespace {

std::string& agentVersion() {
  static std::string version = "0.0.0";
  return version;
}

pb::Metric textMetric(std::string name, std::string value) {
  pb::Metric m;
  m.set_name(std::move(name));
  m.set_str_value(std::move(value));
  return m;
}

pb::Metric numMetric(std::string name, double value) {
  pb::Metric m;
  m.set_name(std::move(name));
  m.set_num_value(value);
  return m;
}

// The group a list of groups is merged into.
pb::MetricGroup agentGroup() {
  pb::MetricGroup agent;
  agent.set_name("agent");
  return agent;
}

void addInfoGroup(pb::MetricsData& snapshot) {
  auto* info = snapshot.add_groups();
  info->set_name("lumo_agent_info");
  *info->add_metrics() = textMetric("lumo_agent.version", AgentVersion());
}

// The size sdk::zlibCompress gives data, without keeping the bytes: the same stream (compress2
// is deflateInit at the default level and deflate with Z_FINISH), written into scratch room that
// is reused, since deflate's output does not depend on the room each call gets. The compressed
// copy sized for the worst case (and set to zeros first) is what makes measuring cost more than
// compressing.
size_t zlibCompressedSize(std::string_view data) {
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
    return sdk::zlibCompress(data).size();
  }
  static thread_local std::array<Bytef, 1 << 16> room;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    stream.next_out = room.data();
    stream.avail_out = static_cast<uInt>(room.size());
    rc = deflate(&stream, Z_FINISH);
  } while (rc == Z_OK);
  const size_t size = stream.total_out;
  deflateEnd(&stream);
  return rc == Z_STREAM_END ? size : sdk::zlibCompress(data).size();
}

// Room for the envelope (names, attributes, the address and serial of the host) in an item.
constexpr size_t kEnvelopeRoom = 16384;
static_assert(kMaxLUMODataCompressed + kEnvelopeRoom == size_t{transport::kMaxItemDataSize});

}  // namespace

const std::string& AgentVersion() {
  return agentVersion();
}

void SetAgentVersion(std::string version) {
  agentVersion() = std::move(version);
}

std::string PushData::TypeName() const {
  if (std::holds_alternative<pb::MetricGroup>(value)) {
    return "*pb.MetricGroup";
  }
  if (std::holds_alternative<PushList>(value)) {
    return "[]interface {}";
  }
  return "<nil>";
}

Result<PushPtr> NewPusher(const std::string& method) {
  if (method == "kelp") {
    return std::make_unique<KelpPusher>();
  }
  return std::unexpected(Errorf("invalid pusher: {}", method));
}

PushDataFunc ChannelSender(sdk::PushOptions options) {
  return [options = std::move(options)](
             const std::string& name, const std::string& version, const std::string& secret, int32_t dataType,
             std::map<std::string, std::string>& attr, const std::vector<pb::MetricsData>& data) {
    return sdk::PushData(name, version, secret, dataType, attr, data, options);
  };
}

HostAgentProbe ChannelProbe(const transport::TransportOptions& options) {
  return [options] { return transport::MissingHostAgentParts(options); };
}

void HostAgentWatch::SetNotice(Notice notice) {
  std::lock_guard lock(mu_);
  notice_ = std::move(notice);
}

bool HostAgentWatch::Observe(const std::string& missing) {
  std::lock_guard lock(mu_);
  const bool absent = !missing.empty();
  if (absent == absent_) {
    return !absent;
  }
  absent_ = absent;
  // Told under the lock, so the two notices can never appear out of order.
  const std::string text = absent ? fmt::format(
                                        "push: no host agent: {} not found; pushes are skipped until it "
                                        "appears",
                                        missing)
                                  : std::string("push: host agent found, pushing again");
  if (notice_) {
    notice_(absent, text);
  } else {
    fmt::print(stderr, "{}\n", text);
  }
  return !absent;
}

HostAgentWatch& ProcessHostAgentWatch() {
  static HostAgentWatch watch;
  return watch;
}

KelpPusher::KelpPusher()
    : KelpPusher(SystemClock(), ChannelSender(), ChannelProbe(), &ProcessHostAgentWatch()) {}

KelpPusher::KelpPusher(Clock& clock, PushDataFunc send, HostAgentProbe probe, HostAgentWatch* watch)
    : clock_(clock), send_(std::move(send)), probe_(std::move(probe)), watch_(watch) {}

uint64_t KelpPusher::nowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count());
}

Status KelpPusher::send(const std::vector<pb::MetricsData>& data, std::string_view mode,
                        const std::map<std::string, std::string>& extraTags,
                        const std::function<Error(int)>& failure) {
  if (probe_ && watch_ != nullptr && !watch_->Observe(probe_())) {
    return Ok();
  }
  const std::string name(kPluginName);
  const std::string version(kPluginVersion);
  Error last;
  for (int attempt = 0; attempt < kPushAttempts; attempt++) {
    // The channel adds to the attributes, so every attempt starts from a fresh map.
    std::map<std::string, std::string> attr{{"busi", std::string(kAttrBusi)}, {"mode", std::string(mode)}};
    for (const auto& [k, v] : extraTags) {
      attr[k] = v;
    }
    int code = send_(name, version, "", pb::QRMetricsType, attr, data);
    if (code == sdk::kPushSucceed) {
      return Ok();
    }
    last = failure(code);
    clock_.SleepFor(kPushRetryPause);
  }
  return std::unexpected(last);
}

Status KelpPusher::PushLUMOData(const PushData& data) {
  std::vector<pb::MetricsData> snapshots(1);
  pb::MetricsData& snapshot = snapshots[0];
  if (const auto* group = std::get_if<pb::MetricGroup>(&data.value)) {
    *snapshot.add_groups() = *group;
  } else if (const auto* list = std::get_if<PushList>(&data.value)) {
    pb::MetricGroup agent = agentGroup();
    for (const auto& element : *list) {
      // Only groups directly in the list count; nested lists are not flattened.
      if (const auto* g = std::get_if<pb::MetricGroup>(&element.value)) {
        agent.mutable_metrics()->MergeFrom(g->metrics());
      }
    }
    if (agent.metrics_size() == 0) {
      return Ok();
    }
    *snapshot.add_groups() = std::move(agent);
  } else {
    return std::unexpected(Errorf("unsupported data type: {}", data.TypeName()));
  }
  addInfoGroup(snapshot);
  snapshot.set_ts_ns(nowNs());
  return send(snapshots, kModeNormal, {}, [](int) { return Error("push failed"); });
}

size_t LUMODataCompressedSize(std::span<const pb::MetricGroup> groups) {
  // The copy lives on an arena: a part of a pod round holds tens of thousands of metrics, and
  // the arena makes their copies one allocation and their release none.
  google::protobuf::Arena arena;
  auto* snapshot = google::protobuf::Arena::CreateMessage<pb::MetricsData>(&arena);
  pb::MetricGroup* agent = snapshot->add_groups();
  agent->set_name(agentGroup().name());
  for (const auto& g : groups) {
    agent->mutable_metrics()->MergeFrom(g.metrics());
  }
  addInfoGroup(*snapshot);
  snapshot->set_ts_ns(UINT64_MAX);  // the widest stamp
  // Parts of one round are measured one after another on one thread: the encoding's room is
  // kept from one to the next.
  static thread_local std::string encoded;
  snapshot->SerializeToString(&encoded);
  return zlibCompressedSize(encoded);
}

Status KelpPusher::PushSelfMonitor(const PushData& data,
                                   const std::map<std::string, std::string>& extraTags) {
  const auto* group = std::get_if<pb::MetricGroup>(&data.value);
  if (group == nullptr) {
    return std::unexpected(Errorf("PushSelfMonitor: expect *pb.MetricGroup, got {}", data.TypeName()));
  }
  std::vector<pb::MetricsData> snapshots(1);
  pb::MetricsData& snapshot = snapshots[0];
  snapshot.set_ts_ns(nowNs());
  *snapshot.add_groups() = *group;
  return send(snapshots, kModeNormal, extraTags,
              [](int code) { return Errorf("push self_monitor failed: code={}", code); });
}

Status KelpPusher::PushCheckResult(const std::map<std::string, std::vector<int64_t>>& scopeErrCodes,
                                   const std::map<std::string, std::string>& reportData) {
  pb::MetricGroup group;
  group.set_name("lumo_check");
  *group.add_metrics() = textMetric("lumo_check.agent_version", AgentVersion());
  for (const char* scope : {"module", "agent", "config"}) {
    std::vector<int64_t> codes;
    if (auto it = scopeErrCodes.find(scope); it != scopeErrCodes.end()) {
      codes = it->second;
    }
    *group.add_metrics() = numMetric(fmt::format("lumo_check.{}.has_error", scope), codes.empty() ? 0 : 1);
    *group.add_metrics() = textMetric(fmt::format("lumo_check.{}.err_codes", scope),
                                      codes.empty() ? "0" : fmt::format("{}", fmt::join(codes, ",")));
    *group.add_metrics() = numMetric(fmt::format("lumo_check.{}.err_count", scope), double(codes.size()));
  }
  for (const auto& [key, value] : reportData) {
    *group.add_metrics() = textMetric(fmt::format("lumo_check.info.{}", key), value);
  }
  std::vector<pb::MetricsData> snapshots(1);
  snapshots[0].set_ts_ns(nowNs());
  *snapshots[0].add_groups() = std::move(group);
  return send(snapshots, kModeCheck, {}, [](int) { return Error("push check result failed"); });
}

}  // namespace lumo::api
