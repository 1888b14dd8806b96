# Cross build for Linux on another processor, against a target userland unpacked by
# tools/cross/userland.sh, with the tests run under qemu's user-mode emulator.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/linux-cross.cmake \
#         -DZEMO_CROSS_PROCESSOR=aarch64 -DZEMO_CROSS_USERLAND=/path/to/tree ...
#
# ZEMO_CROSS_PROCESSOR is the GNU name (aarch64, s390x); the Debian cross compiler for it must be
# installed (g++-<processor>-linux-gnu).
include("${CMAKE_CURRENT_LIST_DIR}/settings.cmake")
zemo_toolchain_settings(ZEMO_CROSS_PROCESSOR ZEMO_CROSS_USERLAND)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZEMO_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${ZEMO_CROSS_PROCESSOR}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${ZEMO_CROSS_PROCESSOR}-linux-gnu-g++)
set(CMAKE_SYSROOT "${ZEMO_CROSS_USERLAND}")
set(CMAKE_FIND_ROOT_PATH "${ZEMO_CROSS_USERLAND}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-${ZEMO_CROSS_PROCESSOR}-static;-L;${ZEMO_CROSS_USERLAND}")
