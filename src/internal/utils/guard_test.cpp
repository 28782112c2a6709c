#include "internal/utils/guard.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Outside an anonymous namespace so the test binary (linked with -rdynamic) names them.
namespace lumo::guardtest {

// noipa, not only noinline: an optimised build would call constant-propagated clones, local
// symbols the stack cannot name.
[[gnu::noipa]] void ThrowDeepInside(int depth) {
  if (depth == 0) {
    throw std::runtime_error("thrown deep inside");
  }
  ThrowDeepInside(depth - 1);
  asm volatile("");  // keeps the recursion a real call
}

[[gnu::noinline]] void ParseInLibrary() {
  (void)std::stoi("not a number");  // thrown inside the C++ library
}

[[gnu::noinline]] void CrashWith(int sig) {
  raise(sig);
  asm volatile("");
}

}  // namespace lumo::guardtest

namespace lumo {
namespace {

struct Fault {
  std::string what;
  std::string stack;
};

Fault Guarded(const std::function<void()>& body) {
  Fault f;
  EXPECT_FALSE(RunGuarded(body, [&](const std::string& what, const std::string& stack) {
    f = {what, stack};
  }));
  return f;
}

TEST(RunGuarded, ReportsTheStackWhereTheFaultWasThrownWithNames) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string what;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"our throw", [] { guardtest::ThrowDeepInside(3); }, "thrown deep inside",
       "(lumo::guardtest::ThrowDeepInside(int)+"},
      {"a library's throw", [] { guardtest::ParseInLibrary(); }, "stoi",
       "(lumo::guardtest::ParseInLibrary()+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault f = Guarded(c.body);
    EXPECT_EQ(f.what, c.what);
    EXPECT_NE(f.stack.find(c.frame), std::string::npos) << f.stack;
  }
  // A fault caught and handled inside the body does not stand in for the one that escapes.
  Fault f = Guarded([] {
    try {
      guardtest::ThrowDeepInside(0);
    } catch (const std::exception&) {
    }
    throw 7;
  });
  EXPECT_EQ(f.what, "unknown exception of type i");
  EXPECT_EQ(f.stack.find("ThrowDeepInside"), std::string::npos) << f.stack;
  EXPECT_TRUE(RunGuarded([] {}, [](const std::string&, const std::string&) { ADD_FAILURE(); }));
}

// Runs crash in a child with the dump installed; its standard error and how it ended.
struct Crash {
  std::string err;
  int status = 0;
};
Crash CrashInChild(int sig) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    InstallFatalSignalStackDump();
    guardtest::CrashWith(sig);
    _exit(0);
  }
  close(fds[1]);
  Crash c;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    c.err.append(buf, size_t(n));
  }
  close(fds[0]);
  waitpid(pid, &c.status, 0);
  return c;
}

TEST(FatalSignalStackDump, WritesTheStackThenDiesOfTheSignal) {
  struct Case {
    int sig;
    std::string head;
  };
  for (const Case& c : {Case{SIGABRT, "fatal signal 6 (SIGABRT), stack:\n"},
                        Case{SIGSEGV, "fatal signal 11 (SIGSEGV), stack:\n"}}) {
    SCOPED_TRACE(c.head);
    Crash crash = CrashInChild(c.sig);
    EXPECT_TRUE(WIFSIGNALED(crash.status) && WTERMSIG(crash.status) == c.sig) << crash.status;
    EXPECT_EQ(crash.err.rfind(c.head, 0), 0u) << crash.err;
    EXPECT_NE(crash.err.find("CrashWith"), std::string::npos) << crash.err;
  }
}

}  // namespace
}  // namespace lumo
