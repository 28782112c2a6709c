# yaml-cpp for the arm64 cross build where libyaml-cpp-dev:arm64 is not installed (see
# cmake/aarch64-linux-gnu.cmake): the headers of the installed libyaml-cpp-dev (the same on
# every architecture) and Debian's arm64 shared library.
set(yaml_cpp_library /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7)
if(NOT EXISTS ${yaml_cpp_library} OR NOT EXISTS /usr/include/yaml-cpp/yaml.h)
  set(yaml-cpp_FOUND FALSE)
  set(yaml-cpp_NOT_FOUND_MESSAGE "needs libyaml-cpp0.7:arm64 and libyaml-cpp-dev (scripts/install-deps.sh)")
  return()
endif()
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${yaml_cpp_library})
endif()
