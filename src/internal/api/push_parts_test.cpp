#include "internal/api/push_parts.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumo::api {
namespace {

// An address's group as a pod round builds it; noise random characters in a text metric
// make it compress badly.
pb::MetricGroup AddressGroup(int index, size_t noise, std::mt19937& rng) {
  pb::MetricGroup g;
  g.set_name("agent");
  const std::string ip = "10.1." + std::to_string(index / 256) + "." + std::to_string(index % 256);
  for (const char* name :
       {"klat_send_ack_avg", "klat_send_ack_max", "klat_send_ack_exceed_thresh_cnt", "klat_log_count"}) {
    pb::Metric* m = g.add_metrics();
    m->set_name(name);
    m->set_num_value(index * 7 % 1000);
    (*m->mutable_tags())["source_ip"] = ip;
  }
  if (noise > 0) {
    std::string text(noise, ' ');
    for (char& c : text) {
      c = static_cast<char>(33 + rng() % 90);
    }
    pb::Metric* m = g.add_metrics();
    m->set_name("noise");
    m->set_str_value(text);
  }
  return g;
}

// The index a group was made with, read back from its tag.
std::string AddressOf(const pb::MetricGroup& g) {
  return g.metrics(0).tags().at("source_ip");
}

TEST(PushParts, EveryPartFitsAndEveryGroupGoesOnceInOrder) {
  constexpr size_t kLimit = 8192;
  struct Case {
    const char* name;
    int groups;
    // Noise of group i.
    size_t (*noise)(int i);
  };
  const std::vector<Case> cases = {
      {"alike groups", 3000, [](int) -> size_t { return 0; }},
      // The ratio learned on the first groups promises far more than the later ones keep: the
      // measurement must catch the part that no longer fits and cut it.
      {"compressible, then not", 1200, [](int i) -> size_t { return i < 600 ? 0 : 150; }},
      {"incompressible, then compressible", 1200, [](int i) -> size_t { return i < 300 ? 150 : 0; }},
      {"a group larger than a push among small ones", 400,
       [](int i) -> size_t { return i == 200 ? 3 * kLimit : 0; }},
      {"one group", 1, [](int) -> size_t { return 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    std::vector<std::string> want;
    std::vector<PushList> parts;
    PushParts pushParts([&](PushList part) { parts.push_back(std::move(part)); }, kLimit);
    for (int i = 0; i < c.groups; i++) {
      pb::MetricGroup g = AddressGroup(i, c.noise(i), rng);
      want.push_back(AddressOf(g));
      pushParts.Add(std::move(g));
    }
    pushParts.Flush();

    std::vector<std::string> got;
    size_t total = 0;
    for (size_t p = 0; p < parts.size(); p++) {
      std::vector<pb::MetricGroup> groups;
      for (const api::PushData& element : parts[p]) {
        groups.push_back(std::get<pb::MetricGroup>(element.value));
        got.push_back(AddressOf(groups.back()));
      }
      ASSERT_FALSE(groups.empty()) << "part " << p;
      const size_t size = LUMODataCompressedSize(groups);
      total += size;
      if (groups.size() > 1) {
        EXPECT_LE(size, kLimit) << "part " << p << " of " << groups.size() << " groups";
      }
    }
    EXPECT_EQ(got, want);
    // Parts are filled, not sent a group at a time: no more than twice the parts the
    // compressed size needs, plus the lone oversized group.
    EXPECT_LE(parts.size(), 2 * (total / kLimit + 1) + 1) << total;
  }
}

TEST(PushParts, NothingAddedSendsNothing) {
  int sent = 0;
  PushParts pushParts([&](PushList) { sent++; });
  pushParts.Flush();
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace lumo::api
