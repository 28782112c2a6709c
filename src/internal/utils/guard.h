// Failure guards for long-running tasks: a task body that throws ends only that task, and
// the fault is reported with a call-stack dump.
#pragma once

#include <functional>
#include <string>

namespace lumo {

// A text dump of the calling thread's stack, one frame per line.
std::string StackDump();

// Runs body; when it throws, calls onFault with the exception's text and the stack dump and
// returns false.
bool RunGuarded(const std::function<void()>& body,
                const std::function<void(const std::string& what, const std::string& stack)>& onFault);

}  // namespace lumo
