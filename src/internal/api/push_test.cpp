/*
 * Drives KelpPusher through its three operations and compares what reaches the channel with what
 * the caller gave. Most pusher tests replace the channel with RecordingChannel, whose scripted
 * codes decide how long the send loop runs, and a FakeClock records the pauses instead of waiting
 * them out. The remaining pusher tests use the real channel with object names that do not exist,
 * so its own output and its probe can be checked. The agent version is process-wide state shared
 * by the tests, so a test that changes it has to put "0.0.0" back.
 */
#include "internal/api/push.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostpush/sdk/push_data.h"
#include "internal/api/kelp_pusher.h"
#include "internal/testing/fake_clock.h"

namespace lumo::api {
namespace {

using namespace std::chrono_literals;

// One delivery as the pusher handed it over. The fields are copies, so they stay valid after the
// push returns and its snapshot and attribute map are gone.
struct Call {
  std::string name, version, secret;
  int32_t dataType;
  std::map<std::string, std::string> attr;
  std::vector<pb::MetricsData> data;
};

// Stands in for the channel: records every delivery and answers with scripted codes
// (success once the script runs out).
class RecordingChannel {
 public:
  // The returned function keeps a pointer to this object, so the channel must outlive each pusher
  // built on it and must not be moved meanwhile.
  PushDataFunc Func() {
    return [this](const std::string& name, const std::string& version, const std::string& secret,
                  int32_t dataType, std::map<std::string, std::string>& attr,
                  const std::vector<pb::MetricsData>& data) {
      // Recorded before "ip" is added below: attr shows what the pusher passed in, and an "ip"
      // found in a later call would mean that the map was reused between attempts.
      calls.push_back({name, version, secret, dataType, attr, data});
      attr["ip"] = "10.0.0.1";  // as the real channel does
      if (codes.empty()) {
        return 0;
      }
      // Codes are used up from the front, one per delivery: {-1, -1} answers -1, -1 and then 0 for
      // every further call.
      int c = codes.front();
      codes.erase(codes.begin());
      return c;
    };
  }
  std::vector<Call> calls;
  std::vector<int> codes;
};

// Every metric gets the value 1, so Metrics() prints a metric "a" made here as "a=1".
pb::MetricGroup Group(const std::string& name, std::vector<std::string> metrics) {
  pb::MetricGroup g;
  g.set_name(name);
  for (const auto& m : metrics) {
    auto* metric = g.add_metrics();
    metric->set_name(m);
    metric->set_num_value(1);
  }
  return g;
}

// "name=value" per metric, the value of whichever field is present.
std::vector<std::string> Metrics(const pb::MetricGroup& g) {
  std::vector<std::string> out;
  for (const auto& m : g.metrics()) {
    // Text is put in quotes, which keeps the string '0' of an err_codes metric apart from the
    // number 0 of an err_count metric in the expected lists.
    out.push_back(m.name() + "=" +
                  (m.has_str_value() ? "'" + m.str_value() + "'" : fmt::format("{}", m.num_value())));
  }
  return out;
}

// The order of the members matters: pusher_ comes last because it binds a reference to clock_ and
// a function pointing into channel_, and being declared last it is also destroyed first. It gets
// neither probe nor watch, so send() goes straight to the attempts.
class Pusher : public ::testing::Test {
 protected:
  FakeClock clock_;
  RecordingChannel channel_;
  KelpPusher pusher_{clock_, channel_.Func()};

  // Does the same conversion as KelpPusher::nowNs, so the result equals a snapshot's stamp as long
  // as the clock has not moved since the push.
  uint64_t NowNs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count());
  }
};

TEST(NewPusher, OnlyKelp) {
  auto p = NewPusher("kelp");
  ASSERT_TRUE(p) << p.error();
  EXPECT_NE(dynamic_cast<KelpPusher*>(p->get()), nullptr);
  // The name is matched exactly: other letter case, a trailing space and the empty string are all
  // refused, and the message repeats the name unchanged.
  for (const std::string method : {"Kelp", "KELP", "", "kelp "}) {
    SCOPED_TRACE(method);
    auto bad = NewPusher(method);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid pusher: " + method);
  }
}

