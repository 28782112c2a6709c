/*
 * Turns a YAML file into the TLS context and password checks of an HTTP endpoint. Load reads and
 * parses the file, prepares dummy bcrypt settings and builds a first context, so a bad setting is
 * refused before the object is handed out. For a request, Check answers from two caches without
 * hashing, and Verify does the bcrypt work and fills those caches; Authorized chains the two.
 * Context compares the certificate files with those last seen and rebuilds when they differ. The
 * caches and the context have separate mutexes, so building a context does not hold up cache
 * lookups.
 */
#include "internal/exporter/web_config.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <array>
#include <charconv>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/utils/format.h"

namespace lumo::exporter {
namespace {

// Reports the oldest queued error, then empties OpenSSL's per-thread queue so that leftovers are
// not blamed on a later call.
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
  // Returning 1 makes OpenSSL go on with the handshake even where its own chain check failed.
  return 1;
}

// Builds a complete context or returns an error; a partly configured one is released by the
// shared_ptr. The certificate must be loaded before the key, because OpenSSL compares a new key
// with the certificate already present.
Result<std::shared_ptr<SSL_CTX>> buildContext(const TlsSettings& t) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), CtxFree{});
  if (!ctx) {
    return std::unexpected(Errorf("create TLS context: {}", sslError()));
  }
  SSL_CTX_set_min_proto_version(ctx.get(), t.minVersion);
  // A maximum of 0 means the highest version the library supports.
  SSL_CTX_set_max_proto_version(ctx.get(), t.maxVersion);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), t.certFile.c_str()) != 1) {
    return std::unexpected(Errorf("load cert_file {}: {}", t.certFile, sslError()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), t.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Peeking leaves the error in the queue, so sslError can still fetch its text. A mismatch gets
    // its own message because the key file itself was readable.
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
    // This fills the trust store that client chains are checked against. The name list below is
    // separate: it is sent to clients to help them choose a certificate.
    if (SSL_CTX_load_verify_locations(ctx.get(), t.clientCaFile.c_str(), nullptr) != 1) {
      return std::unexpected(Errorf("load client_ca_file {}: {}", t.clientCaFile, sslError()));
    }
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(t.clientCaFile.c_str())) {
      // The context takes ownership of the list, so it must not be freed here.
      SSL_CTX_set_client_CA_list(ctx.get(), names);
    }
  }
  // SSL_VERIFY_PEER asks for a certificate and FAIL_IF_NO_PEER_CERT refuses a client that sends
  // none. The callback decides about the chain: acceptAny overrides a failed check, null lets it
  // end the handshake. With kVerifyIfGiven, a client without a certificate gets in, but one with
  // an untrusted certificate does not.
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
    // An unset or unreadable file still takes a slot, so a file that appears or vanishes changes
    // the result too. stat follows symbolic links, so pointing a link at another file also counts
    // as a change.
    if (f->empty() || stat(f->c_str(), &st) != 0) {
      out += "-;";
      continue;
    }
    out += fmt::format("{}:{}:{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are there. For "YTpi" the
// pending bits go 6, 12 to 4, 10 to 2, 8 to 0, giving the three bytes "a:b". A character outside
// the alphabet, including a space or an inner '=', gives nullopt.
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
    // Used bits are not cleared: the unsigned shift pushes them off the top and the mask below
    // picks out the byte. At most 12 bits are pending, so 32 are plenty.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The cost of a bcrypt hash ("$2b$10$..." is 10); 0 when it is not one.
int bcryptCost(std::string_view h) {
  // The length test comes first because h[6] and the digit range below rely on it.
  if (h.size() < 7 || !(h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$")) ||
      h[6] != '$') {
    return 0;
  }
  int cost = 0;
  auto [end, ec] = std::from_chars(h.data() + 4, h.data() + 6, cost);
  // Both characters must be digits: for "1x" from_chars succeeds with 1 but stops early, so the
  // end test turns it into 0.
  return ec == std::errc() && end == h.data() + 6 ? cost : 0;
}

// "Basic base64(user:password)" decoded to "user:password"; nullopt for any other form.
std::optional<std::string> basicCredentials(std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  // The scheme matches in any letter case. The length test keeps the comparison inside the view
  // and refuses a header with nothing after the scheme.
  if (authorization.size() <= kScheme.size() ||
      strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0) {
    return std::nullopt;
  }
  auto decoded = base64Decode(authorization.substr(kScheme.size()));
  // Verify splits at the colon without looking for a missing one, so it must be ensured here.
  if (!decoded || decoded->find(':') == std::string::npos) {
    return std::nullopt;
  }
  return decoded;
}

using CacheKey = std::array<unsigned char, 32>;

// Keys in the order they came, dropping the oldest beyond the bound.
class KeySet {
 public:
  // The set answers lookups and the deque remembers arrival order; both hold the same keys. There
  // is no locking inside, so callers hold the mutex of Caches.
  explicit KeySet(size_t bound) : bound_(bound) {}
  bool Contains(const CacheKey& k) const { return keys_.contains(k); }
  void Add(const CacheKey& k) {
    // A key added again keeps its old place, so eviction goes by first arrival, not last use. With
    // a bound of 2, adding A, B, A, C drops A.
    if (!keys_.insert(k).second) {
      return;
    }
    order_.push_back(k);
    if (order_.size() > bound_) {
      keys_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  size_t bound_;
  std::set<CacheKey> keys_;
  std::deque<CacheKey> order_;
};

Result<ClientAuth> parseClientAuth(const std::string& v) {
  static const std::map<std::string, ClientAuth, std::less<>> kTypes = {
      {"NoClientCert", ClientAuth::kNone},
      {"RequestClientCert", ClientAuth::kRequest},
      {"RequireAnyClientCert", ClientAuth::kRequireAny},
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
  };
  // An absent key arrives as an empty string and means that no certificate is asked for.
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

// The absent value is what a missing key yields; key itself serves only the error text.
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

// Refuses unknown keys so that a misspelt setting is reported instead of silently ignored. An
// empty where stands for the top level and leaves out the leading dot.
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

// An absent key and a null value both give an empty string. A list or mapping makes as() throw,
// which Load turns into an error.
std::string scalarOf(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) {
    return {};
  }
  return n.as<std::string>();
}

// Fills tls and users as it goes, so after an error they may hold part of the file; Load then
// discards the whole object.
Status parse(const std::string& text, const std::filesystem::path& dir, std::optional<TlsSettings>& tls,
             std::map<std::string, std::string, std::less<>>& users) {
  // A file that configures nothing would serve plain HTTP to everyone: an emptied or truncated
  // file must not turn the protection off, so it is refused like a file that does not parse.
  YAML::Node root = YAML::Load(text);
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
    // Relative names count from the directory of the config file: with /etc/app, "../tls/a.pem"
    // becomes /etc/tls/a.pem, while an absolute name replaces the directory. An empty name must
    // stay empty, or it would become the directory and pass the missing-file checks below.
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
    // Without a certificate request the CA file would have no effect, so this combination is
    // refused as a mistake.
    if (!s.clientCaFile.empty() && s.clientAuth == ClientAuth::kNone) {
      return std::unexpected(
          Errorf("tls_server_config: client_ca_file is set but client_auth_type is NoClientCert"));
    }
    // Zero is no upper limit and is left out of the comparison. The default minimum counts too:
    // max_version TLS11 alone is refused, as min_version is then TLS12.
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
      // Basic credentials are split at the first colon, so a name holding one could not log in.
      if (name.empty() || name.find(':') != std::string::npos) {
        return std::unexpected(Errorf("basic_auth_users: user name {} is empty or holds ':'", Quote(name)));
      }
      // crypt returns a string starting with '*' for a setting it cannot use.
      auto data = std::make_unique<crypt_data>();
      // The cost test comes first because crypt_r accepts other hash schemes as well. The trial
      // then runs one full hash per user, so loading takes longer with more users and higher
      // costs.
      const char* check = bcryptCost(hash) != 0 ? crypt_r("", hash.c_str(), data.get()) : nullptr;
      if (check == nullptr || check[0] == '*') {
        return std::unexpected(Errorf("basic_auth_users.{}: not a bcrypt hash ($2a$, $2b$ or $2y$)", name));
      }
      users.emplace(name, hash);
    }
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(SysError("open", path, errno));
  }
  std::ostringstream text;
  // An empty file sets the fail bit on text only and yields an empty string, which parse refuses.
  text << in.rdbuf();
  if (in.bad()) {
    return std::unexpected(SysError("read", path, errno));
  }
  return text.str();
}

}  // namespace

// Remembers the outcome of past checks by digest, not by password. mu guards the two sets; salt is
// written only during construction, so Key needs no lock. Failures have their own set, so a flood
// of wrong passwords cannot push out granted entries.
struct WebConfig::Caches {
  CacheKey salt{};
  std::mutex mu;
  KeySet granted{PasswordCacheSize};
  KeySet denied{FailedCacheSize};

  // Salted, so that a memory dump does not give a fast way to test guesses.
  CacheKey Key(std::string_view credentials) const {
    CacheKey out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(ctx, credentials.data(), credentials.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &n) != 1) {
      // Out of memory in the digest: a key no credentials share, so nothing is remembered for
      // them and every check is a full one.
      RAND_bytes(out.data(), static_cast<int>(out.size()));
    }
    // Freeing null is allowed, so a failed allocation can share this path.
    EVP_MD_CTX_free(ctx);
    return out;
  }
};

