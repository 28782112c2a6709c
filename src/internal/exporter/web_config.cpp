#include "internal/exporter/web_config.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/utils/format.h"

namespace lumo::exporter {
namespace {

std::string sslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return "unknown TLS library error";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Asks for a client certificate and accepts whatever is sent: the types that request or require
// a certificate without verifying it.
int acceptAny(int, X509_STORE_CTX*) {
  return 1;
}

Result<std::shared_ptr<SSL_CTX>> buildContext(const TlsSettings& t) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), CtxFree{});
  if (!ctx) {
    return std::unexpected(Errorf("create TLS context: {}", sslError()));
  }
  SSL_CTX_set_min_proto_version(ctx.get(), t.minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), t.maxVersion);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), t.certFile.c_str()) != 1) {
    return std::unexpected(Errorf("load cert_file {}: {}", t.certFile, sslError()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), t.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      return std::unexpected(
          Errorf("key_file {} does not match cert_file {}: {}", t.keyFile, t.certFile, sslError()));
    }
    return std::unexpected(Errorf("load key_file {}: {}", t.keyFile, sslError()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(
        Errorf("key_file {} does not match cert_file {}: {}", t.keyFile, t.certFile, sslError()));
  }
  if (!t.clientCaFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), t.clientCaFile.c_str(), nullptr) != 1) {
      return std::unexpected(Errorf("load client_ca_file {}: {}", t.clientCaFile, sslError()));
    }
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(t.clientCaFile.c_str())) {
      SSL_CTX_set_client_CA_list(ctx.get(), names);
    }
  }
  switch (t.clientAuth) {
    case ClientAuth::kNone:
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequest:
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, acceptAny);
      break;
    case ClientAuth::kRequireAny:
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
      break;
    case ClientAuth::kVerifyIfGiven:
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerify:
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return ctx;
}

// Identity of the files a context is built from: a replaced or rewritten file changes it.
std::string filesIdentity(const TlsSettings& t) {
  std::string out;
  for (const std::string* f : {&t.certFile, &t.keyFile, &t.clientCaFile}) {
    struct stat st {};
    if (f->empty() || stat(f->c_str(), &st) != 0) {
      out += "-;";
      continue;
    }
    out += fmt::format("{}:{}:{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') {
      return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
      return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
      return c - '0' + 52;
    }
    if (c == '+') {
      return 62;
    }
    if (c == '/') {
      return 63;
    }
    return -1;
  };
  while (!in.empty() && in.back() == '=') {
    in.remove_suffix(1);
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

bool bcryptHash(std::string_view h) {
  return h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$");
}

// crypt_r with the stored hash as setting; true when the result equals the hash.
bool passwordMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* got = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (got == nullptr || got[0] == '*' || std::strlen(got) != hash.size()) {
    return false;
  }
  return CRYPTO_memcmp(got, hash.data(), hash.size()) == 0;
}

Result<ClientAuth> parseClientAuth(const std::string& v) {
  static const std::map<std::string, ClientAuth, std::less<>> kTypes = {
      {"NoClientCert", ClientAuth::kNone},
      {"RequestClientCert", ClientAuth::kRequest},
      {"RequireAnyClientCert", ClientAuth::kRequireAny},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
  };
  if (v.empty()) {
    return ClientAuth::kNone;
  }
  auto it = kTypes.find(v);
  if (it == kTypes.end()) {
    return std::unexpected(
        Errorf("tls_server_config.client_auth_type {}: want NoClientCert, RequestClientCert, "
               "RequireAnyClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert",
               Quote(v)));
  }
  return it->second;
}

Result<int> parseVersion(const char* key, const std::string& v, int absent) {
  static const std::map<std::string, int, std::less<>> kVersions = {{"TLS10", TLS1_VERSION},
                                                                    {"TLS11", TLS1_1_VERSION},
                                                                    {"TLS12", TLS1_2_VERSION},
                                                                    {"TLS13", TLS1_3_VERSION}};
  if (v.empty()) {
    return absent;
  }
  auto it = kVersions.find(v);
  if (it == kVersions.end()) {
    return std::unexpected(
        Errorf("tls_server_config.{} {}: want TLS10, TLS11, TLS12 or TLS13", key, Quote(v)));
  }
  return it->second;
}

Status onlyKeys(const YAML::Node& map, std::string_view where,
                const std::set<std::string, std::less<>>& known) {
  if (!map.IsMap()) {
    return std::unexpected(Errorf("{} is not a mapping", where));
  }
  for (const auto& kv : map) {
    const std::string key = kv.first.as<std::string>();
    if (!known.contains(key)) {
      return std::unexpected(Errorf("{}{}{} is not a supported key", where, where.empty() ? "" : ".", key));
    }
  }
  return {};
}

std::string scalarOf(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) {
    return {};
  }
  return n.as<std::string>();
}

