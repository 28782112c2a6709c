// What the checks read from the service manager about the agent's unit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/checker/checker.h"
#include "internal/utils/clock.h"
#include "internal/utils/error.h"

namespace lumo::checker {

inline constexpr const char* AgentServiceName = "lumo_agent";

// When the agent's unit last became active, from `systemctl show`; nullopt when unknown.
std::optional<SysTime> getAgentStartTime();
// The value of `systemctl show ... --property=ActiveEnterTimestamp` output.
std::optional<SysTime> parseActiveEnterTimestamp(std::string_view output);

// The settings of the agent's unit as systemd applies them: the unit file (opts.unitOverrideFile
// instead of opts.unitFile when it exists), then every drop-in "*.conf" of opts.unitDropInDirs
// in file-name order across the directories (a name in a later directory hides the same name
// in an earlier one). Lines are read with parseKeyValueLines; a later setting wins and an empty
// one ("CPUQuota=") resets the key to "". A missing drop-in directory is no error; an unreadable
// unit or drop-in file is ("open <path>: ...").
[[nodiscard]] Result<std::map<std::string, std::string>> readUnitSettings(const Options& opts);

// The agent's working directory: WorkingDirectory= of its unit settings (a leading "-" dropped),
// or "/" (systemd's default for system services) when it is not set, not an absolute path, or
// the unit cannot be read.
std::string agentWorkingDirectory(const Options& opts);

}  // namespace lumo::checker
