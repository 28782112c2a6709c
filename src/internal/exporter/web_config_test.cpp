/*
 * Checks what WebConfig makes of a configuration file, first by calling it directly and then
 * through a server listening on 127.0.0.1. A test fills a WebDir with YAML, keys and certificates,
 * Load turns them into a WebConfig, and WebServer or AgentEndpoint serves it while the test plays
 * the client. The server works on the same WebConfig object the test holds, so its bcrypt counters
 * can be read while requests are under way. Files must exist before the step that uses them: an
 * authority before the certificates it signs, and the TLS files before Load, which builds a
 * context from them.
 */
#include "internal/exporter/web_config.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/test_support.h"
#include "internal/exporter/server.h"
#include "internal/utils/run_command.h"

namespace lumo::exporter {
namespace {

namespace fs = std::filesystem;

// Keys, certificates and web configuration files made at run time in a temporary directory.
class WebDir {
 public:
  WebDir() : tmp_("lumo_web_config_test") {}
  // Joins the name to the directory without touching the disk, so it serves equally for files
  // still to be made and for one that must be absent.
  std::string Path(const std::string& name) const { return (tmp_.Dir() / name).string(); }
  const config::GlobalEntityPtr& Entity() const { return tmp_.Entity(); }
  std::vector<std::string> LogLines() const { return tmp_.LogLines(); }

  // Replaces what the file held. The stream is a temporary, so the text is flushed and the file
  // closed when the statement ends, and a Load or reload on the next line reads all of it.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }

  // Runs one openssl subcommand and waits for it. The assertions need a function returning void
  // and leave only this function: after a failure the calling test goes on, with the failure
  // recorded.
  void Openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    // openssl explains its failures on stderr; merged into the output, that text is what the exit
    // status assertion prints.
    auto out = RunCommand(args, {.mergeStderr = true});
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->exitStatus, 0) << out->out;
  }
  // <name>.crt and <name>.key: a self-signed authority.
  void Authority(const std::string& name) const {
    // With -x509 the req command issues a certificate signed by its own new key instead of a
    // request. -nodes leaves the key unencrypted, so nothing asks for a passphrase, here or when
    // Certificate signs with it. The common name is the file name, which gives two authorities in
    // one directory different issuer names.
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
             "1", "-subj", "/CN=" + name, "-keyout", Path(name + ".key"), "-out", Path(name + ".crt")});
  }
  // <name>.crt and <name>.key: a certificate for 127.0.0.1 with common name cn, signed by ca.
  void Certificate(const std::string& name, const std::string& cn, const std::string& ca) const {
    // Clients connect by address, and a host check compares that address with the IP entries of
    // subjectAltName, not with the common name. This leaves cn free to be a label the tests can
    // tell certificates apart by.
    Write(name + ".ext", "subjectAltName=IP:127.0.0.1\n");
    // Two steps: the subject's key and a request made with it, then the authority's signature over
    // that request. The authority's .crt and .key must already be in the directory.
    Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             "/CN=" + cn, "-keyout", Path(name + ".key"), "-out", Path(name + ".csr")});
    // x509 -req takes the extensions from the .ext file. The serial is passed explicitly, so
    // openssl keeps no serial file of its own.
    Openssl({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".crt"), "-CAkey",
             Path(ca + ".key"), "-set_serial", std::to_string(++serial_), "-days", "1", "-extfile",
             Path(name + ".ext"), "-out", Path(name + ".crt")});
  }

 private:
  config::LoggedTempDir tmp_;
  // Incremented before use: the first certificate of a directory gets serial 1, the next 2, so an
  // authority does not issue the same serial twice. Mutable because Certificate is const.
  mutable int serial_ = 0;
};

// A fresh bcrypt hash of password, different on each call because the salt is random. The default
// cost 4 is the lowest bcrypt allows, 2^4 = 16 units of work, which keeps tests that do not
// measure work fast.
std::string bcrypt(const std::string& password, unsigned long cost = 4) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes with length 0 make the library draw the salt's randomness itself.
  EXPECT_NE(crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt), nullptr);
  // crypt_r expects its work area zeroed before first use. The result points into this area, so it
  // is copied into the returned string before data goes out of scope.
  crypt_data data{};
  return crypt_r(password.c_str(), salt, &data);
}

// Base64 with padding, by way of EVP_EncodeBlock, which writes four characters for each started
// group of three bytes and then a NUL. For the 7 bytes of "fourpw4" the buffer is 4 * ((7 + 2) /
// 3) + 1 = 13 bytes, of which 12 are kept.
std::string base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // The returned length leaves out the terminating NUL, so this cuts it off; otherwise it would
  // end up inside the header value.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The user name must not contain a colon, since the first one separates it from the password. Two