TEST(PushData, TypeName) {
  EXPECT_EQ(PushData().TypeName(), "<nil>");
  EXPECT_EQ(PushData(pb::MetricGroup()).TypeName(), "*pb.MetricGroup");
  EXPECT_EQ(PushData(PushList{}).TypeName(), "[]interface {}");
}

TEST_F(Pusher, LUMODataShapes) {
  struct Case {
    std::string name;
    PushData data;
    // Groups sent, each as its name and metrics; empty: nothing sent.
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  const std::vector<std::string> version{"lumo_agent.version='0.0.0'"};
  const Case cases[] = {
      {"a list holding one group of three metrics",
       PushList{Group("agent", {"klat_a", "klat_b", "klat_c"})},
       {{"agent", {"klat_a=1", "klat_b=1", "klat_c=1"}}, {"lumo_agent_info", version}}},
      {"groups of a list merged in order, other elements skipped",
       PushList{Group("x", {"a"}), PushData(), PushList{Group("nested", {"n"})}, Group("y", {"b", "c"})},
       {{"agent", {"a=1", "b=1", "c=1"}}, {"lumo_agent_info", version}}},
      {"one group, sent under its own name",
       Group("lumo_kernel_status", {"k"}),
       {{"lumo_kernel_status", {"k=1"}}, {"lumo_agent_info", version}}},
      {"one empty group is still sent",
       Group("lumo_kernel_status", {}),
       {{"lumo_kernel_status", {}}, {"lumo_agent_info", version}}},
      {"a list holding a list of groups",
       PushList{PushList{Group("10.0.0.1", {"a"}), Group("10.0.0.2", {"b"})}},
       {}},
      {"an empty list", PushList{}, {}},
      {"a list of groups without metrics", PushList{Group("a", {}), Group("b", {})}, {}},
  };
  // The expected version groups are written out with "0.0.0", so a version left behind by another
  // test is reported here once rather than as a mismatch in each case.
  ASSERT_EQ(AgentVersion(), "0.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel_.calls.clear();
    ASSERT_TRUE(pusher_.PushLUMOData(c.data));
    // An empty want still demands success: when the groups merged from a list hold no metrics,
    // PushLUMOData returns before the version group is added and before anything is sent.
    if (c.want.empty()) {
      EXPECT_TRUE(channel_.calls.empty());
      continue;
    }
    ASSERT_EQ(channel_.calls.size(), 1u);
    const Call& call = channel_.calls[0];
    EXPECT_EQ(call.name, "lumo_collector");
    EXPECT_EQ(call.version, "v1.0.0");
    EXPECT_EQ(call.secret, "");
    EXPECT_EQ(call.dataType, 1);
    EXPECT_EQ(call.attr, (std::map<std::string, std::string>{{"busi", "demo"}, {"mode", "normal"}}));
    ASSERT_EQ(call.data.size(), 1u);
    EXPECT_EQ(call.data[0].ts_ns(), NowNs());
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const auto& g : call.data[0].groups()) {
      got.emplace_back(g.name(), Metrics(g));
    }
    EXPECT_EQ(got, c.want);
  }
  // The loop pauses only after a failed attempt, so deliveries that succeed at once leave no
  // sleeps.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

// The measurement a pod round splits its pushes by: exactly the compressed snapshot the push
// of the same list builds (stamped with the widest time); the groups measured stay as they were.
// A part of a pod round compresses to far more than the measurement's scratch room holds.
TEST_F(Pusher, CompressedSizeIsThatOfThePushedSnapshot) {
  // The small count covers output of regular values; the large one makes 60000 metrics, enough
  // that deflate has to be called repeatedly with the same scratch room.
  for (int count : {50, 20000}) {
    SCOPED_TRACE(fmt::format("{} groups", count));
    channel_.calls.clear();
    std::vector<pb::MetricGroup> groups;
    // The start value must not be zero, since the shifts and xors below would then yield zero
    // forever. It is set anew for each count, so every run builds the same data.
    uint64_t x = 88172645463325252u;  // values that compress little
    for (int i = 0; i < count; i++) {
      groups.push_back(Group("agent", {"klat_send_ack_avg", "klat_send_ack_max", "klat_log_count"}));
      for (pb::Metric& m : *groups.back().mutable_metrics()) {
        (*m.mutable_tags())["source_ip"] = fmt::format("10.1.{}.{}", i / 256, i % 256);
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The first 50 groups get regular values, such as 10.5 for i = 3. Later ones get a
        // pseudo-random number below 1000000 divided by 7, whose varied bytes leave deflate little
        // to shorten.
        m.set_num_value(i < 50 ? i * 3.5 : static_cast<double>(x % 1000000) / 7);
      }
    }
    // A group without metrics in the middle must add nothing to either side, as both the
    // measurement and the push merge only metrics.
    groups.insert(groups.begin() + 7, Group("agent", {}));
    std::vector<std::string> before;
    PushList list;
    for (const pb::MetricGroup& g : groups) {
      // Comparing serialized bytes is reliable here because each metric has a single tag, so the
      // unspecified order of map entries cannot change them.
      before.push_back(g.SerializeAsString());
      list.emplace_back(g);
    }

    const size_t size = LUMODataCompressedSize(groups);

    for (size_t i = 0; i < groups.size(); i++) {
      ASSERT_EQ(groups[i].SerializeAsString(), before[i]) << "group " << i;
    }
    ASSERT_TRUE(pusher_.PushLUMOData(list));
    ASSERT_EQ(channel_.calls.size(), 1u);
    pb::MetricsData pushed = channel_.calls[0].data.at(0);
    // The measurement stamps its snapshot with this value while the push used the clock; without
    // the same stamp the two encodings would differ and their compressed sizes could too.
    pushed.set_ts_ns(UINT64_MAX);
    const std::string compressed = sdk::zlibCompress(pushed.SerializeAsString());
    EXPECT_EQ(size, compressed.size());
    if (count > 50) {
      // 1 << 17 is 131072 bytes, twice the 65536 bytes of scratch room, so passing this proves
      // that the measurement summed at least three rounds of deflate.
      EXPECT_GT(compressed.size(), size_t{1} << 17) << "the case must compress beyond the scratch room";
    }
  }
}

// The two operations differ on lists: PushSelfMonitor refuses even an empty one, while
// PushLUMOData accepts it and refuses only the value that holds nothing.
TEST_F(Pusher, UnsupportedInputIsRefusedWithoutSending) {
  auto lumo = pusher_.PushLUMOData(PushData());
  ASSERT_FALSE(lumo);
  EXPECT_EQ(lumo.error().message(), "unsupported data type: <nil>");
  for (const auto& [data, type] :
       std::vector<std::pair<PushData, std::string>>{{PushList{}, "[]interface {}"}, {PushData(), "<nil>"}}) {
    auto self = pusher_.PushSelfMonitor(data, {});
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().message(), "PushSelfMonitor: expect *pb.MetricGroup, got " + type);
  }
  EXPECT_TRUE(channel_.calls.empty());
}

