// A fixture host for checker tests: a temporary tree standing in for the fixed paths, and
// stub programs (lsmod, sysctl, lumoctl, systemctl) on a PATH that holds nothing else, each
// answering the argument lists a test gave it and failing on any other.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/checker/checker.h"
#include "internal/testing/fake_clock.h"
#include "internal/utils/clock.h"

namespace lumo::checker::testing {

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Options pointing every fixed path into the tree, with the fake clock.
  Options options();
  FakeClock& clock() { return *clock_; }

  // Writes root/rel (directories created) and returns its full path.
  std::string WriteFile(const std::string& rel, const std::string& content);
  void Remove(const std::string& rel);
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

  // The stub named by the first word of argv answers exactly this argument list with out and
  // exit status rc. "lsmod" alone stands for lsmod without arguments.
  void Command(const std::string& argv, const std::string& out, int rc = 0);
  // Makes the stub forget argv: it then fails with status 1 and no output.
  void ForgetCommand(const std::string& argv);
  // Removes the program itself, so running it fails as "not found".
  void RemoveProgram(const std::string& name);

  // A host where every check passes: module, rules, status file, service, host agent, fresh
  // results, matching resource limits and a complete configuration (ConfPath()).
  void SetUpHealthy();
  std::string ConfPath() const { return Path("etc/lumo_agent.conf"); }
  std::string ResultPath() const { return Path("out/result"); }
  // The configuration of SetUpHealthy with extra text appended.
  static std::string HealthyConf(const std::string& outputDir);
  // Every known status key with value 1, except those listed.
  static std::string StatusText(const std::vector<std::string>& without = {});

  // Now on the fake clock: 2024-03-01T12:00:00+08:00. Tests run with TZ "CST-8".
  static SysTime Now();

 private:
  std::string stubKey(const std::string& argv) const;

  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::string oldPath_;
  std::string oldTZ_;
  bool hadTZ_ = false;
  std::unique_ptr<FakeClock> clock_;
};

}  // namespace lumo::checker::testing
