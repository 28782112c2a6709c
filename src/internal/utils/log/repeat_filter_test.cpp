#include "internal/utils/log/repeat_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumo::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr auto kInterval = 10s;

// One call on the filter at a time since the start: a line offered (Admit) or an expiry
// (Expire, all or only the due intervals), with what the call must answer.
struct Step {
  std::chrono::milliseconds at;
  enum { kAdmit, kExpire, kExpireAll } op = kAdmit;
  std::string line;              // kAdmit only
  bool written = false;          // kAdmit only: what Admit answers
  std::vector<std::string> due;  // the lines the call hands out
};

Step Admit(std::chrono::milliseconds at, std::string line, bool written, std::vector<std::string> due = {}) {
  return {at, Step::kAdmit, std::move(line), written, std::move(due)};
}
Step Expire(std::chrono::milliseconds at, std::vector<std::string> due) {
  return {at, Step::kExpire, "", false, std::move(due)};
}
Step ExpireAll(std::chrono::milliseconds at, std::vector<std::string> due) {
  return {at, Step::kExpireAll, "", false, std::move(due)};
}

void Play(RepeatFilter& filter, const std::vector<Step>& steps) {
  const MonoTime start{};
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i << " at " << s.at.count() << "ms");
    std::vector<std::string> due;
    if (s.op == Step::kAdmit) {
      EXPECT_EQ(filter.Admit(s.line, start + s.at, due), s.written) << s.line;
    } else {
      filter.Expire(start + s.at, s.op == Step::kExpireAll, due);
    }
    EXPECT_THAT(due, ElementsAreArray(s.due));
  }
}

// A repeat run ends when its interval has passed: one line with the count stands for the lines
// held back, and a new interval begins at the moment the run was told.
TEST(RepeatFilter, RepeatRunsAndTheirSummaries) {
  const std::string full = "ERROR: write failed: no space left on device\n";
  const std::string fullRepeated = "ERROR: write failed: no space left on device (repeated ";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a line seen once is written and forgotten without a summary",
       {Admit(0ms, full, true), Expire(10s, {}), Admit(10s, full, true)}},
      {"repeats within the interval are counted and told when it ends",
       {Admit(0ms, full, true), Admit(1s, full, false), Admit(9999ms, full, false), Expire(9999ms, {}),
        Expire(10s, {fullRepeated + "2 times in the last 10s)\n"})}},
      {"the elapsed time is told in whole seconds of the run",
       {Admit(0ms, full, true), Admit(1s, full, false),
        Expire(14999ms, {fullRepeated + "1 times in the last 14s)\n"})}},
      {"the next interval starts where the summary was told",
       {Admit(0ms, full, true), Admit(5s, full, false),
        Expire(14s, {fullRepeated + "1 times in the last 14s)\n"}), Admit(15s, full, false),
        Admit(23s, full, false), Expire(23999ms, {}),
        Expire(24s, {fullRepeated + "2 times in the last 10s)\n"})}},
      {"an interval without repeats after a summary forgets the text",
       {Admit(0ms, full, true), Admit(1s, full, false),
        Expire(10s, {fullRepeated + "1 times in the last 10s)\n"}), Expire(20s, {}), Admit(21s, full, true)}},
      {"the line that makes a run due is told after its summary and counted in the next run",
       {Admit(0ms, full, true), Admit(2s, full, false),
        Admit(12s, full, false, {fullRepeated + "1 times in the last 12s)\n"}),
        Expire(22s, {fullRepeated + "1 times in the last 10s)\n"})}},
      {"another text brings out the due summary and is written",
       {Admit(0ms, full, true), Admit(2s, full, false),
        Admit(11s, "ERROR: other\n", true, {fullRepeated + "1 times in the last 11s)\n"})}},
      {"all: running runs are told and forgotten, so the text is written again",
       {Admit(0ms, full, true), Admit(1s, full, false), Admit(2s, full, false),
        ExpireAll(3500ms, {fullRepeated + "2 times in the last 3s)\n"}), Admit(4s, full, true)}},
      {"all: a text without repeats is forgotten silently",
       {Admit(0ms, full, true), ExpireAll(1s, {}), Admit(1s, full, true)}},
      {"a body without a line break gets one in its summary",
       {Admit(0ms, "ERROR: bare", true), Admit(1s, "ERROR: bare", false),
        Expire(10s, {"ERROR: bare (repeated 1 times in the last 10s)\n"})}},
      {"texts differing in their line break are different texts",
       {Admit(0ms, "ERROR: x\n", true), Admit(1s, "ERROR: x", true), Admit(2s, "ERROR: x", false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatFilter filter(kInterval);
    Play(filter, c.steps);
  }
}

// At the end (all), every run is told once, in the order of its text; a text without repeats
// goes silently.
TEST(RepeatFilter, EveryDueRunIsToldOnce) {
  RepeatFilter filter(kInterval);
  std::vector<std::string> due;
  const MonoTime t0{};
  for (const char* text : {"b\n", "a\n", "c\n"}) {
    ASSERT_TRUE(filter.Admit(text, t0, due));
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(filter.Admit("a\n", t0 + 1s, due));
  }
  EXPECT_FALSE(filter.Admit("b\n", t0 + 1s, due));
  filter.Expire(t0 + 5s, true, due);
  EXPECT_THAT(due,
              ElementsAre("a (repeated 3 times in the last 5s)\n", "b (repeated 1 times in the last 5s)\n"));
  EXPECT_TRUE(filter.Idle());
}

// Past maxTracked texts, lines of further texts are written unfiltered; a slot frees up when a
// followed text is forgotten.
TEST(RepeatFilter, UntrackedTextsAreWrittenUnfiltered) {
  RepeatFilter filter(kInterval, 2);
  const MonoTime t0{};
  std::vector<std::string> due;
  EXPECT_TRUE(filter.Idle());
  EXPECT_TRUE(filter.Admit("one\n", t0, due));
  EXPECT_FALSE(filter.Idle());
  EXPECT_TRUE(filter.Admit("two\n", t0 + 1s, due));
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(filter.Admit("three\n", t0 + 2s, due)) << "untracked, line " << i;
  }
  EXPECT_FALSE(filter.Admit("one\n", t0 + 3s, due));
  EXPECT_THAT(due, IsEmpty());
  // "two" is forgotten at 11 s (no repeats); "one" is told and followed anew.
  filter.Expire(t0 + 11s, false, due);
  EXPECT_THAT(due, ElementsAre("one (repeated 1 times in the last 11s)\n"));
  EXPECT_TRUE(filter.Admit("three\n", t0 + 12s, due));
  EXPECT_FALSE(filter.Admit("three\n", t0 + 13s, due)) << "followed now that a slot is free";
  due.clear();
  filter.Expire(t0 + 40s, false, due);
  filter.Expire(t0 + 60s, false, due);
  EXPECT_THAT(due, ElementsAre("three (repeated 1 times in the last 28s)\n"));
  EXPECT_TRUE(filter.Idle());
}

}  // namespace
}  // namespace lumo::log
