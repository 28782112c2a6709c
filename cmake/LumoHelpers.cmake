# lumo_test(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest binary and registers its cases with ctest. Tests run with the
# source directory of the test as working directory so fixtures can be found by relative path.
# Every test links the shared test support (lumo_testing: FakeClock, TempDir). In the arm64
# cross build the cases carry the label arm64; ctest runs them under
# CMAKE_CROSSCOMPILING_EMULATOR (qemu-user) with LUMO_EMULATOR set (testing/emulator.h).
function(lumo_test name)
  if(NOT LUMO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} lumo_testing GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels "")
  if(CMAKE_CROSSCOMPILING)
    set(labels LABELS arm64 ENVIRONMENT_MODIFICATION "LUMO_EMULATOR=set:1")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "LUMO_BUILD_DIR=${CMAKE_BINARY_DIR}" ${labels})
endfunction()
