#include "internal/utils/time_grid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/utils/format.h"

namespace lumo::utils {
namespace {

using namespace std::chrono;

// Runs a test body with TZ set to zone, restoring the previous value afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      saved_ = tz;
    }
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  // A local wall-clock time; isdst picks the earlier (1) or later (0) of a repeated hour,
  // -1 lets the zone decide.
  static SysTime Local(int y, int mo, int d, int h, int mi, int s, int isdst = -1) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = isdst;
    return SysTime(seconds(mktime(&t)));
  }
  static std::string Show(SysTime t) { return FormatRFC3339(t); }

  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, BoundariesOnTheGridFromLocalMidnight) {
  // Times are built after the zone is set, hence the lambda per case.
  struct Case {
    const char* name;
    const char* zone;
    std::function<std::tuple<SysTime, nanoseconds, SysTime>()> make;  // now, interval, want
  };
  std::vector<Case> cases = {
      {"mid-interval", "Asia/Shanghai",
       [] {
         return std::tuple{Local(2024, 5, 6, 10, 7, 30), nanoseconds(minutes(5)),
                           Local(2024, 5, 6, 10, 10, 0)};
       }},
      {"exactly on a boundary", "Asia/Shanghai",
       [] {
         return std::tuple{Local(2024, 5, 6, 10, 10, 0), nanoseconds(minutes(5)),
                           Local(2024, 5, 6, 10, 15, 0)};
       }},
      {"just before a boundary", "Asia/Shanghai",
       [] {
         return std::tuple{Local(2024, 5, 6, 10, 9, 59) + milliseconds(999), nanoseconds(minutes(5)),
                           Local(2024, 5, 6, 10, 10, 0)};
       }},
      {"last interval of the day ends at next midnight", "Asia/Shanghai",
       [] {
         return std::tuple{Local(2024, 5, 6, 23, 58, 0), nanoseconds(minutes(5)), Local(2024, 5, 7, 0, 0, 0)};
       }},
      {"midnight itself", "Asia/Shanghai",
       [] {
         return std::tuple{Local(2024, 5, 6, 0, 0, 0), nanoseconds(minutes(1)), Local(2024, 5, 6, 0, 1, 0)};
       }},
      {"zero interval counts as one minute", "Asia/Shanghai",
       [] {
         return std::tuple{Local(2024, 5, 6, 10, 7, 30), nanoseconds(0), Local(2024, 5, 6, 10, 8, 0)};
       }},
      {"negative interval counts as one minute", "UTC",
       [] {
         return std::tuple{Local(2024, 5, 6, 10, 7, 30), nanoseconds(-minutes(3)),
                           Local(2024, 5, 6, 10, 8, 0)};
       }},
      {"4 minutes", "UTC",
       [] {
         return std::tuple{Local(2024, 5, 6, 10, 7, 30), nanoseconds(minutes(4)),
                           Local(2024, 5, 6, 10, 8, 0)};
       }},
      // New York springs forward at 02:00 -> 03:00 on 2024-03-10: a 23-hour day.
      {"after the spring-forward gap", "America/New_York",
       [] {
         return std::tuple{Local(2024, 3, 10, 3, 7, 30), nanoseconds(minutes(5)),
                           Local(2024, 3, 10, 3, 10, 0)};
       }},
      {"the boundary that falls into the gap", "America/New_York",
       [] {
         return std::tuple{Local(2024, 3, 10, 1, 58, 0), nanoseconds(minutes(5)),
                           Local(2024, 3, 10, 3, 0, 0)};
       }},
      {"end of the 23-hour day", "America/New_York",
       [] {
         return std::tuple{Local(2024, 3, 10, 23, 57, 0), nanoseconds(minutes(5)),
                           Local(2024, 3, 11, 0, 0, 0)};
       }},
      // New York falls back at 02:00 EDT -> 01:00 EST on 2024-11-03: 01:xx happens twice.
      {"first 01:07:30 (daylight time)", "America/New_York",
       [] {
         return std::tuple{Local(2024, 11, 3, 1, 7, 30, 1), nanoseconds(minutes(5)),
                           Local(2024, 11, 3, 1, 10, 0, 1)};
       }},
      {"second 01:07:30 (standard time)", "America/New_York",
       [] {
         return std::tuple{Local(2024, 11, 3, 1, 7, 30, 0), nanoseconds(minutes(5)),
                           Local(2024, 11, 3, 1, 10, 0, 0)};
       }},
      {"end of the 25-hour day", "America/New_York",
       [] {
         return std::tuple{Local(2024, 11, 3, 23, 58, 0), nanoseconds(minutes(5)),
                           Local(2024, 11, 4, 0, 0, 0)};
       }},
      // Sao Paulo skipped midnight itself (00:00 -> 01:00) on 2018-11-04: the day starts at 01:00.
      {"day whose midnight does not exist", "America/Sao_Paulo",
       [] {
         return std::tuple{Local(2018, 11, 4, 1, 2, 0), nanoseconds(minutes(5)), Local(2018, 11, 4, 1, 5, 0)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.zone);
    UseZone(c.zone);
    auto [now, interval, want] = c.make();
    SysTime got = NextAlignedBoundary(now, interval);
    EXPECT_EQ(got, want) << "now " << Show(now) << " got " << Show(got) << " want " << Show(want);
  }
}

TEST_F(ZoneTest, EveryBoundaryOfADstDayIsOnTheLocalGrid) {
  struct Day {
    const char* zone;
    int y, mo, d;
  };
  // Days with a change: one hour forward, one hour back, and Lord Howe's half hour.
  std::vector<Day> days = {{"America/New_York", 2024, 3, 10},
                           {"America/New_York", 2024, 11, 3},
                           {"Europe/Berlin", 2024, 3, 31},
                           {"Australia/Lord_Howe", 2024, 4, 7},
                           {"Australia/Lord_Howe", 2024, 10, 6}};
  for (const auto& day : days) {
    UseZone(day.zone);
    for (int step : {1, 2, 3, 5}) {
      SCOPED_TRACE(fmt::format("{} {}-{}-{} every {}m", day.zone, day.y, day.mo, day.d, step));
      SysTime t = Local(day.y, day.mo, day.d, 0, 0, 0) - minutes(7);
      SysTime end = t + hours(26);
      int count = 0;
      while (t < end) {
        SysTime next = NextAlignedBoundary(t, minutes(step));
        ASSERT_GT(next, t);
        ASSERT_LE(next - t, minutes(step));
        time_t secs = system_clock::to_time_t(next);
        tm local{};
        localtime_r(&secs, &local);
        ASSERT_EQ(local.tm_sec, 0) << Show(next);
        ASSERT_EQ(local.tm_min % step, 0) << Show(next);
        t = next;
        count++;
      }
      EXPECT_GT(count, 0);
    }
  }
}

// The round loop and the kernel status task ask for boundaries at the same moments. Without
// TZ (as under systemd) libc rebuilds its zone state on every call, so the calls must not
// overlap; ThreadSanitizer reports it when they do.
TEST_F(ZoneTest, BoundariesFromSeveralThreadsAgree) {
  unsetenv("TZ");
  tzset();
  const SysTime now = SysTime(seconds(1711888496));
  const SysTime want = NextAlignedBoundary(now, minutes(5));
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; n++) {
        if (NextAlignedBoundary(now, minutes(5)) != want) {
          wrong++;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace lumo::utils