Result<std::shared_ptr<WebConfig>> parse(const std::string& path, const std::filesystem::path& dir,
                                         std::shared_ptr<WebConfig> out, std::optional<TlsSettings>& tls,
                                         std::map<std::string, std::string, std::less<>>& users) {
  // A file that configures nothing would serve plain HTTP to everyone: an emptied or truncated
  // file must not turn the protection off, so it is refused like a file that does not parse.
  YAML::Node root = YAML::LoadFile(path);
  if (!root.IsDefined() || root.IsNull() || (root.IsMap() && root.size() == 0)) {
    return std::unexpected(Errorf("the file sets neither tls_server_config nor basic_auth_users"));
  }
  if (auto st = onlyKeys(root, "", {"tls_server_config", "basic_auth_users"}); !st) {
    return std::unexpected(st.error());
  }
  if (const YAML::Node t = root["tls_server_config"]; t.IsDefined()) {
    if (t.IsNull() || (t.IsMap() && t.size() == 0)) {
      return std::unexpected(Errorf("tls_server_config is empty: cert_file and key_file are missing"));
    }
    if (auto st = onlyKeys(
            t, "tls_server_config",
            {"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version", "max_version"});
        !st) {
      return std::unexpected(st.error());
    }
    TlsSettings s;
    auto resolve = [&dir](const std::string& f) {
      return f.empty() ? f : (dir / f).lexically_normal().string();
    };
    s.certFile = resolve(scalarOf(t, "cert_file"));
    s.keyFile = resolve(scalarOf(t, "key_file"));
    s.clientCaFile = resolve(scalarOf(t, "client_ca_file"));
    auto auth = parseClientAuth(scalarOf(t, "client_auth_type"));
    auto minV = parseVersion("min_version", scalarOf(t, "min_version"), TLS1_2_VERSION);
    auto maxV = parseVersion("max_version", scalarOf(t, "max_version"), 0);
    if (!auth || !minV || !maxV) {
      return std::unexpected(!auth ? auth.error() : !minV ? minV.error() : maxV.error());
    }
    s.clientAuth = *auth;
    s.minVersion = *minV;
    s.maxVersion = *maxV;
    if (s.certFile.empty() || s.keyFile.empty()) {
      return std::unexpected(Errorf("tls_server_config: {} missing", s.certFile.empty() && s.keyFile.empty()
                                                                         ? "cert_file and key_file are"
                                                                     : s.certFile.empty() ? "cert_file is"
                                                                                          : "key_file is"));
    }
    const bool verifies =
        s.clientAuth == ClientAuth::kVerifyIfGiven || s.clientAuth == ClientAuth::kRequireAndVerify;
    if (verifies && s.clientCaFile.empty()) {
      return std::unexpected(Errorf("tls_server_config: client_auth_type {} needs client_ca_file",
                                    scalarOf(t, "client_auth_type")));
    }
    if (!s.clientCaFile.empty() && s.clientAuth == ClientAuth::kNone) {
      return std::unexpected(
          Errorf("tls_server_config: client_ca_file is set but client_auth_type is NoClientCert"));
    }
    if (s.maxVersion != 0 && s.maxVersion < s.minVersion) {
      return std::unexpected(Errorf("tls_server_config: max_version is below min_version"));
    }
    tls = std::move(s);
  }
  if (const YAML::Node u = root["basic_auth_users"]; u.IsDefined()) {
    // Users named but none given is a mistake, never an open endpoint.
    if (u.IsNull() || (u.IsMap() && u.size() == 0)) {
      return std::unexpected(
          Errorf("basic_auth_users has no users (remove the key to serve without authentication)"));
    }
    if (!u.IsMap()) {
      return std::unexpected(Errorf("basic_auth_users is not a mapping"));
    }
    for (const auto& kv : u) {
      const std::string name = kv.first.as<std::string>();
      const std::string hash = kv.second.IsNull() ? std::string() : kv.second.as<std::string>();
      if (name.empty() || name.find(':') != std::string::npos) {
        return std::unexpected(Errorf("basic_auth_users: user name {} is empty or holds ':'", Quote(name)));
      }
      // crypt returns a string starting with '*' for a setting it cannot use.
      auto data = std::make_unique<crypt_data>();
      const char* check = bcryptHash(hash) ? crypt_r("", hash.c_str(), data.get()) : nullptr;
      if (check == nullptr || check[0] == '*') {
        return std::unexpected(Errorf("basic_auth_users.{}: not a bcrypt hash ($2a$, $2b$ or $2y$)", name));
      }
      users.emplace(name, hash);
    }
  }
  return out;
}

}  // namespace

