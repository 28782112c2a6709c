// The release of the three programs: `-version` prints it, the agent logs it at start and
// reports it to the host agent, and the Debian package takes its version from it.
#pragma once

namespace lumo {

inline constexpr const char* Version = "3.0.1";

}  // namespace lumo
