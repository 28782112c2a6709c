# Compiles with Debian's hardening flags (dpkg-buildflags with every hardening feature on:
# stack protector, _FORTIFY_SOURCE, format checks, control-flow protection, full RELRO with
# immediate binding, PIE) so that the packaged programs are built as Debian builds its own.
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(pair IN ITEMS "CFLAGS;CMAKE_C_FLAGS" "CXXFLAGS;CMAKE_CXX_FLAGS" "CPPFLAGS;CMAKE_C_FLAGS"
                      "CPPFLAGS;CMAKE_CXX_FLAGS" "LDFLAGS;CMAKE_EXE_LINKER_FLAGS" "LDFLAGS;CMAKE_SHARED_LINKER_FLAGS")
  list(GET pair 0 kind)
  list(GET pair 1 var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND ${var} " ${flags}")
endforeach()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
