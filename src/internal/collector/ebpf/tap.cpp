// lumo_ebpf_tap: loads the probes beside whatever else runs and counts the records they make, by
// sender address and interval; the test reader of the eBPF end-to-end tests, which holds each
// address of its traffic, IPv6 included, to exact counts without going through the agent.
//
//   lumo_ebpf_tap [-send_path auto|tstamp|trace] [-addr A]... [-stop_file F] [-seconds S]
//
// Prints "ebpf stages: <plan>" once attached, then reads until F exists, S seconds pass or
// SIGTERM/SIGINT comes, and prints one line "<sender address> <interval> <count> <average µs>"
// per address given with -addr (every address when none is given) and interval with records,
// one line
// "counter <key> <value>" per probe counter of its own load, and "bad <n>" for bytes that were
// no record. Exit status 0, 1 when the probes cannot be loaded, 2 on a usage error.
#include <arpa/inet.h>
#include <poll.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/collector/ebpf/source.h"
#include "internal/models/models.h"
#include "internal/models/record_layout.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
  stopRequested = 1;
}

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: lumo_ebpf_tap [-send_path auto|tstamp|trace] [-addr A]... [-stop_file F] [-seconds S]\n");
  std::exit(2);
}

std::string addrText(int family, const uint8_t* p) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, p, text, sizeof text);
  return text;
}

struct Tally {
  uint64_t count = 0;
  uint64_t latencyNs = 0;
};

struct Counts {
  std::map<std::pair<std::string, std::string>, Tally> byAddress;
  uint64_t bad = 0;

  // Walks whole records: version 102 of 40 bytes, version 106 of 80.
  void Add(const uint8_t* p, size_t n) {
    namespace m = lumo::models;
    size_t i = 0;
    while (i < n) {
      const uint8_t* r = p + i;
      const bool v4 = n - i >= m::BlockSizeDelta && r[0] == m::recordStartMarker &&
                      r[m::versionOffset] == m::RelayVersionDelta &&
                      r[m::endMarkerOffset] == m::recordEndMarker;
      const bool v6 = n - i >= m::BlockSizeDelta6 && r[0] == m::recordStartMarker &&
                      r[m::versionOffset] == m::RelayVersionDelta6 &&
                      r[m::endMarker6Offset] == m::recordEndMarker;
      if (!v4 && !v6) {
        bad++;
        i++;
        continue;
      }
      const auto ending = m::IntervalEndingAt(static_cast<m::StageType>(r[m::stageOffset]));
      const std::string interval = ending ? std::string(m::Name(*ending)) : "none";
      const std::string sender =
          v6 ? addrText(AF_INET6, r + m::srcAddr6Offset) : addrText(AF_INET, r + m::srcAddrOffset);
      Tally& t = byAddress[{sender, interval}];
      t.count++;
      t.latencyNs += m::LoadLE64(r + m::latencyOffset);
      i += v6 ? m::BlockSizeDelta6 : m::BlockSizeDelta;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  namespace ebpf = lumo::collector::ebpf;
  ebpf::Options options;
  std::set<std::string> wanted;
  std::string stopFile;
  double seconds = 0;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      usage();
    }
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "-send_path") {
      auto p = ebpf::ParseSendPath(value);
      if (!p) {
        usage();
      }
      options.sendPath = *p;
    } else if (flag == "-addr") {
      wanted.insert(value);
    } else if (flag == "-stop_file") {
      stopFile = value;
    } else if (flag == "-seconds") {
      seconds = std::atof(value.c_str());
    } else {
      usage();
    }
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  auto source = ebpf::Source::Open(options);
  if (!source) {
    std::fprintf(stderr, "lumo_ebpf_tap: %s\n", source.error().message().c_str());
    return 1;
  }
  std::printf("ebpf stages: %s\n", (*source)->GetPlan().Summary().c_str());
  std::fflush(stdout);

  Counts counts;
  std::vector<uint8_t> buf(256 << 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto done = [&] {
    return stopRequested != 0 || (!stopFile.empty() && ::access(stopFile.c_str(), F_OK) == 0) ||
           (seconds > 0 && std::chrono::steady_clock::now() >= deadline);
  };
  while (true) {
    const bool last = done();
    // The last pass takes what still waits in the batches and the rings.
    size_t n = 0;
    do {
      n = (*source)->Read(buf.data(), buf.size());
      counts.Add(buf.data(), n);
    } while (n > 0);
    if (last) {
      break;
    }
    pollfd p{.fd = (*source)->PollFd(), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, 5);
  }
  // Batches younger than their age limit stay; one more read after it has passed empties them.
  ::usleep(static_cast<useconds_t>(LUMO_BATCH_AGE_NS / 1000 + 1000));
  for (size_t n = 1; n > 0;) {
    n = (*source)->Read(buf.data(), buf.size());
    counts.Add(buf.data(), n);
  }

  for (const auto& [key, t] : counts.byAddress) {
    if (wanted.empty() || wanted.contains(key.first)) {
      std::printf("%s %s %llu %.1f\n", key.first.c_str(), key.second.c_str(),
                  static_cast<unsigned long long>(t.count),
                  static_cast<double>(t.latencyNs) / 1000.0 / static_cast<double>(t.count));
    }
  }
  const auto counters = (*source)->Counters();
  for (size_t i = 0; i < counters.size(); i++) {
    std::printf("counter %s %llu\n", std::string(ebpf::CounterKeys[i]).c_str(),
                static_cast<unsigned long long>(counters[i]));
  }
  std::printf("bad %llu\n", static_cast<unsigned long long>(counts.bad));
  return 0;
}
