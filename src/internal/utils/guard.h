// Failure guards for long-running tasks: a task body that throws ends only that task, and
// the fault is reported with the call stack where it was thrown. Fatal signals get a stack
// dump on standard error before the process dies.
//
// Function names appear for functions the binary exports (the agent links with
// -rdynamic); others show as binary+offset, which addr2line resolves.
#pragma once

#include <functional>
#include <string>

namespace lumo {

// A text dump of the calling thread's stack, one frame per line, names demangled.
std::string StackDump();

// Runs body; when it throws, calls onFault with the exception's text and the stack where it was
// thrown (the catching stack when the thrower is unknown) and returns false.
bool RunGuarded(const std::function<void()>& body,
                const std::function<void(const std::string& what, const std::string& stack)>& onFault);

// From now on SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT write "fatal signal N (NAME), stack:"
// and the faulting thread's frames to standard error, then end the process by the same signal
// (the exit status and a core dump stay as they were). The handler only uses async-signal-safe
// calls. Call once at start, on the main thread (which also gets an alternate signal stack, so
// that its stack overflowing is reported too).
void InstallFatalSignalStackDump();

}  // namespace lumo
