# zemo_windows_python_module(target sources...): the extension module for 64-bit Windows built
# with MinGW-w64 on a machine without a Windows CPython (a cross build). What such a build
# would take from an installed interpreter is the project's own:
#
# - headers: CPython's limited-API headers from ZEMO_PYTHON_HEADERS (any CPython of the stable
#   ABI's version, say 3.8's, for whatever system), copied with their pyconfig.h replaced by
#   src/module/windows/pyconfig.h; Python.h includes pyconfig.h from its own folder, so the
#   replacement must sit there, not earlier on the include path;
# - python3.dll's import library, made with dlltool from src/module/windows/python3.def.
#
# The result is zemo_core.pyd, loadable by every 64-bit CPython 3.8+ for Windows. A build with
# MSVC on Windows takes the ordinary path through FindPython instead.
set(ZEMO_PYTHON_HEADERS "" CACHE PATH
  "CPython include folder whose limited-API headers the Windows cross build uses")

function(zemo_windows_python_module target)
  if(NOT IS_DIRECTORY "${ZEMO_PYTHON_HEADERS}" OR NOT EXISTS "${ZEMO_PYTHON_HEADERS}/Python.h")
    message(FATAL_ERROR "ZEMO_PYTHON_HEADERS: no Python.h in '${ZEMO_PYTHON_HEADERS}'")
  endif()
  set(headers "${CMAKE_CURRENT_BINARY_DIR}/windows-python/include")
  file(REMOVE_RECURSE "${headers}")
  file(COPY "${ZEMO_PYTHON_HEADERS}/" DESTINATION "${headers}" PATTERN "pyconfig.h" EXCLUDE)
  configure_file("${PROJECT_SOURCE_DIR}/src/module/windows/pyconfig.h" "${headers}/pyconfig.h"
    COPYONLY)

  find_program(ZEMO_DLLTOOL NAMES ${CMAKE_CXX_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool
    dlltool REQUIRED)
  set(def "${PROJECT_SOURCE_DIR}/src/module/windows/python3.def")
  set(import_library "${CMAKE_CURRENT_BINARY_DIR}/windows-python/libpython3.dll.a")
  add_custom_command(OUTPUT "${import_library}"
    COMMAND "${ZEMO_DLLTOOL}" --input-def "${def}" --dllname python3.dll
            --output-lib "${import_library}"
    DEPENDS "${def}" VERBATIM)
  add_custom_target(${target}_python3_import DEPENDS "${import_library}")

  add_library(${target} MODULE ${ARGN})
  add_dependencies(${target} ${target}_python3_import)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".pyd")
  target_include_directories(${target} SYSTEM PRIVATE "${headers}")
  target_compile_definitions(${target} PRIVATE Py_LIMITED_API=${ZEMO_LIMITED_API})
  target_link_libraries(${target} PRIVATE "${import_library}")
endfunction()
