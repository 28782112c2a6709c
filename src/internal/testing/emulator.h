#pragma once

#include <cstdlib>

namespace lumo {

// True when the tests run under a user-mode emulator: the arm64 cross build's ctest runs them
// under qemu-user and sets LUMO_EMULATOR. There a test cannot start another of our programs
// (without binfmt the kernel does not know how to run an arm64 file), and the emulator makes up
// most fields of /proc/self/stat. Tests that need either skip with the reason.
inline bool UnderEmulator() { return std::getenv("LUMO_EMULATOR") != nullptr; }

}  // namespace lumo
