// The debug-mode profiling server: CPU profiles readable by pprof, memory figures and the
// thread list over HTTP. It is unauthenticated and shows process internals, so it listens
// on the loopback address only.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/utils/error.h"

namespace lumo::agent {

inline constexpr const char* DebugServerHost = "127.0.0.1";
inline constexpr int DebugServerPort = 6060;

// What one local user may hold of the agent: a connection is served by one of `workers`
// threads; at most `queued` more wait, accepted, for a thread. Beyond that, new connections
// stay in the kernel's listen queue, costing the agent no descriptor. A connection that sends
// nothing (or reads nothing) for `idle` is closed.
struct DebugServerLimits {
  size_t workers = 4;
  size_t queued = 12;
  std::chrono::seconds idle{5};
};

// Serves until stop is requested or the process ends. Returns an error when the port cannot be
// bound (taken by anyone, another agent included: the socket does not share its port) or
// serving stops. onListening runs once the socket is bound (tests use it).
//   GET /debug/pprof/profile?seconds=N  CPU profile of the next N seconds (default 30, at most 300)
//   GET /debug/pprof/heap               memory figures as text
//   GET /debug/pprof/threads            the process's threads as text
[[nodiscard]] Status ServeDebug(const std::string& host, int port,
                                const std::function<void()>& onListening = {}, std::stop_token stop = {},
                                const DebugServerLimits& limits = {});

}  // namespace lumo::agent
