/*
 * Turns metric snapshots into one compressed envelope and hands it to the transport. PushData
 * first looks up the machine's identity and puts it into the caller's attributes, Envelope then
 * encodes the snapshots into a protobuf message, and pushToKelp serializes, compresses and sends
 * the result. Nothing is kept between calls.
 */
#include "hostpush/sdk/push_data.h"

#include <zlib.h>

#include <fmt/format.h>

namespace lumo::sdk {

std::string zlibCompress(std::string_view data) {
  // len goes in as the room available and comes back from compress2 as the number of bytes
  // written, to which out is then cut.
  uLongf len = compressBound(uLong(data.size()));
  std::string out(len, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                     uLong(data.size()), Z_DEFAULT_COMPRESSION);
  // compressBound leaves room for any input; a failure here is a fault of zlib itself.
  if (rc != Z_OK) {
    return "";
  }
  out.resize(len);
  return out;
}

int pushToKelp(const pb::PluginData& pluginData, const PushOptions& options) {
  std::string encoded;
  pluginData.SerializeToString(&encoded);
  std::string compressed = zlibCompress(encoded);
  int32_t code =
      transport::vask_kelp_push_data(compressed.data(), int32_t(compressed.size()), options.transport);
  if (code != transport::kPushOk) {
    fmt::print(options.transport.out, "push data failed, return = {}\n", code);
    return kPushFailed;
  }
  fmt::print(options.transport.out, "push data success\n");
  return kPushSucceed;
}

int PushData(const std::string& name, const std::string& version, const std::string& secret, int32_t dataType,
             std::map<std::string, std::string>& attr, const std::vector<pb::MetricsData>& data,
             const PushOptions& options) {
  auto [ip, uuid] = getIpAndUUID(options.identity);
  // Written before the push, so the caller's map holds the identity even when the push fails.
  attr["ip"] = ip;
  attr["uuid"] = uuid;
  return pushToKelp(Envelope(name, version, secret, dataType, attr, data), options);
}

pb::PluginData Envelope(const std::string& name, const std::string& version, const std::string& secret,
                        int32_t dataType, const std::map<std::string, std::string>& attr,
                        const std::vector<pb::MetricsData>& data) {
  pb::PluginData plugin;
  plugin.set_name(name);
  plugin.set_version(version);
  plugin.set_secret(secret);
  plugin.mutable_attr()->insert(attr.begin(), attr.end());
  plugin.set_data_type(static_cast<pb::DataType>(dataType));
  for (const auto& snapshot : data) {
    // The snapshot is encoded straight into a new data entry, so entries keep the order of the
    // input.
    snapshot.SerializeToString(plugin.add_data());
  }
  return plugin;
}

}  // namespace lumo::sdk
