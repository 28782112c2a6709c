// The endpoint's web configuration file, in the format Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.crt          # PEM chain; relative paths are read from the file's directory
//     key_file: server.key
//     client_ca_file: ca.crt         # optional
//     client_auth_type: RequireAndVerifyClientCert
//     min_version: TLS12             # optional: TLS10 .. TLS13
//     max_version: TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes
//
// client_auth_type is NoClientCert (the default), RequestClientCert, RequireAnyClientCert,
// VerifyClientCertIfGiven or RequireAndVerifyClientCert; the last two need client_ca_file.
// Keys this agent does not implement are errors, so a setting is never silently ignored.
//
// A loaded WebConfig is immutable apart from its TLS context and its password caches. The
// certificate, key and CA files are checked before every handshake and a context is built anew
// when one of them changed, so a rotated certificate is used without a restart. A rebuild that
// fails (a key that does not match the new certificate while a rotation is half done) keeps the
// last good context.
//
// Passwords: a bcrypt check of a configured user costs the same work as one of an unknown user,
// 2^c for the highest cost c among the users, so neither the time nor the CPU of an answer tells
// which names exist. Credentials found right are remembered (at most PasswordCacheSize) and so
// are credentials found wrong (at most FailedCacheSize), keyed by a salted SHA-256 of user and
// password, for the life of this WebConfig: a scrape with the right password costs one bcrypt
// check, the first time. The caches hold no password or hash of it that could be checked
// offline faster than bcrypt without the per-load salt.
//
// Threading: every method may be called from any thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/error.h"

namespace lumo::exporter {

inline constexpr size_t PasswordCacheSize = 64;
inline constexpr size_t FailedCacheSize = 1024;

enum class ClientAuth { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };

struct TlsSettings {
  std::string certFile;  // absolute after loading
  std::string keyFile;
  std::string clientCaFile;  // empty: none
  ClientAuth clientAuth = ClientAuth::kNone;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = 0;  // 0: the highest the library has
};

class WebConfig {
 public:
  // Reads and checks the file: its keys, the bcrypt hashes, and that the TLS files make a
  // working context. Errors name the file and the key. A file that configures neither TLS nor
  // users (empty, comments only), an empty tls_server_config and a basic_auth_users without
  // users are errors: a damaged file never opens the endpoint.
  // With current given and the file at path unchanged since current was loaded from it (the
  // same bytes), current itself is returned, caches and all, and nothing is checked again.
  [[nodiscard]] static Result<std::shared_ptr<const WebConfig>> Load(
      const std::string& path, std::shared_ptr<const WebConfig> current = nullptr);
  ~WebConfig();

  const std::string& Path() const { return path_; }
  bool Tls() const { return tls_.has_value(); }
  bool BasicAuth() const { return !users_.empty(); }

  enum class Verdict { kGranted, kDenied, kUnverified };
  // What an Authorization header value is worth without a bcrypt check: kGranted when no users
  // are configured or the credentials were found right before; kDenied when the value is not
  // "Basic base64(user:password)" or the credentials were found wrong before; kUnverified when
  // only Verify can tell. Cheap enough for every request.
  Verdict Check(std::string_view authorization) const;
  // The full check of a value Check left kUnverified (any value is accepted): 2^maxCost of bcrypt
  // work whatever the user, passwords compared in constant time, the answer remembered.
  bool Verify(std::string_view authorization) const;
  // Check, then Verify when Check cannot tell.
  bool Authorized(std::string_view authorization) const;

  // The bcrypt work Verify has done on this WebConfig: hashes computed, and their cost in units
  // of one round of the key schedule (2^c for a hash of cost c).
  struct PasswordWork {
    uint64_t hashes = 0;
    uint64_t units = 0;
  };
  PasswordWork Work() const;

  // The TLS context for the next handshake (null when TLS is off). When the files changed and
  // the new context cannot be built, the last good one is returned and *error tells why, once
  // per change of the files.
  std::shared_ptr<SSL_CTX> Context(std::string* error) const;

 private:
  struct Caches;
  WebConfig();
  // crypt_r of password with setting (a hash or a salt): whether the result equals setting, in
  // constant time; counted in Work.
  bool hashMatches(const std::string& password, const std::string& setting, int cost) const;

  std::string path_;
  std::string text_;  // the file as loaded
  std::optional<TlsSettings> tls_;
  std::map<std::string, std::string, std::less<>> users_;  // name -> bcrypt hash
  int maxCost_ = 0;
  std::map<int, std::string> dummies_;  // cost -> a bcrypt salt no password matches
  std::unique_ptr<Caches> caches_;
  mutable std::atomic<uint64_t> hashes_{0};
  mutable std::atomic<uint64_t> units_{0};

  mutable std::mutex mu_;
  mutable std::shared_ptr<SSL_CTX> context_;
  mutable std::string filesSeen_;  // identity of the files the context or the last failure came from
};

}  // namespace lumo::exporter