TEST_F(Pusher, AgentVersionInTheVersionGroup) {
  SetAgentVersion("3.0.1");
  ASSERT_TRUE(pusher_.PushLUMOData(Group("g", {"m"})));
  // Reset before the recorded call is examined, so a failure in the checks below does not carry
  // 3.0.1 into later tests. The call already holds its own copy of the version text.
  SetAgentVersion("0.0.0");
  ASSERT_EQ(channel_.calls.size(), 1u);
  // Index 1, because the version group is appended after the caller's group.
  EXPECT_EQ(Metrics(channel_.calls[0].data[0].groups(1)),
            std::vector<std::string>{"lumo_agent.version='3.0.1'"});
}

TEST_F(Pusher, CheckResultGroup) {
  // Only "module", "agent" and "config" are reported, so the code 9 under "unknown" must appear
  // nowhere. The agent's {3, 7} becomes has_error 1, err_codes '3,7' and err_count 2, while a
  // scope without codes reports '0' as its text.
  ASSERT_TRUE(pusher_.PushCheckResult({{"agent", {3, 7}}, {"unknown", {9}}}, {{"conf", "/etc/lumo.yaml"}}));
  ASSERT_EQ(channel_.calls.size(), 1u);
  const Call& call = channel_.calls[0];
  EXPECT_EQ(call.attr, (std::map<std::string, std::string>{{"busi", "demo"}, {"mode", "check"}}));
  ASSERT_EQ(call.data[0].groups_size(), 1) << "no version group";
  EXPECT_EQ(call.data[0].ts_ns(), NowNs());
  EXPECT_EQ(call.data[0].groups(0).name(), "lumo_check");
  EXPECT_EQ(Metrics(call.data[0].groups(0)), (std::vector<std::string>{
                                                 "lumo_check.agent_version='0.0.0'",
                                                 "lumo_check.module.has_error=0",
                                                 "lumo_check.module.err_codes='0'",
                                                 "lumo_check.module.err_count=0",
                                                 "lumo_check.agent.has_error=1",
                                                 "lumo_check.agent.err_codes='3,7'",
                                                 "lumo_check.agent.err_count=2",
                                                 "lumo_check.config.has_error=0",
                                                 "lumo_check.config.err_codes='0'",
                                                 "lumo_check.config.err_count=0",
                                                 "lumo_check.info.conf='/etc/lumo.yaml'",
                                             }));
  // Zero counts are on the wire, not left out as defaults.
  EXPECT_TRUE(call.data[0].groups(0).metrics(1).has_num_value());
}

