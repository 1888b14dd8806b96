#!/usr/bin/env bash
# Builds and tests zemo_core for the platforms this machine can only emulate, from packages
# alone: the cipher suite and the pytest suite on 64-bit ARM and on big-endian s390x (under
# qemu, against Debian userlands unpacked for them), and the cipher suite on 64-bit Windows
# (MinGW-w64, under Wine, plus the checks of the .pyd); and the wheels for older distributions
# (glibc 2.17, Zig's toolchain) with their tests. Platforms run side by side, each with its log in build/cross; one
# verdict line per platform at the end, and the exit status fails if any platform failed.
#
#   tools/cross/cross_test.sh [PLATFORM...]      (default: arm64 s390x win64 portable)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cross="$root/build/cross"
jobs=${JOBS:-2}
platforms=("$@")
[ "${#platforms[@]}" -gt 0 ] || platforms=(arm64 s390x win64 portable)
mkdir -p "$cross"
: "${BLOB_KEY_PASSPHRASE_FILE:=$root/examples/passphrase.txt}"
export BLOB_KEY_PASSPHRASE_FILE

# --- Setup: Debian packages, and a host venv to build wheels without build isolation ---------
packages=(mmdebstrap qemu-user-static g++-aarch64-linux-gnu g++-s390x-linux-gnu
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 libgtest-dev openssl binutils)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi
build_venv="$cross/build-venv"
[ -x "$build_venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$build_venv"
"$build_venv/bin/python" -m pip install --quiet scikit-build-core cmake ninja 'auditwheel>=6,<7'

# The userlands first, one at a time: platforms share them.
for platform in "${platforms[@]}"; do
  case $platform in
    arm64 | portable) "$root/tools/cross/userland.sh" arm64 bookworm "$cross/arm64" ;;
    s390x) "$root/tools/cross/userland.sh" s390x bookworm "$cross/s390x" ;;
  esac
done

cipher_cmake=(-DZEMO_BUILD_TESTS=ON -DZEMO_BUILD_EMBED_TESTS=OFF -DZEMO_BUILD_MODULE=OFF
  -DZEMO_WERROR=ON)

# Counts of one GoogleTest run, from its summary lines.
gtest_summary() {
  local log=$1 passed skipped
  passed=$(grep -Eo '^\[  PASSED  \] [0-9]+' "$log" | awk '{print $4}' | tail -n1)
  skipped=$(grep -Eo '^\[  SKIPPED \] [0-9]+ test' "$log" | awk '{print $4}' | tail -n1)
  echo "${passed:-0} passed, ${skipped:-0} skipped"
}

# $1 Debian architecture, $2 GNU processor name.
linux_platform() {
  local arch=$1 processor=$2
  local userland="$cross/$arch" tests="$cross/$arch-cpp" py="$cross/$arch-py"
  local wheel_dir="$cross/$arch-wheel"
  "$root/tools/cross/userland.sh" "$arch" bookworm "$userland"

  cmake -S "$root" -B "$tests" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/linux-cross.cmake" \
    -DZEMO_CROSS_PROCESSOR="$processor" -DZEMO_CROSS_USERLAND="$userland" "${cipher_cmake[@]}"
  cmake --build "$tests" -j "$jobs"
  # Each suite in one emulated process: every backend, the vector suites, OpenSSL; the wiping
  # allocator's program.
  local suite
  for suite in cipher wiping; do
    qemu-"$processor"-static -L "$userland" "$tests/tests/cipher/${suite}_tests" \
      > "$cross/$arch-$suite.log" 2>&1 || { tail -n 40 "$cross/$arch-$suite.log"; return 1; }
    echo "$suite suite: $(gtest_summary "$cross/$arch-$suite.log")" >> "$cross/$arch.summary"
  done

  "$root/tools/cross/target_python.sh" "$processor" "$userland" "$py"
  local include
  include=$(ls -d "$userland"/usr/include/python3.* | sort -V | tail -n1)
  rm -rf "$wheel_dir"
  # No build isolation: with it pip would fetch the target's own cmake wheel, which cannot run
  # here. The host platform setting gives the wheel its target's tag.
  PATH="$build_venv/bin:$PATH" _PYTHON_HOST_PLATFORM="linux-$processor" \
    "$build_venv/bin/python" -m pip wheel --no-build-isolation --no-deps --wheel-dir "$wheel_dir" \
    --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/linux-cross.cmake" \
    --config-settings=cmake.define.ZEMO_CROSS_PROCESSOR="$processor" \
    --config-settings=cmake.define.ZEMO_CROSS_USERLAND="$userland" \
    --config-settings=cmake.define.Python_EXECUTABLE="$py/host-python" \
    --config-settings=cmake.define.Python_INCLUDE_DIR="$include" \
    --config-settings=cmake.define.ZEMO_WERROR=ON \
    --config-settings=build-dir="$cross/$arch-wheel-build" "$root"
  local wheel site
  wheel=$(ls "$wheel_dir"/zemo_core-*-cp38-abi3-linux_"$processor".whl)
  # The library checks of the native wheel, on this processor's file.
  (cd "$root" && PATH="$build_venv/bin:$PATH" "$build_venv/bin/python" -m tools.check_library \
    "$wheel" --symbols "$cross/$arch-wheel-build") > "$cross/$arch-library.log" 2>&1 \
    || { cat "$cross/$arch-library.log"; return 1; }
  echo "library checks: $(grep -c '^  ok' "$cross/$arch-library.log") ok, $(grep -c '^  known limitation' "$cross/$arch-library.log") known limitations" >> "$cross/$arch.summary"
  site=$(ls -d "$py"/venv/lib/python3.*/site-packages)
  rm -rf "$site"/zemo_core*
  # A wheel is a zip to unpack into site-packages; the emulated pip would only be slower.
  "$build_venv/bin/python" -m zipfile -e "$wheel" "$site"
  # The whole suite, as natively; only the property test runs the light profile of the Valgrind
  # run (its full profile runs natively on every interpreter), and ZEMO_UNDER_QEMU tells the
  # tests that stage resource limits that the emulator keeps those for itself.
  (cd "$root/tests/python" && ZEMO_UNDER_QEMU=1 HYPOTHESIS_PROFILE=memcheck "$py/venv/bin/python" -m pytest -q \
    -p no:cacheprovider .) \
    > "$cross/$arch-pytest.log" 2>&1 || { tail -n 40 "$cross/$arch-pytest.log"; return 1; }
  echo "pytest: $(tail -n1 "$cross/$arch-pytest.log" | tr -d '=' | sed 's/^ *//')" >> "$cross/$arch.summary"
}

