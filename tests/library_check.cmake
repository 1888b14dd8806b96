# Checks the built module file: it exports PyInit_zemo_core and nothing else, and it has no
# static initialisers of its own (loading it runs none of our code).
# Run as: cmake -DLIBRARY=<path> -DNM=<nm> -P library_check.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE exported RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${exported}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "PyInit_zemo_core")
  message(FATAL_ERROR "exported symbols should be PyInit_zemo_core alone, are: ${names}")
endif()

# GCC names the function that runs a file's dynamic initialisers _GLOBAL__sub_I_<file>.
execute_process(COMMAND "${NM}" "${LIBRARY}" OUTPUT_VARIABLE all_symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
if(all_symbols MATCHES "_GLOBAL__sub_I_[^\n]*")
  message(FATAL_ERROR "a static initialiser runs at load time: ${CMAKE_MATCH_0}")
endif()
message(STATUS "${LIBRARY}: exports PyInit_zemo_core only, no static initialisers")