TEST_F(Pusher, SelfMonitorWithExtraTags) {
  // Extra tags are written over the default attributes, so the "mode" given here replaces "normal"
  // while "busi" keeps its default.
  ASSERT_TRUE(pusher_.PushSelfMonitor(Group("lumo_self_monitor", {"lumo_agent_self_cpu"}),
                                      {{"mode", "urgent"}, {"reason", "memory"}}));
  ASSERT_EQ(channel_.calls.size(), 1u);
  const Call& call = channel_.calls[0];
  EXPECT_EQ(call.attr,
            (std::map<std::string, std::string>{{"busi", "demo"}, {"mode", "urgent"}, {"reason", "memory"}}));
  ASSERT_EQ(call.data[0].groups_size(), 1);
  EXPECT_EQ(call.data[0].groups(0).name(), "lumo_self_monitor");
  EXPECT_EQ(call.data[0].ts_ns(), NowNs());
}

TEST_F(Pusher, RetriesFiveTimesOneSecondApart) {
  struct Case {
    std::string name;
    std::function<Status(KelpPusher&)> push;
    std::string error;
  };
  const Case cases[] = {
      {"PushLUMOData", [](KelpPusher& p) { return p.PushLUMOData(PushList{Group("g", {"m"})}); },
       "push failed"},
      {"PushCheckResult", [](KelpPusher& p) { return p.PushCheckResult({}, {}); },
       "push check result failed"},
      {"PushSelfMonitor",
       [](KelpPusher& p) {
         return p.PushSelfMonitor(Group("g", {"m"}), {{"x", "y"}});
       },
       "push self_monitor failed: code=-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own clock and channel, so the sleeps and calls counted below belong to one
    // operation alone.
    FakeClock clock;
    RecordingChannel channel;
    // Exactly as many failures as there are attempts: a sixth attempt would be answered with 0 and
    // turn the push into a success, which the check for an error would catch.
    channel.codes = {-1, -1, -1, -1, -1};
    KelpPusher pusher(clock, channel.Func());
    auto st = c.push(pusher);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(channel.calls.size(), 5u);
    EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(5, 1s)) << "the last attempt pauses too";
    for (const auto& call : channel.calls) {
      EXPECT_EQ(call.attr.count("ip"), 0u) << "every attempt starts from fresh attributes";
      EXPECT_EQ(call.data[0].ts_ns(), channel.calls[0].data[0].ts_ns()) << "one snapshot for all attempts";
    }
  }
}

// Traced through the script: -1 and a pause, -1 and a pause, then 0 from the exhausted script,
// which makes three calls and two pauses.
TEST_F(Pusher, SuccessAfterFailuresStopsTheLoop) {
  channel_.codes = {-1, -1};
  ASSERT_TRUE(pusher_.PushCheckResult({}, {}));
  EXPECT_EQ(channel_.calls.size(), 3u);
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::nanoseconds>(2, 1s));
}

