#include "internal/utils/log/line_ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace lumo::log {
namespace {

using ::testing::ElementsAreArray;

// A line of a case: text, and whether it is an ERROR line.
struct Line {
  std::string text;
  bool error = false;
};

std::unique_ptr<LineRing> Ring(uint64_t size) {
  auto ring = LineRing::New(size);
  EXPECT_TRUE(ring.has_value()) << ring.error();
  return std::move(*ring);
}

void PlaceAll(LineRing& ring, const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    if (l.error) {
      ring.PlaceError(l.text);
    } else {
      ring.Place(l.text);
    }
  }
}

std::vector<std::string> DrainAll(LineRing& ring, uint64_t n = UINT64_MAX) {
  std::vector<std::string> out;
  ring.Drain(n, ring.Placed(), true, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

std::vector<Line> Infos(int from, int to) {
  std::vector<Line> lines;
  for (int i = from; i < to; i++) {
    lines.push_back({"i" + std::to_string(i)});
  }
  return lines;
}

// What one burst leaves to write and what it drops, ERROR lines among INFO lines.
TEST(LineRing, ErrorLinesAreNeverTheOnesDropped) {
  auto cat = [](std::vector<std::vector<Line>> parts) {
    std::vector<Line> all;
    for (auto& p : parts) {
      all.insert(all.end(), p.begin(), p.end());
    }
    return all;
  };
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<Line> lines;
    std::vector<std::string> want;
    uint64_t dropped;
  } cases[] = {
      {"room for all: line order",
       8,
       {{"i0"}, {"e1", true}, {"i2"}, {"e3", true}},
       {"i0", "e1", "i2", "e3"},
       0},
      {"INFO lines only: the newest ring's worth", 3, Infos(0, 7), {"i6", "i4", "i5"}, 4},
      {"errors far beyond the ring are all kept",
       2,
       {{"e0", true}, {"e1", true}, {"e2", true}, {"e3", true}, {"e4", true}},
       {"e0", "e1", "e2", "e3", "e4"},
       0},
      {"an error amid an overflow",
       4,
       cat({Infos(0, 6), {{"e6", true}}, Infos(7, 9)}),
       // Slots 0:i8 1:i5 2:i2 (e6 takes its number, not its place) 3:i7; e6 goes out at its number.
       {"i8", "i5", "i2", "i7", "e6"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = Ring(c.size);
    PlaceAll(*ring, c.lines);
    EXPECT_THAT(DrainAll(*ring), ElementsAreArray(c.want));
    EXPECT_EQ(ring->Dropped(), c.dropped);
    EXPECT_EQ(ring->Passed(), ring->Placed());
    EXPECT_TRUE(DrainAll(*ring).empty()) << "nothing written twice";
  }
}

// A drain of n slots writes the errors numbered within them and leaves the later ones queued.
TEST(LineRing, PartialDrainKeepsLaterErrorsQueued) {
  auto ring = Ring(8);
  PlaceAll(*ring, {{"i0"}, {"e1", true}, {"i2"}, {"e3", true}, {"i4"}});
  EXPECT_THAT(DrainAll(*ring, 2), ElementsAreArray({"i0", "e1"}));
  EXPECT_THAT(DrainAll(*ring, 2), ElementsAreArray({"i2", "e3"}));
  EXPECT_THAT(DrainAll(*ring), ElementsAreArray({"i4"}));
}

// Threads flood a small ring with INFO and ERROR lines while one thread drains it: every ERROR
// line is written exactly once, and every line is written or counted as dropped.
TEST(LineRing, ConcurrentFloodKeepsEveryError) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 4000;
  auto ring = Ring(16);
  const uint64_t droppedBefore = LineRing::DroppedInProcess();
  std::atomic<bool> done{false};
  std::vector<std::string> written;
  std::thread drainer([&] {
    auto write = [&](std::string_view line) { written.emplace_back(line); };
    while (!done.load()) {
      ring->Drain(64, ring->Placed(), true, write);
    }
    ring->Drain(UINT64_MAX, ring->Placed(), true, write);
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; t++) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        if (i % 10 == 0) {
          ring->PlaceError("E t" + std::to_string(t) + " n" + std::to_string(i));
        } else {
          ring->Place("I t" + std::to_string(t) + " n" + std::to_string(i));
        }
      }
    });
  }
  for (auto& p : producers) {
    p.join();
  }
  done = true;
  drainer.join();

  std::map<std::string, int> errors;
  size_t infos = 0;
  for (const std::string& line : written) {
    if (line.starts_with("E ")) {
      errors[line]++;
    } else {
      infos++;
    }
  }
  EXPECT_EQ(errors.size(), size_t{kThreads * kPerThread / 10});
  for (const auto& [line, n] : errors) {
    EXPECT_EQ(n, 1) << line;
  }
  EXPECT_EQ(infos + ring->Dropped(), size_t{kThreads * kPerThread * 9 / 10});
  EXPECT_EQ(LineRing::DroppedInProcess() - droppedBefore, ring->Dropped());
}

}  // namespace
}  // namespace lumo::log