// Each object starts with empty caches, so a password changed in the file is not granted from
// results of the previous configuration.
WebConfig::WebConfig() : caches_(std::make_unique<Caches>()) {
  if (RAND_bytes(caches_->salt.data(), static_cast<int>(caches_->salt.size())) != 1) {
    // Without randomness the keys are still distinct per credentials; only the salt is fixed.
    caches_->salt.fill(0);
  }
}

// Defined here because the unique_ptr needs the complete Caches type to destroy it.
WebConfig::~WebConfig() = default;

Result<std::shared_ptr<const WebConfig>> WebConfig::Load(const std::string& path,
                                                         std::shared_ptr<const WebConfig> current) {
  auto fail = [&path](const Error& why) { return std::unexpected(Errorf("web config {}: {}", path, why)); };
  // access sets errno dependably, which opening a stream is not required to do.
  if (access(path.c_str(), R_OK) != 0) {
    return fail(SysError("open", path, errno));
  }
  auto text = readFile(path);
  if (!text) {
    return fail(text.error());
  }
  // Unchanged text keeps the current object with its caches and work counters. Changed certificate
  // files do not matter here, since Context notices them by itself.
  if (current && current->path_ == path && current->text_ == *text) {
    return current;
  }
  std::shared_ptr<WebConfig> out(new WebConfig());
  out->path_ = path;
  out->text_ = std::move(*text);
  try {
    // The absolute path keeps the resolved file names valid if the working directory changes
    // later, as Context reads them again.
    auto parsed = parse(out->text_, std::filesystem::absolute(path).parent_path(), out->tls_, out->users_);
    if (!parsed) {
      return fail(parsed.error());
    }
  } catch (const YAML::Exception& e) {
    return fail(Errorf("{}", e.what()));
  }
  if (!out->users_.empty()) {
    // Starts at the largest two-digit cost, so the first user's cost can only lower or equal it.
    int minCost = 99;
    for (const auto& [name, hash] : out->users_) {
      minCost = std::min(minCost, bcryptCost(hash));
      out->maxCost_ = std::max(out->maxCost_, bcryptCost(hash));
    }
    // Every cost in the range needs a dummy, even one no user has: with users at 10 and 12, Verify
    // also looks up 11, and at() would throw without it. The null random bytes make the library
    // draw its own.
    for (int cost = minCost; cost <= out->maxCost_; cost++) {
      char salt[CRYPT_GENSALT_OUTPUT_SIZE];
      if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
          nullptr) {
        return fail(Errorf("make a bcrypt salt of cost {}: {}", cost, ErrnoText(errno)));
      }
      out->dummies_.emplace(cost, salt);
    }
  }
  if (out->tls_) {
    std::string error;
    // Building now makes a bad certificate or key fail the load instead of the first connection.
    if (!out->Context(&error) || !error.empty()) {
      return fail(Errorf("{}", error));
    }
  }
  return std::shared_ptr<const WebConfig>(std::move(out));
}

