#!/usr/bin/env bash
# Tests the wheels for older distributions that tools/wheel_portable.sh made in $1: the library
# checks, the pytest suite on the x86_64 wheel, then an import-and-decrypt of it in a
# Debian 11 userland (glibc 2.31, CPython 3.9; entered with chroot, so this needs root), and an
# import-and-decrypt of the aarch64 wheel under the emulated arm64 CPython of the cross tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wheels=$(cd "$1" && pwd)
work="$root/build/portable"
: "${BLOB_KEY_PASSPHRASE_FILE:=$root/examples/passphrase.txt}"
export BLOB_KEY_PASSPHRASE_FILE

one_wheel() {
  local found
  found=$(ls "$wheels"/zemo_core-*-cp38-abi3-*manylinux_2_17_"$1".whl)
  [ "$(echo "$found" | wc -l)" -eq 1 ] || { echo "not one $1 wheel in $wheels" >&2; exit 1; }
  echo "$found"
}

# A blob made by openssl under SHA-256 of the build's passphrase, and what it must decrypt to.
blob_dir="$work/blob"
mkdir -p "$blob_dir"
passphrase_file="$blob_dir/passphrase"
(cd "$root" && "${PYTHON:-python3}" -c 'import sys; from testkit import setting
sys.stdout.buffer.write(setting.key_passphrase())') > "$passphrase_file"
key=$(openssl dgst -sha256 -binary "$passphrase_file" | od -An -tx1 | tr -d ' \n')
rm -f "$passphrase_file"
iv=000102030405060708090a0b0c0d0e0f
printf 'an old distribution decrypts this\n' > "$blob_dir/plain"
openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$blob_dir/plain" -out "$blob_dir/blob"

# The check run inside each userland: import from a folder, decrypt, compare.
cat > "$blob_dir/check.py" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import zemo_core
with open(sys.argv[2], "rb") as f:
    blob = f.read()
with open(sys.argv[3], "rb") as f:
    expected = f.read()
got = zemo_core.decrypt_blob(blob, bytes.fromhex(sys.argv[4]))
assert got == expected, (got, expected)
import platform
print("decrypted %d bytes on CPython %d.%d, %s, glibc %s"
      % (len(got), sys.version_info[0], sys.version_info[1], platform.machine(),
         platform.libc_ver()[1]))
PY

# 0. Each library exports PyInit_zemo_core alone and needs nothing but glibc (whose threads and
# dynamic-loading functions, before 2.34, live in libraries of their own).
for wheel in "$wheels"/zemo_core-*manylinux_2_17_*.whl; do
  lib="$work/check-lib"
  rm -rf "$lib" && mkdir -p "$lib"
  "${PYTHON:-python3}" -m zipfile -e "$wheel" "$lib"
  so=$(ls "$lib"/zemo_core*.so)
  exports=$(nm -D --defined-only "$so" | awk '{print $3}' | tr '\n' ' ')
  [ "$exports" = "PyInit_zemo_core " ] || { echo "$(basename "$wheel") exports: $exports" >&2; exit 1; }
  needed=$(readelf -dW "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  for library in $needed; do
    case $library in
      libc.so.6 | libpthread.so.0 | libdl.so.2 | ld-linux-*.so.* | ld-linux.so.*) ;;
      *) echo "$(basename "$wheel") needs $library" >&2; exit 1 ;;
    esac
  done
  echo "$(basename "$wheel"): exports PyInit_zemo_core only; needs $needed"
done

# 1. The pytest suite on the x86_64 wheel, natively. One interpreter: what this wheel changes is
# the toolchain, not the stable-ABI code that the native build tests on every interpreter.
test_venv="$work/test-venv"
[ -x "$test_venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$test_venv"
"$test_venv/bin/python" -m pip install --quiet -r "$root/tests/python/requirements.txt"
"$test_venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$(one_wheel x86_64)"
(cd "$root/tests/python" && "$test_venv/bin/python" -m pytest -q -p no:cacheprovider .)

# 2. Debian 11: the x86_64 wheel, unpacked into the userland, imported by its own CPython.
bullseye="$work/bullseye"
"$root/tools/cross/userland.sh" amd64 bullseye "$bullseye"
inside=/zemo-portable
rm -rf "${bullseye:?}$inside" && mkdir -p "$bullseye$inside/lib"
"${PYTHON:-python3}" -m zipfile -e "$(one_wheel x86_64)" "$bullseye$inside/lib"
cp "$blob_dir"/{check.py,blob,plain} "$bullseye$inside/"
chroot "$bullseye" /usr/bin/python3 "$inside/check.py" "$inside/lib" "$inside/blob" \
  "$inside/plain" "$iv"

# 3. The aarch64 wheel under the emulated arm64 CPython.
if ls "$wheels"/*manylinux_2_17_aarch64.whl > /dev/null 2>&1; then
  arm_lib="$work/aarch64-lib"
  rm -rf "$arm_lib" && mkdir -p "$arm_lib"
  "${PYTHON:-python3}" -m zipfile -e "$(one_wheel aarch64)" "$arm_lib"
  "$root/tools/cross/userland.sh" arm64 bookworm "$root/build/cross/arm64"
  "$root/tools/cross/target_python.sh" aarch64 "$root/build/cross/arm64" "$work/arm64-py"
  "$work/arm64-py/host-python" "$blob_dir/check.py" "$arm_lib" "$blob_dir/blob" \
    "$blob_dir/plain" "$iv"
fi
