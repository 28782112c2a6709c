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
// A loaded WebConfig is immutable apart from its TLS context: the certificate, key and CA files
// are checked before every handshake and a context is built anew when one of them changed, so a
// rotated certificate is used without a restart. A rebuild that fails (a key that does not match
// the new certificate while a rotation is half done) keeps the last good context.
//
// Threading: every method may be called from any thread.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/error.h"

namespace lumo::exporter {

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
  [[nodiscard]] static Result<std::shared_ptr<const WebConfig>> Load(const std::string& path);
  ~WebConfig();

  const std::string& Path() const { return path_; }
  bool Tls() const { return tls_.has_value(); }
  bool BasicAuth() const { return !users_.empty(); }

  // Whether an Authorization header value grants access: always when no users are configured,
  // otherwise "Basic base64(user:password)" of a configured user whose hash the password
  // matches. The hash is checked for unknown users as well and compared in constant time, so
  // the answer's timing tells nothing about which part was wrong.
  bool Authorized(std::string_view authorization) const;

  // The TLS context for the next handshake (null when TLS is off). When the files changed and
  // the new context cannot be built, the last good one is returned and *error tells why, once
  // per change of the files.
  std::shared_ptr<SSL_CTX> Context(std::string* error) const;

 private:
  WebConfig() = default;

  std::string path_;
  std::optional<TlsSettings> tls_;
  std::map<std::string, std::string, std::less<>> users_;  // name -> bcrypt hash

  mutable std::mutex mu_;
  mutable std::shared_ptr<SSL_CTX> context_;
  mutable std::string filesSeen_;  // identity of the files the context or the last failure came from
};

}  // namespace lumo::exporter
