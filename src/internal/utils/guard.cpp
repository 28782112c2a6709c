/*
 * Reports faults with a stack in two ways. RunGuarded runs a function, catches what it throws and
 * hands the message and a stack to a callback; it compares throw sequence numbers from before and
 * after to decide whether recorded throw frames belong to this run. InstallFatalSignalStackDump
 * sets a handler that writes the signal and raw frames to standard error, then lets the default
 * action follow. The signal path avoids the string helpers because they allocate memory.
 */
#include "internal/utils/guard.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#include "internal/utils/throw_trace.h"

namespace lumo {
namespace {

// "binary(_ZN4lumo3fooEv+0x1a) [0x55d0]" -> "binary(lumo::foo()+0x1a) [0x55d0]".
std::string demangleFrame(const char* line) {
  std::string text = line;
  size_t open = text.find('(');
  size_t plus = text.find('+', open);
  // A frame without a symbol name, such as "binary(+0x1a)", has nothing to demangle and is
  // returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
    return text;
  }
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // Plain C names such as main are not mangled C++ names; the line then stays as it was.
  if (status != 0 || name == nullptr) {
    return text;
  }
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

// Frames from `skip` on; with skipThrow, also the leading frames of the throw machinery.
std::string describeFrames(void* const* frames, int count, int skip, bool skipThrow = false) {
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  for (int i = skip; i < count; i++) {
    // Testing out.empty() limits the skipping to the top of the stack; once a frame is kept, later
    // ones are kept too.
    if (skipThrow && out.empty() && symbols != nullptr &&
        std::strstr(symbols[i], "(__cxa_throw+") != nullptr) {
      continue;
    }
    out += symbols != nullptr ? demangleFrame(symbols[i]) : "?";
    out += '\n';
  }
  // backtrace_symbols returns one block for the array and its strings, so a single free releases
  // both. Null is allowed.
  std::free(symbols);
  return out;
}

// The thrower's frames when a throw happened on this thread since sequence `since`.
std::string thrownStack(uint64_t since) {
  const ThrowFrames& t = LastThrowFrames();
  // An unchanged sequence means no new throw was recorded, so the frames would be stale; the
  // current stack is used instead.
  if (t.sequence == since || t.count == 0) {
    return StackDump();
  }
  return describeFrames(t.frames, t.count, 0, /*skipThrow=*/true);
}

// Repeats after a partial write and gives up on an error. It uses just write, which may be called
// from a signal handler.
void writeAll(const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, text, n);
    if (w <= 0) {
      return;
    }
    text += w;
    n -= size_t(w);
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

void fatalSignal(int sig) {
  char line[64] = "fatal signal ";
  size_t n = std::strlen(line);
  char digits[12];
  int d = 0;
  // Converts the number by hand, since printf functions are not async-signal-safe. Digits come out
  // last first, and the next loop reverses them.
  for (int v = sig; v > 0 && d < 11; v /= 10) {
    digits[d++] = char('0' + v % 10);
  }
  while (d > 0 && n < sizeof line - 1) {
    line[n++] = digits[--d];
  }
  line[n] = '\0';
  writeAll(line, n);
  writeAll(" (", 2);
  writeAll(signalName(sig), std::strlen(signalName(sig)));
  writeAll("), stack:\n", 10);
  void* frames[64];
  int count = backtrace(frames, 64);
  // Writes straight to the descriptor without malloc, which may be unusable after a crash; names
  // therefore stay mangled.
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  // The handler was reset to the default on entry (SA_RESETHAND); the signal is blocked until
  // the handler returns, and is then delivered again with its default action.
  raise(sig);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char altStack[kAltStackSize];

}  // namespace

std::string StackDump() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // Skips frame 0, which is StackDump itself.
  return describeFrames(frames, n, 1);
}

bool RunGuarded(const std::function<void()>& body,
                const std::function<void(const std::string& what, const std::string& stack)>& onFault) {
  // Must be read before body runs, or a throw inside it could not be told from an older one.
  const uint64_t since = LastThrowFrames().sequence;
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    // The callback runs inside the catch block, while the exception is still alive. Whatever the
    // callback throws leaves RunGuarded.
    onFault(e.what(), thrownStack(since));
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    onFault(t != nullptr ? std::string("unknown exception of type ") + t->name() : "unknown exception",
            thrownStack(since));
  }
  return false;
}

void InstallFatalSignalStackDump() {
  // backtrace loads its unwinder on first use, which allocates: do that here, not in a handler.
  void* warm[1];
  (void)backtrace(warm, 1);
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = kAltStackSize;
  // Without a separate stack the handler could not run after a stack overflow. The setting holds
  // for the calling thread, and altStack is static because the kernel keeps using it.
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = fatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : kFatalSignals) {
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace lumo
