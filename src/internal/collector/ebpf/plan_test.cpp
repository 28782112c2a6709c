// What the checker reads back from the kernel's list of attached programs must be what the
// agent planned: for every kernel generation and send path, the programs a plan loads name
// the same method per stage, and every one of them is a name the checker counts as ours.
#include "internal/collector/ebpf/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumo::collector::ebpf {
namespace {

TEST(PlanTest, AttachedProgramsNameThePlannedMethods) {
  KernelFeatures k510{
      .tcpIterator = true, .netDevTracepoints = true, .tcpProbe = true, .copyTracepoint = true};
  KernelFeatures k61 = k510;
  k61.skStorageTracing = true;
  KernelFeatures k612 = k61;
  k612.rdonlyCast = true;
  KernelFeatures k618 = k612;
  k618.txTimestamping = true;
  k618.sendmsgTracepoint = true;
  KernelFeatures noNetDev = k612;
  noNetDev.netDevTracepoints = false;
  struct Case {
    const char* name;
    KernelFeatures features;
    SendPath path;
  };
  const Case cases[] = {
      {"5.10", k510, SendPath::Auto},
      {"6.1", k61, SendPath::Auto},
      {"6.12", k612, SendPath::Auto},
      {"6.18 auto", k618, SendPath::Auto},
      {"6.18 trace", k618, SendPath::Trace},
      {"6.12 tstamp wanted", k612, SendPath::Tstamp},
      {"no net_dev tracepoints", noNetDev, SendPath::Auto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = ChoosePlan(c.features, c.path);
    std::vector<std::string> loaded;
    for (std::string_view p : plan.Programs()) {
      EXPECT_NE(std::find(AllProgramNames.begin(), AllProgramNames.end(), p), AllProgramNames.end()) << p;
      if (p != "lumo_tstamp_old") {  // the iterator runs once and is never attached
        loaded.emplace_back(p);
      }
    }
    const auto methods = MethodsOfPrograms(loaded);
    for (models::Interval interval : PlanIntervals) {
      EXPECT_EQ(methods[interval], plan.Method(interval)) << models::Name(interval);
    }
  }
}

}  // namespace
}  // namespace lumo::collector::ebpf
