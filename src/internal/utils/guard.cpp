#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "internal/utils/guard.h"

namespace lumo {

std::string StackDump() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; i++) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  free(symbols);
  return out;
}

bool RunGuarded(const std::function<void()>& body,
                const std::function<void(const std::string& what, const std::string& stack)>& onFault) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    onFault(e.what(), StackDump());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    onFault(t != nullptr ? std::string("unknown exception of type ") + t->name() : "unknown exception", StackDump());
  }
  return false;
}

}  // namespace lumo
