# Cross-compiling for arm64 with Debian's cross toolchain (g++-aarch64-linux-gnu) against the
# arm64 libraries of this machine's multiarch (libfmt-dev:arm64, ...; scripts/install-deps.sh
# installs both). scripts/build-arm64.sh configures build/arm64 with it.
#
# Programs run at build time are the build machine's (protoc, clang for the BPF target,
# bpftool): the BPF object and its skeleton do not depend on the host, only the kprobe
# registers do, which follow CMAKE_SYSTEM_PROCESSOR. Libraries, headers and CMake packages
# are arm64's: pkg-config reads only the arm64 .pc files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# dpkg-buildflags (LUMO_DEB_BUILDFLAGS) and dpkg-shlibdeps answer for the arm64 host.
set(ENV{DEB_HOST_ARCH} arm64)
set(LUMO_DEB_ARCH arm64)

# libyaml-cpp-dev cannot be installed for two architectures at once (Debian 12 does not mark
# it Multi-Arch: same), so where only amd64's is installed the arm64 build takes its headers
# and links Debian's arm64 shared library (libyaml-cpp0.7:arm64) through cmake/arm64/.
if(NOT EXISTS /usr/lib/aarch64-linux-gnu/cmake/yaml-cpp/yaml-cpp-config.cmake)
  set(yaml-cpp_DIR ${CMAKE_CURRENT_LIST_DIR}/arm64)
endif()

# Test binaries are listed by running them (ctest, PRE_TEST): under qemu-user where present.
find_program(LUMO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(LUMO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_QEMU_AARCH64})
endif()