// Runs one bcrypt hash and counts it, with 2^cost units for its work. The setting is a stored
// hash, whose leading part supplies the salt, or a bare dummy salt. A dummy is shorter than the
// full result, so it costs the same time and returns false. The cost must be that of the setting,
// since it is used only for counting.
bool WebConfig::hashMatches(const std::string& password, const std::string& setting, int cost) const {
  hashes_.fetch_add(1);
  units_.fetch_add(uint64_t{1} << cost);
  auto data = std::make_unique<crypt_data>();
  const char* got = crypt_r(password.c_str(), setting.c_str(), data.get());
  // Equal lengths are also what keeps the comparison below within both strings.
  if (got == nullptr || got[0] == '*' || std::strlen(got) != setting.size()) {
    return false;
  }
  // Takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(got, setting.data(), setting.size()) == 0;
}

// Does no bcrypt work, so it is cheap enough to run before deciding where to do the hashing.
// kUnverified means that these credentials are in neither cache and Verify must decide.
WebConfig::Verdict WebConfig::Check(std::string_view authorization) const {
  if (users_.empty()) {
    return Verdict::kGranted;
  }
  auto credentials = basicCredentials(authorization);
  if (!credentials) {
    return Verdict::kDenied;
  }
  const CacheKey key = caches_->Key(*credentials);
  std::lock_guard lock(caches_->mu);
  if (caches_->granted.Contains(key)) {
    return Verdict::kGranted;
  }
  return caches_->denied.Contains(key) ? Verdict::kDenied : Verdict::kUnverified;
}

