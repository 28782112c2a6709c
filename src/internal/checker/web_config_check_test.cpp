/*
 * Runs the web configuration check against real files in a fake host's directory and compares the
 * whole item: name, code and message. Each table row prepares its files, the loop writes an agent
 * configuration naming the result, and placeholders in the expected text are filled with the
 * actual paths. Rows share one web.yml and one server.key, so their state carries over from row to
 * row.
 */
#include "internal/checker/web_config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/checker/checker.h"
#include "internal/checker/checker_test_support.h"

namespace lumo::checker {
namespace {

class WebConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.SetUpHealthy(); }
  // The agent's configuration naming web (empty: no web configuration file).
  std::string Conf(const std::string& web) {
    return host_.WriteFile("etc/web_test.conf",
                           "exporter:\n  listen: 127.0.0.1:9477\n" +
                               (web.empty() ? std::string() : "  web_config_file: " + web + "\n"));
  }
  std::string Web(const std::string& content) { return host_.WriteFile("etc/web/web.yml", content); }
  std::string Key(mode_t mode) {
    // The mode is set by chmod after writing because the umask does not apply to chmod, and the
    // message quotes the exact mode.
    std::string key = host_.WriteFile("etc/web/server.key", "key");
    ::chmod(key.c_str(), mode);
    return key;
  }

  checker::testing::FakeHost host_;
};

// The item the check tool reports for the web configuration, for files the agent would refuse,
// files it names that cannot be read, and a key every user can read.
TEST_F(WebConfigCheckTest, Cases) {
  // The certificate exists for every row, so the readability loop gets past cert_file and reaches
  // the key.
  host_.WriteFile("etc/web/server.crt", "cert");
  // Relative names make the rows also cover resolving against web.yml's directory: server.key must
  // be reported as {dir}/server.key.
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  struct Case {
    std::string name;
    // A callable rather than a path, so the files are written just before the row's check and not
    // while the table is built, when later rows would overwrite earlier ones.
    std::function<std::string()> web;  // the path the configuration names
    int code;
    std::string message;  // "{web}" and "{dir}" stand for the file and its directory
  } cases[] = {
      {"missing file", [&] { return host_.Path("etc/web/none.yml"); }, models::ErrCodeWebConfigInvalid,
       "web 配置文件 {web} 无法加载（agent 将拒绝启动）: open {web}: no such file or directory"},
      {"comments only", [&] { return Web("# nothing yet\n"); }, models::ErrCodeWebConfigInvalid,
       "web 配置文件 {web} 无法加载（agent 将拒绝启动）: the file sets neither tls_server_config nor "
       "basic_auth_users"},
      {"users without users", [&] { return Web("basic_auth_users: {}\n"); }, models::ErrCodeWebConfigInvalid,
       "web 配置文件 {web} 无法加载（agent 将拒绝启动）: basic_auth_users has no users"},
      {"tls without key", [&] { return Web("tls_server_config:\n  cert_file: server.crt\n"); },
       models::ErrCodeWebConfigInvalid,
       "web 配置文件 {web} 无法加载（agent 将拒绝启动）: tls_server_config: cert_file or key_file is "
       "missing"},
      {"key file missing",
       [&] {
         // The result is ignored, since the key may not exist yet.
         std::remove(host_.Path("etc/web/server.key").c_str());
         return Web(tls);
       },
       models::ErrCodeWebConfigInvalid,
       "web 配置文件 {web} 的 key_file 不可读: {dir}/server.key: no such file or directory"},
      {"key readable by everyone",
       [&] {
         Key(0644);
         return Web(tls);
       },
       models::ErrCodeWebConfigKeyOpen,
       "TLS 私钥 {dir}/server.key 所有用户可读（mode 0644），应只允许 agent 读取（chmod 600）"},
      {"tls and users, key private",
       [&] {
         // Replaces the 0644 left by the row before, which would otherwise end the check at the
         // open key.
         Key(0600);
         return Web(tls + "basic_auth_users:\n  prometheus: $2y$10$abc\n");
       },
       models::ErrCodeOK, "web 配置文件正常: {web}（TLS: 是, basic_auth 用户: 1）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string web = c.web();
    auto items = checkWebConfig(Conf(web));
    // Fatal on mismatch, because items[0] is read next.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, "config.exporter.web_config");
    EXPECT_EQ(items[0].ErrCode, c.code);
    std::string want = c.message;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{web}", web},
                                      std::pair<std::string, std::string>{"{dir}", host_.Path("etc/web")}}) {
      // Searching again from the start handles repeated marks, such as the two {web} in the
      // missing file row; it ends because the inserted paths do not contain the mark.
      for (size_t at = want.find(mark); at != std::string::npos; at = want.find(mark)) {
        want.replace(at, mark.size(), value);
      }
    }
    EXPECT_EQ(items[0].Message, want);
  }
  EXPECT_TRUE(checkWebConfig(Conf("")).empty()) << "no web configuration file, no item";
}

}  // namespace
}  // namespace lumo::checker