// empty strings still give well-formed credentials, the encoding of a lone ":", which is why the
// tests expect a full password check for them.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

// ca.crt, a certificate it signed for the server, and web.yml serving TLS to one user: loaded.
Result<std::shared_ptr<const WebConfig>> tlsWithUser(const WebDir& dir, const std::string& user,
                                                     const std::string& password) {
  // The order is fixed: the certificate is signed with ca.key, and Load at the end reads the
  // server's pair. The user name goes into the YAML unquoted, so it must be a plain key.
  dir.Authority("ca");
  dir.Certificate("server", "server", "ca");
  dir.Write("web.yml",
            "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\nbasic_auth_users:\n  " +
                user + ": '" + bcrypt(password) + "'\n");
  // Handed back unchecked, because ASSERT macros do not work in a function that returns a value;
  // callers assert on it before use.
  return WebConfig::Load(dir.Path("web.yml"));
}

TEST(WebConfig, LoadErrorsNameTheProblem) {
  WebDir dir;
  dir.Authority("ca");
  dir.Certificate("server", "server", "ca");
  // Signed by the same authority but with a key of its own: its key file is valid by itself and
  // wrong only next to server.crt.
  dir.Certificate("other", "other", "ca");
  struct Case {
    std::string name;
    std::string yaml;  // empty: no file
    std::string want;  // part of the error after "web config <path>: "; empty: loads
  } cases[] = {
      {"no file", "", "open "},
      // A file that configures nothing must never serve in the open.
      {"empty file", "\n", "sets neither tls_server_config nor basic_auth_users"},
      {"comments only", "# tls_server_config:\n#   cert_file: server.crt\n", "sets neither"},
      {"empty mapping", "{}\n", "sets neither"},
      {"null tls", "tls_server_config:\n", "tls_server_config is empty"},
      {"tls without files", "tls_server_config: {min_version: TLS12}\n",
       "cert_file and key_file are missing"},
      {"null users", "basic_auth_users:\n", "basic_auth_users has no users"},
      {"no users", "basic_auth_users: {}\n", "basic_auth_users has no users"},
      {"tls and no users",
       "tls_server_config: {cert_file: server.crt, key_file: server.key}\nbasic_auth_users: {}\n",
       "basic_auth_users has no users"},
      {"not yaml", "tls_server_config: [", "end of sequence"},
      {"unknown key", "http_server_config: {http2: false}\n", "http_server_config is not a supported key"},
      {"unknown tls key",
       "tls_server_config: {cert_file: server.crt, key_file: server.key, cipher_suites: []}\n",
       "tls_server_config.cipher_suites is not a supported key"},
      {"cert without key", "tls_server_config: {cert_file: server.crt}\n", "key_file is missing"},
      {"missing cert file", "tls_server_config: {cert_file: none.crt, key_file: server.key}\n",
       "load cert_file "},
      {"key of another certificate", "tls_server_config: {cert_file: server.crt, key_file: other.key}\n",
       "does not match cert_file"},
      {"bad auth type",
       "tls_server_config: {cert_file: server.crt, key_file: server.key, client_auth_type: Yes}\n",
       "client_auth_type \"Yes\""},
      {"verify without ca",
       "tls_server_config: {cert_file: server.crt, key_file: server.key, client_auth_type: "
       "RequireAndVerifyClientCert}\n",
       "needs client_ca_file"},
      {"ca without auth type",
       "tls_server_config: {cert_file: server.crt, key_file: server.key, client_ca_file: ca.crt}\n",
       "client_auth_type is NoClientCert"},
      {"bad version",
       "tls_server_config: {cert_file: server.crt, key_file: server.key, min_version: TLS14}\n",
       "min_version \"TLS14\""},
      {"plain password", "basic_auth_users: {alice: secret}\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"damaged hash", "basic_auth_users: {alice: '$2y$10$tooshort'}\n", "not a bcrypt hash"},
      {"tls and users",
       "tls_server_config: {cert_file: server.crt, key_file: server.key, min_version: "
       "TLS13}\nbasic_auth_users: "
       "{alice: '" +
           bcrypt("pw") + "'}\n",
       ""},
  };
  // The case name doubles as the file name, so no case reads a file another one wrote, while the
  // certificates are shared by them all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name + ".yml");
    // Skipping the write is how "no file" gets a path that does not exist. An empty string is
    // therefore taken, and the case for an empty file writes a single newline instead.
    if (!c.yaml.empty()) {
      dir.Write(c.name + ".yml", c.yaml);
    }
    auto got = WebConfig::Load(path);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    // Stops the test when a bad file loads, because the result then holds no error for the lines
    // below to read.
    ASSERT_FALSE(got.has_value());
    // The full path has to come first in the message, so that the log of an agent with several
    // files tells which one to mend.
    const std::string prefix = "web config " + path + ": ";
    EXPECT_TRUE(got.error().message().starts_with(prefix)) << got.error();
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error();
  }
}

