// The endpoint's web configuration file (exporter.web_config_file) as the check and the
// agent's start read it: which files it names, and whether its TLS key is open to every user.
//
// Only what the check needs is read here, with the same YAML reader as the configuration: the
// agent's own loader (internal/exporter/web_config.h) lives in the exporter's library beside
// its server, which the check tool does not link. The agent still refuses at start what that
// loader refuses (bad keys, hashes, a key that does not match its certificate); this reader
// refuses what it can see without it: a file that does not read or parse, one that sets
// neither TLS nor users, a TLS section without cert_file or key_file, no users under
// basic_auth_users.
#pragma once

#include <cstddef>
#include <string>

#include "internal/models/check_result.h"
#include "internal/utils/error.h"

namespace lumo::checker {

struct WebConfigFiles {
  // Absolute, relative paths resolved from the web configuration file's directory; empty when
  // the file has no TLS section (clientCaFile: when it names none).
  std::string certFile;
  std::string keyFile;
  std::string clientCaFile;
  size_t users = 0;  // entries of basic_auth_users
};

// Errors: ReadConfigFile's and ParseConfigYAML's, "the file sets neither tls_server_config nor
// basic_auth_users", "tls_server_config: cert_file or key_file is missing", "basic_auth_users
// has no users".
[[nodiscard]] Result<WebConfigFiles> ReadWebConfigFiles(const std::string& path);

// "" when the key file is not readable by every user (or cannot be looked at), else why:
// "mode 0644".
std::string KeyOpenToEveryone(const std::string& keyFile);

// Item config.exporter.web_config for the web configuration file named by the agent's
// configuration; none when it names none.
std::vector<models::CheckItem> checkWebConfig(const std::string& confFile);

}  // namespace lumo::checker