// The real channel with no host agent: identity files in a temporary directory, object names
// that do not exist, and the channel's lines in one temporary file.
class KelpPusherChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumo-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    options.identity.cacheFile = (dir / "machine.ip").string();
    options.identity.serialFile = (dir / "serial").string();
    options.identity.clock = &clock;
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before a push can read it.
    std::ofstream(options.identity.cacheFile) << "10.1.2.3,1700000000";
    // The process id keeps test processes running at the same time from sharing names.
    options.transport.semName = fmt::format("lumo-api-test-absent-sem-{}", getpid());
    options.transport.shmName = fmt::format("lumo-api-test-absent-shm-{}", getpid());
    out = std::tmpfile();
    // Both outputs go to one stream, so the file keeps the order in which the channel wrote its
    // lines.
    options.transport.out = out;
    options.transport.err = out;
  }
  void TearDown() override {
    std::fclose(out);
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  FakeClock clock;
  sdk::PushOptions options;
  FILE* out = nullptr;
};

// Without a probe: five refused deliveries, then the error.
TEST_F(KelpPusherChannel, HostAgentDown) {
  KelpPusher pusher(clock, ChannelSender(options));
  auto st = pusher.PushLUMOData(Group("lumo_kernel_status", {"k"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "push failed");
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(5, 1s));

  // Reading after writing on the same stream needs a reposition in between, and the text is wanted
  // from its start.
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  // What one attempt prints. It is 83 characters, so five attempts make 415 and fit the 4096 read
  // above. The -102 shows up only in the channel's line, since PushLUMOData's error leaves the
  // code out.
  std::string once = "Failed to get semaphore\nFailed to get ipc sem id 0\npush data failed, return = -102\n";
  std::string five;
  for (int i = 0; i < 5; i++) {
    five += once;
  }
  EXPECT_EQ(text, five);
}

// A host agent that is not there is told once, pushes meanwhile are skipped without a retry,
// and the first push that finds it back is made and told once.
TEST(HostAgentWatch, MissingHostAgentIsToldOnceAndPushingResumesWhenItAppears) {
  FakeClock clock;
  RecordingChannel channel;
  // One probe answer per push. The first "" matches the watch's initial state and says nothing;
  // "semaphore s" brings the problem notice; the longer text is still absence, so it stays silent;
  // the next "" brings the return notice, and the last is silent again.
  std::vector<std::string> found = {"", "semaphore s", "semaphore s and shared memory m", "", ""};
  size_t probes = 0;
  std::vector<std::string> notices;
  HostAgentWatch watch([&](bool problem, const std::string& text) {
    notices.push_back((problem ? "problem: " : "fine: ") + text);
  });
  // at() would throw if a push probed more than once, as five answers serve exactly five pushes.
  // The watch is passed by pointer and has to outlive the pusher.
  KelpPusher pusher(
      clock, channel.Func(), [&] { return found.at(probes++); }, &watch);
  for (size_t i = 0; i < found.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(pusher.PushLUMOData(PushList{Group("g", {"m"})}));
  }
  EXPECT_EQ(channel.calls.size(), 3u) << "pushes made: the first, and the two after the host agent is back";
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(notices,
            (std::vector<std::string>{
                "problem: push: no host agent: semaphore s not found; pushes are skipped until it appears",
                "fine: push: host agent found, pushing again",
            }));
}

// The real channel's probe with nothing there: no line of the channel's, no retries, one
// notice naming both parts.
TEST_F(KelpPusherChannel, AbsentHostAgentIsSkippedQuietly) {
  std::vector<std::string> notices;
  HostAgentWatch watch([&](bool, const std::string& text) { notices.push_back(text); });

  // Sender and probe are given the same object names; with different ones the probe would answer
  // for another channel than the one being pushed to.
  KelpPusher pusher(clock, ChannelSender(options), ChannelProbe(options.transport), &watch);
  // Six pushes of two kinds go through one watch, so the single notice shows that the state is
  // shared between operations and not kept for each.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(pusher.PushLUMOData(Group("lumo_kernel_status", {"k"})));
    EXPECT_TRUE(pusher.PushCheckResult({}, {}));
  }
  EXPECT_TRUE(clock.Sleeps().empty());
  // The stream's position is still at the start only if nothing was written, which shows that
  // neither the probe nor a skipped push prints through the channel.
  EXPECT_EQ(std::ftell(out), 0) << "the channel wrote lines";
  EXPECT_EQ(notices,
            std::vector<std::string>{fmt::format(
                "push: no host agent: semaphore {} and shared memory {} not found; pushes are skipped "
                "until it appears",
                options.transport.semName, options.transport.shmName)});
}

}  // namespace
}  // namespace lumo::api
