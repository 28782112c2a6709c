// No <cxxabi.h> here: it declares __cxa_throw in the ABI namespace, and this unit defines it.
#include "internal/utils/throw_trace.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

namespace lumo {
namespace {

thread_local ThrowFrames lastThrow;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow nextCxaThrow() {
  static CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

}  // namespace

const ThrowFrames& LastThrowFrames() {
  return lastThrow;
}

}  // namespace lumo

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  lumo::lastThrow.count = backtrace(lumo::lastThrow.frames, lumo::ThrowFrames::kMaxFrames);
  lumo::lastThrow.sequence++;
  auto next = lumo::nextCxaThrow();
  if (next == nullptr) {
    std::abort();
  }
  next(object, type, destroy);
  std::abort();
}