bool WebConfig::Verify(std::string_view authorization) const {
  if (users_.empty()) {
    return true;
  }
  auto credentials = basicCredentials(authorization);
  if (!credentials) {
    return false;
  }
  // Only the first colon separates: "a:b:c" is user a with password "b:c".
  const size_t colon = credentials->find(':');
  const std::string password = credentials->substr(colon + 1);
  auto it = users_.find(std::string_view(*credentials).substr(0, colon));
  bool granted = false;
  // An unknown name still pays for one hash at the highest cost, so the response time does not
  // reveal which users exist.
  if (it == users_.end()) {
    (void)hashMatches(password, dummies_.at(maxCost_), maxCost_);
  } else {
    // The user's hash, then dummies of its cost and each cost above up to the highest:
    // 2^c + 2^c + 2^(c+1) + ... + 2^(max-1) = 2^max, what an unknown user costs.
    const int cost = bcryptCost(it->second);
    granted = hashMatches(password, it->second, cost);
    // With cost 10 and a highest cost of 12, the units are 1024 for the real hash plus 1024 and
    // 2048 for dummies, together 4096 or 2^12. A user at the highest cost skips the loop.
    for (int c = cost; c < maxCost_; c++) {
      (void)hashMatches(password, dummies_.at(c), c);
    }
  }
  const CacheKey key = caches_->Key(*credentials);
  // Locked only after hashing, so a slow check does not block lookups. Two threads may verify the
  // same credentials at once; the second Add then changes nothing.
  std::lock_guard lock(caches_->mu);
  (granted ? caches_->granted : caches_->denied).Add(key);
  return granted;
}

bool WebConfig::Authorized(std::string_view authorization) const {
  switch (Check(authorization)) {
    case Verdict::kGranted:
      return true;
    case Verdict::kDenied:
      return false;
    case Verdict::kUnverified:
      break;
  }
  // Hashes on the calling thread, so the caller waits for the full bcrypt work here.
  return Verify(authorization);
}

WebConfig::PasswordWork WebConfig::Work() const {
  // The counters are read one after the other, so hashes running meanwhile may show in one and not
  // the other.
  return {.hashes = hashes_.load(), .units = units_.load()};
}

std::shared_ptr<SSL_CTX> WebConfig::Context(std::string* error) const {
  if (!tls_) {
    return nullptr;
  }
  // Taken before the files are read: if one is replaced during the build, the next call sees a
  // different identity and builds again.
  const std::string files = filesIdentity(*tls_);
  std::lock_guard lock(mu_);
  if (files == filesSeen_) {
    return context_;
  }
  // Recorded before the outcome is known, so a failed build is not repeated on each call but waits
  // for the files to change. The error is thus reported once per change.
  filesSeen_ = files;
  auto built = buildContext(*tls_);
  if (!built) {
    if (error != nullptr) {
      *error = built.error().message();
    }
    // The last good context stays in use; it is null if none was ever built.
    return context_;
  }
  // Holders of the previous context keep it alive through their own shared_ptr.
  context_ = std::move(*built);
  return context_;
}

}  // namespace lumo::exporter
