// The debug-mode profiling server: CPU profiles readable by pprof, memory figures and the
// thread list over HTTP. It is unauthenticated and shows process internals, so it listens
// on the loopback address only.
#pragma once

#include <functional>
#include <string>

#include "internal/utils/error.h"

namespace lumo::agent {

inline constexpr const char* DebugServerHost = "127.0.0.1";
inline constexpr int DebugServerPort = 6060;

// Serves until the process ends. Returns an error when the port cannot be bound or serving
// stops. onListening runs once the socket is bound (tests use it).
//   GET /debug/pprof/profile?seconds=N  CPU profile of the next N seconds (default 30, at most 300)
//   GET /debug/pprof/heap               memory figures as text
//   GET /debug/pprof/threads            the process's threads as text
[[nodiscard]] Status ServeDebug(const std::string& host, int port, const std::function<void()>& onListening = {});

}  // namespace lumo::agent