win64_platform() {
  local tests="$cross/win64-cpp"
  cmake -S "$root" -B "$tests" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" \
    -DZEMO_GTEST_SOURCE_DIR=/usr/src/googletest "${cipher_cmake[@]}"
  cmake --build "$tests" -j "$jobs"
  local wine
  wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64)
  local suite
  for suite in cipher wiping; do
    WINEPREFIX="$cross/wine-prefix" WINEDEBUG=-all "$wine" "$tests/tests/cipher/${suite}_tests.exe" \
      > "$cross/win64-$suite.log" 2>&1 || { tail -n 40 "$cross/win64-$suite.log"; return 1; }
    echo "$suite suite under Wine: $(gtest_summary "$cross/win64-$suite.log")" \
      >> "$cross/win64.summary"
  done

  # The module itself: built against the oldest interpreter's limited-API headers with the
  # project's own Windows settings, then its file checked. No Windows CPython runs here to
  # import it.
  local oldest headers pyd="$cross/win64-pyd"
  oldest=$("$root/tools/pythons.sh" | sed -n 1p)
  headers=$("$oldest" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  cmake -S "$root" -B "$pyd" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" \
    -DZEMO_PYTHON_HEADERS="$headers" -DZEMO_WERROR=ON
  cmake --build "$pyd" -j "$jobs"
  (cd "$root" && "${PYTHON:-python3}" -m tools.check_pyd "$pyd/zemo_core.pyd") \
    | tee "$cross/win64-pyd.log"
  echo "zemo_core.pyd: $(grep -c '^ok' "$cross/win64-pyd.log") checks ok" >> "$cross/win64.summary"
}

portable_platform() {
  "$root/tools/wheel_portable.sh" "$root/build/portable/wheels"
  "$root/tools/test_portable.sh" "$root/build/portable/wheels" > "$cross/portable-tests.log" 2>&1 \
    || { tail -n 40 "$cross/portable-tests.log"; return 1; }
  {
    echo "wheels: $(cd "$root/build/portable/wheels" && ls | tr '\n' ' ')"
    echo "pytest: $(grep -E '^[0-9]+ passed' "$cross/portable-tests.log" | tail -n1)"
    grep -E '^decrypted' "$cross/portable-tests.log" | sed 's/^/import-and-decrypt: /'
  } > "$cross/portable.summary"
}

run_platform() {
  case $1 in
    arm64) linux_platform arm64 aarch64 ;;
    s390x) linux_platform s390x s390x ;;
    win64) win64_platform ;;
    portable) portable_platform ;;
    *) echo "unknown platform $1" >&2; return 1 ;;
  esac
}

declare -A pids
for platform in "${platforms[@]}"; do
  rm -f "$cross/$platform.summary"
  run_platform "$platform" > "$cross/$platform.log" 2>&1 &
  pids[$platform]=$!
done
failed=0
for platform in "${platforms[@]}"; do
  if wait "${pids[$platform]}"; then
    echo "cross-test $platform: PASS ($(paste -sd ';' "$cross/$platform.summary" | sed 's/;/; /g'))"
  else
    failed=1
    echo "cross-test $platform: FAIL (log: build/cross/$platform.log)"
    tail -n 20 "$cross/$platform.log" | sed 's/^/    /'
  fi
done
exit "$failed"
