# Builds with Zig's C++ toolchain (the `ziglang` package from the Python registry), which
# compiles and links for an older C library than the machine's: x86_64-linux-gnu.2.17 and
# aarch64-linux-gnu.2.17 give a module that loads on every glibc from 2.17 on (manylinux2014),
# with Zig's own static libc++ inside.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/zig.cmake -DZEMO_ZIG_TARGET=x86_64-linux-gnu.2.17 \
#         -DZEMO_ZIG_PYTHON=/path/to/python-with-ziglang ...
include("${CMAKE_CURRENT_LIST_DIR}/settings.cmake")
zemo_toolchain_settings(ZEMO_ZIG_TARGET ZEMO_ZIG_PYTHON)

string(REGEX MATCH "^[^-]+" zig_processor "${ZEMO_ZIG_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${zig_processor})

# CMake wants one program per tool: small scripts in front of `python -m ziglang <tool>`.
set(zig_tools "${CMAKE_BINARY_DIR}/zig-tools")
file(WRITE "${zig_tools}/cc"
  "#!/bin/sh\nexec \"${ZEMO_ZIG_PYTHON}\" -m ziglang cc -target ${ZEMO_ZIG_TARGET} \"$@\"\n")
file(WRITE "${zig_tools}/c++"
  "#!/bin/sh\nexec \"${ZEMO_ZIG_PYTHON}\" -m ziglang c++ -target ${ZEMO_ZIG_TARGET} \"$@\"\n")
file(WRITE "${zig_tools}/ar" "#!/bin/sh\nexec \"${ZEMO_ZIG_PYTHON}\" -m ziglang ar \"$@\"\n")
file(WRITE "${zig_tools}/ranlib"
  "#!/bin/sh\nexec \"${ZEMO_ZIG_PYTHON}\" -m ziglang ranlib \"$@\"\n")
file(CHMOD "${zig_tools}/cc" "${zig_tools}/c++" "${zig_tools}/ar" "${zig_tools}/ranlib"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
set(CMAKE_C_COMPILER "${zig_tools}/cc")
set(CMAKE_CXX_COMPILER "${zig_tools}/c++")
set(CMAKE_AR "${zig_tools}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${zig_tools}/ranlib" CACHE FILEPATH "")
