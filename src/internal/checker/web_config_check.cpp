/*
 * Turns the web configuration file named in the agent's configuration into at most one check item.
 * The file is first parsed into paths and a user count, then the paths it names are tested for
 * reading, and last the key's permission bits are examined. The first problem found ends the
 * check, so later steps rely on the earlier ones having passed.
 */
#include "internal/checker/web_config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "config/config_file.h"
#include "internal/checker/conf_text.h"
#include "internal/utils/format.h"

namespace lumo::checker {
namespace {

using models::CheckItem;

constexpr const char* itemName = "config.exporter.web_config";

// A missing key yields an invalid node on which IsScalar would throw, so IsDefined has to be asked
// first.
std::string scalarAt(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  return n.IsDefined() && n.IsScalar() ? n.Scalar() : "";
}

}  // namespace

Result<WebConfigFiles> ReadWebConfigFiles(const std::string& path) {
  auto text = config::ReadConfigFile(path);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto root = config::ParseConfigYAML(*text);
  if (!root) {
    return std::unexpected(root.error());
  }
  const bool tls = root->IsMap() && (*root)["tls_server_config"].IsDefined();
  const bool users = root->IsMap() && (*root)["basic_auth_users"].IsDefined();
  if (!tls && !users) {
    return std::unexpected(Error("the file sets neither tls_server_config nor basic_auth_users"));
  }
  WebConfigFiles files;
  const std::filesystem::path dir = std::filesystem::absolute(path).parent_path();
  // An empty name stays empty, or it would resolve to the directory and pass the missing-key test
  // below. An absolute p replaces dir; for /etc/web/web.yml, "../tls/a.crt" becomes
  // /etc/tls/a.crt.
  auto resolve = [&dir](const std::string& p) {
    return p.empty() ? p : (dir / p).lexically_normal().string();
  };
  if (tls) {
    const YAML::Node t = (*root)["tls_server_config"];
    if (t.IsMap()) {
      files.certFile = resolve(scalarAt(t, "cert_file"));
      files.keyFile = resolve(scalarAt(t, "key_file"));
      files.clientCaFile = resolve(scalarAt(t, "client_ca_file"));
    }
    if (files.certFile.empty() || files.keyFile.empty()) {
      return std::unexpected(Error("tls_server_config: cert_file or key_file is missing"));
    }
  }
  if (users) {
    const YAML::Node u = (*root)["basic_auth_users"];
    // A list or a scalar counts as zero users and is refused like an empty map.
    files.users = u.IsMap() ? u.size() : 0;
    if (files.users == 0) {
      return std::unexpected(Error("basic_auth_users has no users"));
    }
  }
  return files;
}

std::string KeyOpenToEveryone(const std::string& keyFile) {
  struct stat st {};
  if (keyFile.empty() || ::stat(keyFile.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) {
    return "";
  }
  // The mask drops the file type bits: st_mode 0100644 gives "mode 0644".
  return fmt::format("mode {:04o}", st.st_mode & 07777);
}

std::vector<CheckItem> checkWebConfig(const std::string& confFile) {
  auto v = getConfSectionValue(confFile, "exporter", "web_config_file");
  const std::string path = v ? std::string(TrimSpace(*v)) : "";
  if (path.empty()) {
    return {};
  }
  CheckItem item{itemName, models::ErrCodeWebConfigInvalid, "", {}};
  auto files = ReadWebConfigFiles(path);
  if (!files) {
    item.Message = fmt::format("web 配置文件 {} 无法加载（agent 将拒绝启动）: {}", path, files.error());
    return {item};
  }
  // Empty names are skipped: all three without TLS, or just client_ca_file when it is not set.
  // access() answers for the real user running this process, and errno must be read before another
  // call changes it.
  for (const auto& [key, file] :
       {std::pair{"cert_file", files->certFile}, std::pair{"key_file", files->keyFile},
        std::pair{"client_ca_file", files->clientCaFile}}) {
    if (!file.empty() && ::access(file.c_str(), R_OK) != 0) {
      item.Message = fmt::format("web 配置文件 {} 的 {} 不可读: {}: {}", path, key, file, ErrnoText(errno));
      return {item};
    }
  }
  if (std::string open = KeyOpenToEveryone(files->keyFile); !open.empty()) {
    item.ErrCode = models::ErrCodeWebConfigKeyOpen;
    item.Message =
        fmt::format("TLS 私钥 {} 所有用户可读（{}），应只允许 agent 读取（chmod 600）", files->keyFile, open);
    return {item};
  }
  item.ErrCode = models::ErrCodeOK;
  item.Message = fmt::format("web 配置文件正常: {}（TLS: {}, basic_auth 用户: {}）", path,
                             files->certFile.empty() ? "否" : "是", files->users);
  return {item};
}

}  // namespace lumo::checker