WebConfig::~WebConfig() = default;

Result<std::shared_ptr<const WebConfig>> WebConfig::Load(const std::string& path) {
  auto fail = [&path](const Error& why) { return std::unexpected(Errorf("web config {}: {}", path, why)); };
  std::shared_ptr<WebConfig> out(new WebConfig());
  out->path_ = path;
  if (access(path.c_str(), R_OK) != 0) {
    return fail(SysError("open", path, errno));
  }
  try {
    auto parsed = parse(path, std::filesystem::absolute(path).parent_path(), out, out->tls_, out->users_);
    if (!parsed) {
      return fail(parsed.error());
    }
  } catch (const YAML::Exception& e) {
    return fail(Errorf("{}", e.what()));
  }
  if (out->tls_) {
    std::string error;
    if (!out->Context(&error) || !error.empty()) {
      return fail(Errorf("{}", error));
    }
  }
  return std::shared_ptr<const WebConfig>(std::move(out));
}

bool WebConfig::Authorized(std::string_view authorization) const {
  if (users_.empty()) {
    return true;
  }
  constexpr std::string_view kScheme = "Basic ";
  std::optional<std::string> decoded;
  if (authorization.size() > kScheme.size() &&
      strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) == 0) {
    decoded = base64Decode(authorization.substr(kScheme.size()));
  }
  std::string name, password;
  if (decoded) {
    const size_t colon = decoded->find(':');
    if (colon != std::string::npos) {
      name = decoded->substr(0, colon);
      password = decoded->substr(colon + 1);
    }
  }
  auto it = users_.find(name);
  const bool known = it != users_.end();
  // An unknown name is checked against a configured hash, so that it costs as much as a wrong
  // password.
  const bool matches = passwordMatches(password, known ? it->second : users_.begin()->second);
  return known && matches;
}

std::shared_ptr<SSL_CTX> WebConfig::Context(std::string* error) const {
  if (!tls_) {
    return nullptr;
  }
  const std::string files = filesIdentity(*tls_);
  std::lock_guard lock(mu_);
  if (files == filesSeen_) {
    return context_;
  }
  filesSeen_ = files;
  auto built = buildContext(*tls_);
  if (!built) {
    if (error != nullptr) {
      *error = built.error().message();
    }
    return context_;
  }
  context_ = std::move(*built);
  return context_;
}

}  // namespace lumo::exporter