TEST(WebConfig, BasicAuthorization) {
  WebDir dir;
  // Two users with different passwords, so that the table can offer bob's valid password under
  // alice's name and expect a refusal.
  dir.Write("web.yml",
            "basic_auth_users:\n  alice: '" + bcrypt("right") + "'\n  bob: '" + bcrypt("other") + "'\n");
  auto web = WebConfig::Load(dir.Path("web.yml"));
  ASSERT_TRUE(web.has_value()) << web.error();
  struct Case {
    std::string header;
    bool want;
  } cases[] = {
      {basic("alice", "right"), true},
      {"basic " + base64("alice:right"), true},
      {basic("bob", "other"), true},
      {basic("alice", "other"), false},
      {basic("alice", "right "), false},
      {basic("carol", "right"), false},
      {basic("", ""), false},
      {"", false},
      {"Bearer abc", false},
      {"Basic !!!", false},
      {"Basic " + base64("aliceright"), false},
  };
  // The cases share one WebConfig and so its caches: a remembered answer must not spill over to a
  // later header that differs in the user or by a trailing space. The lower-case "basic" row
  // carries the same credentials as the first and must be granted too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ((*web)->Authorized(c.header), c.want);
  }
}

// Every password check costs what one of the highest cost among the users costs, whichever
// name is given, so neither time nor CPU tells names apart; a header that is not basic
// credentials costs nothing; and credentials are checked once: the second time the answer comes
// from the cache. Counted in bcrypt work units (2^cost per hash), not in time.
TEST(WebConfig, PasswordChecksCostTheSameForEveryNameAndAreMadeOnce) {
  WebDir dir;
  // The highest cost is 5, so a full check must come to 2^5 = 32 units for any name. The hash of
  // user four accounts for only 2^4 = 16 of them; the other 16 have to be made up by work on top.
  // The text is kept to write the same file again with an addition.
  const std::string text =
      "basic_auth_users:\n  four: '" + bcrypt("pw4", 4) + "'\n  five: '" + bcrypt("pw5", 5) + "'\n";
  dir.Write("web.yml", text);
  auto web = WebConfig::Load(dir.Path("web.yml"));
  ASSERT_TRUE(web.has_value()) << web.error();
  struct Case {
    std::string header;
    bool want;
    uint64_t units;  // bcrypt work of the first check
  } cases[] = {
      {basic("four", "pw4"), true, 32},
      {basic("four", "pw5"), false, 32},
      {basic("five", "pw5"), true, 32},
      {basic("five", "pw4"), false, 32},
      {basic("six", "pw4"), false, 32},
      {basic("", ""), false, 32},
      {"", false, 0},
      {"Bearer abc", false, 0},
      {"Basic !!!", false, 0},
      {"Basic " + base64("fourpw4"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The counters run on over the life of the WebConfig, so each row is measured as a difference
    // between two readings.
    const auto before = (*web)->Work();
    EXPECT_EQ((*web)->Authorized(c.header), c.want);
    const auto first = (*web)->Work();
    EXPECT_EQ(first.units - before.units, c.units);
    // The repeat covers refusals as well as grants: wrong credentials are remembered too. For the
    // malformed headers both calls cost nothing.
    EXPECT_EQ((*web)->Authorized(c.header), c.want);
    EXPECT_EQ((*web)->Work().hashes, first.hashes) << "the second check comes from the cache";
  }

  // The same file loaded again is the same configuration, cache included; a changed one starts
  // afresh.
  auto same = WebConfig::Load(dir.Path("web.yml"), *web);
  ASSERT_TRUE(same.has_value()) << same.error();
  // Compares addresses, not contents: the very object passed in has to come back, since its caches
  // and counters live inside it.
  EXPECT_EQ(same->get(), web->get());
  // A YAML comment changes no setting but does change the bytes, and the bytes decide whether the
  // current object is reused.
  dir.Write("web.yml", text + "# edited\n");
  auto changed = WebConfig::Load(dir.Path("web.yml"), *web);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE((*changed)->Authorized(basic("four", "pw4")));
  // The counters of a new object start at zero, so 32 is exactly one check. The credentials of
  // user four were already remembered by the old object; 0 here would mean its cache had been
  // carried over.
  EXPECT_EQ((*changed)->Work().units, 32u);
}

// A server with a web configuration, serving on a thread of its own.
class WebServer {
 public:
  // Configures, binds and only then starts the thread, so when the constructor returns Port is
  // known and a client can connect at once, even if Serve has not run yet.
  explicit WebServer(std::shared_ptr<const WebConfig> web, size_t maxConnections = MaxConnections) {
    server_ = std::make_unique<MetricsServer>([](Format) { return std::string("x 1\n"); },
                                              [this](const std::string& line) {
                                                // The server reports lines from its own threads
                                                // while the test reads them through Logged.
                                                std::lock_guard lock(mu_);
                                                logged_.push_back(line);
                                              },
                                              maxConnections);
    server_->SetWebConfig(std::move(web));
    // Port 0 lets the kernel choose a free port, which Bind returns, so tests running side by side
    // do not collide.
    auto bound = server_->Bind({"127.0.0.1", 0});
    EXPECT_TRUE(bound.has_value()) << bound.error();
    port_ = bound.value_or(0);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Stop makes Serve return, and the join waits for it. Both must happen before the members go
  // away, because the serving thread uses server_ and its log callback uses mu_ and logged_;
  // destroying a thread that is still joinable would also end the process.
  ~WebServer() {
    server_->Stop();
    thread_.join();
  }
  int Port() const { return port_; }
  MetricsServer& Server() { return *server_; }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // logging.
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }

 private:
  // Declared ahead of server_, so the lock and the lines outlive the server whose callback writes
  // to them.
  std::mutex mu_;
  std::vector<std::string> logged_;
  std::unique_ptr<MetricsServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// The common name of the certificate the server presents, verified against caFile; empty when
// the handshake fails.
std::string peerCommonName(int port, const std::string& caFile) {
  // Uses OpenSSL directly because the certificate itself is wanted. SSL_VERIFY_PEER makes
  // SSL_connect fail unless the chain leads to caFile; no host name is set, so the address is not
  // compared.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string cn;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      // The get1 form hands over a reference of its own, which X509_free gives back.
      if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        char buf[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
        cn = buf;
        X509_free(cert);
      }
      // Sends the closing alert without waiting for the server's.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  // SSL_set_fd does not pass on ownership of the socket, so SSL_free leaves it open and it is
  // closed here, on the failure paths too.
  close(fd);
  return cn;
}

// The status of GET /metrics over TLS, or 0 when no HTTP answer came, so tables can list a refused
// handshake beside real statuses. Empty cert and key mean that no client certificate is offered.
int tlsStatus(int port, const std::string& ca, const std::string& cert = "", const std::string& key = "",
              const httplib::Headers& headers = {}) {
  httplib::SSLClient client("127.0.0.1", port, cert, key);
  client.set_ca_cert_path(ca.c_str());
  client.enable_server_certificate_verification(true);
  // Twice the server's own deadline, so that it is the server that gives up first and not this
  // client.
  client.set_read_timeout(RequestDeadline * 2);
  auto res = client.Get("/metrics", headers);
  // Under TLS 1.3 the client can finish its side of the handshake before the server rejects its
  // certificate, so a refusal may show up only as a failed read. Both end as 0.
  return res ? res->status : 0;
}

TEST(WebConfig, ServesTlsAndRefusesPlainHttp) {
  WebDir dir;
  dir.Authority("ca");
  dir.Certificate("server", "server-one", "ca");
  dir.Write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  auto web = WebConfig::Load(dir.Path("web.yml"));
  ASSERT_TRUE(web.has_value()) << web.error();
  WebServer server(*web);

  EXPECT_EQ(tlsStatus(server.Port(), dir.Path("ca.crt")), 200);
  httplib::Client plain("127.0.0.1", server.Port());
  plain.set_read_timeout(RequestDeadline * 2);
  auto res = plain.Get("/metrics");
  // The server may drop the connection or send some error; either is accepted. Only a 200, metrics
  // in clear text, fails.
  EXPECT_FALSE(res && res->status == 200) << "plain HTTP on a TLS listener";
  EXPECT_EQ(tlsStatus(server.Port(), dir.Path("ca.crt")), 200) << "still serving after the plain attempt";
}

// Certificate files replaced while serving: the next handshake presents the new certificate; a
// half-done rotation (a key that does not match) keeps the last good pair and is logged once.
TEST(WebConfig, RotatedCertificateIsUsedWithoutRestart) {
  WebDir dir;
  dir.Authority("ca");
  // Each certificate has a different common name, which is how the test recognises the pair a
  // handshake was served with.
  dir.Certificate("one", "server-one", "ca");
  dir.Certificate("two", "server-two", "ca");
  dir.Certificate("three", "server-three", "ca");
  // web.yml names copies, so the files in use can be replaced while the originals stay available
  // for later steps.
  fs::copy_file(dir.Path("one.crt"), dir.Path("server.crt"));
  fs::copy_file(dir.Path("one.key"), dir.Path("server.key"));
  dir.Write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n");
  auto web = WebConfig::Load(dir.Path("web.yml"));
  ASSERT_TRUE(web.has_value()) << web.error();
  WebServer server(*web);
  EXPECT_EQ(peerCommonName(server.Port(), dir.Path("ca.crt")), "server-one");

  // Renamed into place, as certificate tools do.
  fs::copy_file(dir.Path("two.crt"), dir.Path("new.crt"));
  fs::copy_file(dir.Path("two.key"), dir.Path("new.key"));
  // Between the two renames the key and the certificate do not match, but no handshake happens in
  // that gap, so no failure is logged. The count of exactly one line below depends on this.
  fs::rename(dir.Path("new.key"), dir.Path("server.key"));
  fs::rename(dir.Path("new.crt"), dir.Path("server.crt"));
  EXPECT_EQ(peerCommonName(server.Port(), dir.Path("ca.crt")), "server-two");

  // Now the file is overwritten in place instead of renamed, so both kinds of change have to be
  // noticed. Only the certificate changes: three.crt stands beside two.key.
  fs::copy_file(dir.Path("three.crt"), dir.Path("server.crt"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(peerCommonName(server.Port(), dir.Path("ca.crt")), "server-two");
  // A second handshake with the files unchanged: it too gets the old pair, and it must add no
  // second line to the log.
  EXPECT_EQ(peerCommonName(server.Port(), dir.Path("ca.crt")), "server-two");
  auto logged = server.Logged();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("does not match cert_file"), std::string::npos) << logged[0];

  // Completes the rotation. The earlier failure must not stick: this change of the key alone has
  // to trigger another build.
  fs::copy_file(dir.Path("three.key"), dir.Path("server.key"), fs::copy_options::overwrite_existing);
  EXPECT_EQ(peerCommonName(server.Port(), dir.Path("ca.crt")), "server-three");
}

TEST(WebConfig, ClientCertificates) {
  WebDir dir;
  dir.Authority("ca");
  dir.Authority("stranger");
  dir.Certificate("server", "server", "ca");
  dir.Certificate("client", "prometheus", "ca");
  // A sound certificate whose signer is not in client_ca_file, so it separates the modes that
  // verify from those that only ask for a certificate.
  dir.Certificate("intruder", "intruder", "stranger");
  // For example, RequireAnyClientCert is 0, 200, 200: a certificate must be there but its signer
  // does not matter. VerifyClientCertIfGiven is 200, 200, 0: none is fine, but one that is sent
  // must verify.
  struct Case {
    std::string authType;
    int none, trusted, untrusted;  // status without a client certificate, with ours, with a stranger's
  } cases[] = {
      {"RequireAndVerifyClientCert", 0, 200, 0},
      {"VerifyClientCertIfGiven", 200, 200, 0},
      {"RequireAnyClientCert", 0, 200, 200},
      {"RequestClientCert", 200, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authType);
    // The file is rewritten each round and loaded without a current configuration, so nothing
    // carries over. The server belongs to the loop body and is stopped before the next round.
    dir.Write("web.yml",
              "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
              "  client_ca_file: ca.crt\n  client_auth_type: " +
                  c.authType + "\n");
    auto web = WebConfig::Load(dir.Path("web.yml"));
    ASSERT_TRUE(web.has_value()) << web.error();
    WebServer server(*web);
    const std::string ca = dir.Path("ca.crt");
    EXPECT_EQ(tlsStatus(server.Port(), ca), c.none);
    EXPECT_EQ(tlsStatus(server.Port(), ca, dir.Path("client.crt"), dir.Path("client.key")), c.trusted);
    EXPECT_EQ(tlsStatus(server.Port(), ca, dir.Path("intruder.crt"), dir.Path("intruder.key")), c.untrusted);
  }
}

TEST(WebConfig, BasicAuthOverTls) {
  WebDir dir;
  auto web = tlsWithUser(dir, "prometheus", "scrape");
  ASSERT_TRUE(web.has_value()) << web.error();
  WebServer server(*web);
  const std::string ca = dir.Path("ca.crt");
  // 401 and not 0: the handshake succeeded and the request itself was turned down.
  EXPECT_EQ(tlsStatus(server.Port(), ca), 401);
  EXPECT_EQ(tlsStatus(server.Port(), ca, "", "", {{"Authorization", basic("prometheus", "wrong")}}), 401);
  EXPECT_EQ(tlsStatus(server.Port(), ca, "", "", {{"Authorization", basic("prometheus", "scrape")}}), 200);
  // A probe carries no password: the health paths answer it, over TLS.
  for (const char* path : {"/-/healthy", "/-/ready"}) {
    httplib::SSLClient probe("127.0.0.1", server.Port());
    // The probe is given no authority to check against, so verification is switched off for it.
    probe.enable_server_certificate_verification(false);
    auto res = probe.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }

  // tlsStatus returns just the status, and here the challenge header and the body of the refusal
  // matter as well.
  httplib::SSLClient client("127.0.0.1", server.Port());
  client.set_ca_cert_path(ca.c_str());
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"metrics\"");
  // "x 1" is what the server's render function produces, so a refusal must not carry it.
  EXPECT_EQ(res->body.find("x 1"), std::string::npos);
}

// Password checks queue up for the one bcrypt thread, within a bound (503 beyond it), and take
// no worker: a scrape whose password was found right before is answered while they wait.
TEST(WebConfig, WrongPasswordsDoNotHoldUpAKnownOne) {
  WebDir dir;
  // Cost 10 is 2^10 = 1024 units a check, 64 times that of the default cost 4, so the guesses pile
  // up behind one another instead of being done before the scrape arrives.
  dir.Write("web.yml", "basic_auth_users:\n  prometheus: '" + bcrypt("scrape", 10) + "'\n");
  auto web = WebConfig::Load(dir.Path("web.yml"));
  ASSERT_TRUE(web.has_value()) << web.error();
  WebServer server(*web);
  // Makes a client of its own on each call and captures only the port, so the guessing threads can
  // share it.
  auto status = [port = server.Port()](const std::string& password) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(RequestDeadline * 2);
    auto res = client.Get("/metrics", {{"Authorization", basic("prometheus", password)}});
    return res ? res->status : 0;
  };
  // Pays for the one bcrypt check of the right password and leaves it remembered. Without this
  // step the later scrape would have to queue with the guesses.
  ASSERT_EQ(status("scrape"), 200);
  const uint64_t before = (*web)->Work().hashes;
  std::atomic<int> refused{0};
  std::vector<std::jthread> guessers;
  for (int i = 0; i < 40; i++) {
    // Each guess is a different password, so none can be answered from the memory of another's
    // refusal and each needs a check or a place refused.
    guessers.emplace_back([&, i] {
      if (status(fmt::format("guess{}", i)) == 503) {
        refused++;
      }
    });
  }
  // Waits up to 300 * 10 ms = 3 s for the first guess to be hashed, so the scrape is sent while
  // the checks are really going on.
  for (int i = 0; i < 300 && (*web)->Work().hashes == before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status("scrape"), 200);
  // Progress is counted in hashes, not in time, so a slow machine does not change the meaning: few
  // of the 40 guesses were worked through before the scrape had its answer.
  EXPECT_LT((*web)->Work().hashes - before, 16u) << "answered while the guesses wait for their checks";
  // Destroying the threads joins them, so the count of refusals is final when it is read.
  guessers.clear();
  EXPECT_GT(refused.load(), 0) << "guesses beyond the queue get 503 at once";
}

// Clients that hold connections of a TLS endpoint and open them again as soon as the server
// closes them: slow ones send the first byte of a TLS record and then nothing; idle ones
// complete the handshake and then say nothing.
class Attack {
 public:
  // The first slow entries stay plain and the rest speak TLS: with 100 and 200, indexes 100 to
  // 299. The thread starts last, when the clients it works on are in place; from then on they
  // belong to it alone.
  Attack(int port, int slow, int idle) : port_(port), ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    clients_.resize(static_cast<size_t>(slow + idle));
    for (int i = slow; i < slow + idle; i++) {
      clients_[static_cast<size_t>(i)].tls = true;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // The thread must have ended before the clients are dropped, since it uses their sockets without
  // a lock.
  ~Attack() {
    thread_.request_stop();
    thread_.join();
    for (auto& c : clients_) {
      drop(c);
    }
    SSL_CTX_free(ctx_);
  }
  uint64_t Handshakes() const { return handshakes_.load(); }
  uint64_t Reopened() const { return reopened_.load(); }

 private:
  // One connection as a small state machine: connecting, then for TLS clients handshaking (ssl
  // set), then holding. events is what poll should wait for next.
  struct Client {
    bool tls = false;
    int fd = -1;
    SSL* ssl = nullptr;
    bool holding = false;  // sent what it sends, now waits
    short events = POLLOUT;
  };

  // The socket does not block, so connect normally returns before the connection stands. POLLOUT
  // signals its outcome, and step then asks whether it succeeded.
  void open(Client& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    c.holding = false;
    c.events = POLLOUT;
  }
  // Frees the session before closing the socket beneath it and resets both fields, so a repeated
  // call does nothing.
  static void drop(Client& c) {
    if (c.ssl != nullptr) {
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    if (c.fd >= 0) {
      close(c.fd);
      c.fd = -1;
    }
  }
  void reopen(Client& c) {
    drop(c);
    reopened_++;
    open(c);
  }
  // Moves one client on by a single step without blocking; run calls it when poll has reported
  // something for the socket.
  void step(Client& c) {
    char buf[512];
    if (c.holding) {
      // Readable: a session ticket, or the end.
      const ssize_t n = c.ssl != nullptr ? SSL_read(c.ssl, buf, sizeof buf) : recv(c.fd, buf, sizeof buf, 0);
      // For TLS, SSL_read takes in session tickets by itself and then reports WANT_READ, which
      // means the connection still stands. For a plain socket that is EAGAIN. A return of 0 or any
      // other error means the server has closed it, and the client comes back at once.
      const bool more = c.ssl != nullptr
                            ? n > 0 || SSL_get_error(c.ssl, static_cast<int>(n)) == SSL_ERROR_WANT_READ
                            : n > 0 || (n < 0 && errno == EAGAIN);
      if (!more) {
        reopen(c);
      }
      return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Asked while there is no session yet: SO_ERROR holds the result of the connect begun in open.
    // Once the handshake is under way, SSL_connect reports failures itself.
    if (c.ssl == nullptr && (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
      reopen(c);
      return;
    }
    if (!c.tls) {
      // One byte is less than a record header, so the server has to wait for more. MSG_NOSIGNAL
      // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
      // test process.
      c.holding = send(c.fd, "\x16", 1, MSG_NOSIGNAL) == 1;
      c.events = POLLIN;
      return;
    }
    // Created on the first pass only; later passes continue the same handshake.
    if (c.ssl == nullptr) {
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, c.fd);
    }
    const int r = SSL_connect(c.ssl);
    // Must directly follow the call it explains, on the same thread, because it also looks at that
    // thread's OpenSSL error queue.
    const int e = SSL_get_error(c.ssl, r);
    if (r == 1) {
      handshakes_++;
      c.holding = true;
      c.events = POLLIN;
    } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Waits for the direction OpenSSL is blocked on. Asking for POLLOUT when it needs input
      // would wake poll at once, again and again, as the socket is nearly always writable.
      c.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    } else {
      reopen(c);
    }
  }
  void run(std::stop_token stop) {
    for (auto& c : clients_) {
      open(c);
    }
    std::vector<pollfd> fds(clients_.size());
    // Poll waits at most 20 ms, so a stop request is noticed soon even when no socket stirs.
    while (!stop.stop_requested()) {
      for (size_t i = 0; i < clients_.size(); i++) {
        // Filled in anew each round, because step may have replaced the socket and changed the
        // events; index i is the same client in both vectors.
        fds[i] = {clients_[i].fd, clients_[i].events, 0};
      }
      (void)poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < clients_.size(); i++) {
        // Any event counts, not just the requested one: poll reports errors and hang-ups unasked,
        // and step needs them to find failed connections.
        if (fds[i].revents != 0) {
          step(clients_[i]);
        }
      }
    }
  }

  int port_;
  SSL_CTX* ctx_;
  std::vector<Client> clients_;
  // Counted by the client thread and read from the test's thread, hence atomic.
  std::atomic<uint64_t> handshakes_{0};
  std::atomic<uint64_t> reopened_{0};
  std::jthread thread_;
};

// 100 slow and 200 idle clients that reopen their connections as soon as they are closed, more
// together than the server keeps open: a scrape over TLS with basic authentication is answered
// within the deadline, scrape after scrape.
TEST(WebConfig, ScrapesAreAnsweredWhileClientsHoldConnections) {
  WebDir dir;
  auto web = tlsWithUser(dir, "prometheus", "scrape");
  ASSERT_TRUE(web.has_value()) << web.error();
  // A cap below the number of clients, so that they take each other's places.
  WebServer server(*web, 128);
  // 300 clients against a cap of 128. Declared after the server, so the clients are gone before
  // the server stops.
  Attack attack(server.Port(), 100, 200);
  // Waits up to 500 * 20 ms = 10 s for the server to shed its first connection, so the scrapes
  // start when the cap has been reached.
  for (int i = 0; i < 500 && server.Server().Shed() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without this the scrapes might meet a half-empty server and pass without showing anything.
  ASSERT_GT(server.Server().Shed(), 0u) << "the clients never exceeded the cap";
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(fmt::format("scrape {}", i));
    // A new client each time, so each scrape has to win a connection and complete a handshake amid
    // the others. The first also needs the bcrypt check; later ones can use the remembered answer.
    httplib::SSLClient client("127.0.0.1", server.Port());
    client.set_ca_cert_path(dir.Path("ca.crt").c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(RequestDeadline * 2);
    client.set_read_timeout(RequestDeadline * 2);
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get("/metrics", {{"Authorization", basic("prometheus", "scrape")}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // The server answers within RequestDeadline of the accept or not at all: the 200 is the
    // guarantee. The client's own clock also counts the wait in the listen queue.
    EXPECT_LT(took, 2 * RequestDeadline);
  }
}

// A bad web configuration stops the endpoint from starting; on a reload it is logged and the
// one in force stays.
TEST(WebConfig, AgentEndpointKeepsTheOldConfigurationOnABadReload) {
  WebDir dir;
  dir.Write("bad.yml", "basic_auth_users: {alice: plain}\n");
  dir.Write("good.yml", "basic_auth_users: {alice: '" + bcrypt("pw") + "'}\n");
  auto render = [](Format) { return std::string("x 1\n"); };
  // The error looked for below is that of the web configuration, not one about listening on this
  // address.
  auto failed = AgentEndpoint::Start({.Listen = "127.0.0.1:1", .WebConfigFile = dir.Path("bad.yml")}, render,
                                     dir.Entity());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("basic_auth_users.alice: not a bcrypt hash"), std::string::npos)
      << failed.error();

  int port = 0;
  {
    // Finds a free port by binding to port 0; the end of the block releases it so the endpoint can
    // take it. The number is needed beforehand because Start and each UpdateConfig are given the
    // same Listen text.
    MetricsServer probe([](Format) { return std::string(); });
    port = probe.Bind({"127.0.0.1", 0}).value_or(0);
  }
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  auto endpoint =
      AgentEndpoint::Start({.Listen = listen, .WebConfigFile = dir.Path("good.yml")}, render, dir.Entity());
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  auto status = [port](const std::string& password) {
    auto res =
        httplib::Client("127.0.0.1", port).Get("/metrics", {{"Authorization", basic("alice", password)}});
    return res ? res->status : 0;
  };
  EXPECT_EQ(status("pw"), 200);
  EXPECT_EQ(status("nope"), 401);
  (*endpoint)->UpdateConfig({.Listen = listen, .WebConfigFile = dir.Path("bad.yml")});
  // Both answers are needed: 401 for the wrong password alone would also fit an endpoint that had
  // begun to refuse everyone.
  EXPECT_EQ(status("pw"), 200);
  EXPECT_EQ(status("nope"), 401) << "authentication still in force";
  const auto lines = dir.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.back().starts_with("ERROR: reload exporter web config failed, the previous one stays in force: "
                               "web config " +
                               dir.Path("bad.yml")))
      << lines.back();

  // The file in force emptied (": > web.yml") and reloaded: refused, authentication stays.
  dir.Write("good.yml", "");
  (*endpoint)->UpdateConfig({.Listen = listen, .WebConfigFile = dir.Path("good.yml")});
  // The path is the one already in force but its bytes have changed, so it is read again and
  // rejected, and the users loaded before still count.
  EXPECT_EQ(status("nope"), 401) << "an emptied file must not open the endpoint";
  EXPECT_NE(dir.LogLines().back().find("sets neither tls_server_config nor basic_auth_users"),
            std::string::npos)
      << dir.LogLines().back();

  // A file that keeps TLS but drops the users is taken, with a warning (the logger writes
  // warnings at INFO).
  dir.Authority("ca");
  // Made only now, as the earlier configurations use no TLS; they must exist before the reload
  // that names them.
  dir.Certificate("server", "server", "ca");
  dir.Write("tls.yml", "tls_server_config: {cert_file: server.crt, key_file: server.key}\n");
  (*endpoint)->UpdateConfig({.Listen = listen, .WebConfigFile = dir.Path("tls.yml")});
  EXPECT_EQ(dir.LogLines().back(),
            "INFO: exporter web config " + dir.Path("tls.yml") +
                " drops basic_auth_users: the endpoint now serves without authentication");
  // The same port that answered plain HTTP a moment ago now speaks TLS, and a request without
  // credentials gets the metrics, as the warning says.
  EXPECT_EQ(tlsStatus(port, dir.Path("ca.crt")), 200);
}

}  // namespace
}  // namespace lumo::exporter
