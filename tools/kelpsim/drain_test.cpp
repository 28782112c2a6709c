/*
 * Checks both halves of the drain without real shared memory or a semaphore. The region tests lay
 * items out by hand in a byte vector, damage them and look at what DrainRegion returns and leaves
 * behind. The decoding tests build protobuf messages, compress them as a pushed item would be and
 * compare the JSON lines or expect an error.
 */
#include "drain.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "hostpush/transport/shm_layout.h"
#include "protocol/agent/agent.pb.h"

namespace lumo::kelpsim {
namespace {

using transport::LoadI32;
using transport::StoreI32;

constexpr int32_t kSmallRegion = 256;

// An empty region in ordinary memory: used is 4, the offset of the first item.
class Region : public ::testing::Test {
 protected:
  Region() : bytes_(kSmallRegion, 0) { StoreI32(bytes_.data(), 4); }

  // Writes the size, then the data 4 bytes on, and advances used by the data length plus 5.
  // Nothing checks the fit, so a test must stay within kSmallRegion.
  void AppendItem(const std::string& data) {
    int32_t used = LoadI32(bytes_.data());
    StoreI32(bytes_.data() + used, int32_t(data.size()));
    std::memcpy(bytes_.data() + used + 4, data.data(), data.size());
    StoreI32(bytes_.data(), used + int32_t(data.size()) + 5);
  }
  void CorruptSizeAt(int32_t offset, int32_t size) { StoreI32(bytes_.data() + offset, size); }
  int32_t Used() { return LoadI32(bytes_.data()); }

  std::vector<uint8_t> bytes_;
};

// The items start at 4, 12 and 17 and used reaches 27; the empty one still takes 5 bytes and must
// come back as an empty string.
TEST_F(Region, DrainsItemsAndResetsUsed) {
  AppendItem("one");
  AppendItem("");
  AppendItem("three");
  auto d = DrainRegion(bytes_.data(), kSmallRegion);
  EXPECT_EQ(d.items, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_TRUE(d.problems.empty());
  EXPECT_EQ(Used(), 4);
}

TEST_F(Region, BrokenRegionIsReportedAndReset) {
  struct Case {
    std::string name;
    // Zero keeps the used value that AppendItem left; other values overwrite it.
    int32_t used;
    int32_t secondSize;  // size field written over the second item
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"size past used", 0, 1000, {"first"}},
      {"negative size", 0, -7, {"first"}},
      {"used below the first item", 2, 6, {}},
      {"used past the region", kSmallRegion + 1, 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreI32(bytes_.data(), 4);
    AppendItem("first");
    AppendItem("second");
    // The first item takes 5 + 5 bytes from offset 4, so the second one's size field is at 14 and
    // used is 25. Size -7 would give an end of 12, within used, so only the sign check catches it.
    CorruptSizeAt(4 + 10, c.secondSize);
    if (c.used != 0) {
      StoreI32(bytes_.data(), c.used);
    }
    auto d = DrainRegion(bytes_.data(), kSmallRegion);
    EXPECT_EQ(d.items, c.want);
    EXPECT_EQ(d.problems.size(), 1u);
    EXPECT_EQ(Used(), 4);
  }
}

// compressBound gives the worst-case length; compress2 sets len to the real one, and the resize
// cuts off the unused tail.
std::string Compress(const std::string& raw) {
  uLongf len = compressBound(uLong(raw.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), Z_DEFAULT_COMPRESSION);
  out.resize(len);
  return out;
}

// The attributes go in as mode, busi and must come out sorted. A zero number and an empty string
// are printed because they were set, and a group without metrics still gets its line.
TEST(DecodeItem, OneLinePerGroupWithEnvelopeAndPresentFieldsOnly) {
  pb::MetricsData md;
  md.set_ts_ns(42);
  auto* g = md.add_groups();
  g->set_name("agent");
  auto* zero = g->add_metrics();
  zero->set_name("klat_zero");
  zero->set_num_value(0);
  auto* text = g->add_metrics();
  text->set_name("say \"hi\"\n");
  text->set_str_value("");
  text->set_ts_ns(7);
  md.add_groups()->set_name("empty");
  pb::PluginData plugin;
  plugin.set_name("lumo_collector");
  plugin.set_version("v1.0.0");
  (*plugin.mutable_attr())["mode"] = "normal";
  (*plugin.mutable_attr())["busi"] = "demo";
  plugin.set_data_type(pb::QRMetricsType);
  plugin.add_data(md.SerializeAsString());

  auto d = DecodeItem(Compress(plugin.SerializeAsString()));
  ASSERT_EQ(d.error, "");
  const std::string envelope =
      R"("name":"lumo_collector","version":"v1.0.0","attr":{"busi":"demo","mode":"normal"},"data_type":1,"ts_ns":42)";
  EXPECT_EQ(d.lines, (std::vector<std::string>{
                         "{" + envelope +
                             R"(,"group":"agent","metrics":[{"name":"klat_zero","num_value":0},)"
                             R"({"name":"say \"hi\"\n","ts_ns":7,"str_value":""}]})",
                         "{" + envelope + R"(,"group":"empty","metrics":[]})",
                     }));
}

// Each case fails one stage further in: zlib header, end of stream, PluginData, then the payload
// inside a valid PluginData. That payload is the first, so no lines precede the error.
TEST(DecodeItem, BrokenItemsGiveAnError) {
  struct Case {
    std::string name;
    std::string item;
  };
  pb::PluginData badData;
  badData.add_data("\xff\xff\xff");
  const Case cases[] = {
      {"not zlib", "plain text"},
      {"truncated stream", Compress(std::string(100, 'a')).substr(0, 6)},
      {"not a PluginData", Compress("\xff\xff\xff\xff")},
      {"payload not a MetricsData", Compress(badData.SerializeAsString())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeItem(c.item);
    EXPECT_NE(d.error, "");
    EXPECT_TRUE(d.lines.empty());
  }
}

}  // namespace
}  // namespace lumo::kelpsim
