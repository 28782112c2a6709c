// What the checks read from the service manager about the agent's unit.
#pragma once

#include <optional>
#include <string_view>

#include "internal/utils/clock.h"

namespace lumo::checker {

inline constexpr const char* AgentServiceName = "lumo_agent";

// When the agent's unit last became active, from `systemctl show`; nullopt when unknown.
std::optional<SysTime> getAgentStartTime();
// The value of `systemctl show ... --property=ActiveEnterTimestamp` output.
std::optional<SysTime> parseActiveEnterTimestamp(std::string_view output);

}  // namespace lumo::checker
