# ZEMO_SANITIZE: a comma-separated list of sanitizers (e.g. "address,undefined") that every
# target of this build is compiled and linked with. For checking builds only, never shipped.
set(ZEMO_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")

if(NOT ZEMO_SANITIZE STREQUAL "")
  if(MSVC)
    message(FATAL_ERROR "ZEMO_SANITIZE is for GCC and Clang builds")
  endif()
  # A CMake list (a;b) would be split into separate arguments; the compiler wants one a,b.
  string(REPLACE ";" "," _zemo_sanitize "${ZEMO_SANITIZE}")
  if(NOT _zemo_sanitize MATCHES "^[a-z0-9_-]+(,[a-z0-9_-]+)*$")
    message(FATAL_ERROR "ZEMO_SANITIZE must be a comma-separated list of sanitizer names, "
                        "is \"${ZEMO_SANITIZE}\"")
  endif()

  # Directory scope, set before any target exists, so the library, the module, the tests and
  # anything in subdirectories all get the same instrumentation: a static library built without
  # it would hide its faults from the module linked against it.
  #   -fno-sanitize-recover=all: a finding of UBSan ends the process, as ASan's do, so that a
  #     test run cannot pass over it with only a line on stderr.
  #   -fno-omit-frame-pointer and -g: stacks in the reports that name our functions and lines,
  #     which is what the report filters of the checking targets look for.
  set(_zemo_sanitize_flags
    "-fsanitize=${_zemo_sanitize}" -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_compile_options(${_zemo_sanitize_flags})
  add_link_options(${_zemo_sanitize_flags})

  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=${_zemo_sanitize}")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=${_zemo_sanitize}")
  # The result is cached per list, so that changing the list checks again.
  string(MAKE_C_IDENTIFIER "ZEMO_SANITIZE_LINKS_${_zemo_sanitize}" _zemo_sanitize_check)
  check_cxx_source_compiles("int main() { return 0; }" ${_zemo_sanitize_check})
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT ${_zemo_sanitize_check})
    message(FATAL_ERROR "the compiler cannot build and link with -fsanitize=${_zemo_sanitize} "
                        "(is its sanitizer runtime installed?)")
  endif()
  message(STATUS "Sanitizers: ${_zemo_sanitize}")
endif()
