#!/usr/bin/env bash
# Makes the target userland's CPython usable from this machine: a wrapper that runs it under
# qemu (for CMake to query while cross-building the module), and a venv whose `python` is such a
# wrapper too, so that tests starting sys.executable re-enter the emulator (there is no binfmt).
# The venv sees the userland's own pytest, hypothesis and cryptography.
#
#   tools/cross/target_python.sh PROCESSOR USERLAND OUT    e.g. aarch64 build/cross/arm64 build/cross/arm64-py
# leaves OUT/host-python (the wrapper) and OUT/venv/bin/python.
set -euo pipefail
processor=$1
userland=$(cd "$2" && pwd)
out=$3
mkdir -p "$out"
out=$(cd "$out" && pwd)
interpreter=$(cd "$userland/usr/bin" && ls | grep -E '^python3\.[0-9]+$' | sort -V | tail -n1)
qemu="qemu-$processor-static"

cat > "$out/host-python" <<WRAPPER
#!/bin/sh
exec $qemu -L "$userland" "$userland/usr/bin/$interpreter" "\$@"
WRAPPER
chmod +x "$out/host-python"

venv="$out/venv"
if [ ! -e "$venv/bin/$interpreter" ]; then
  rm -rf "$venv"
  "$out/host-python" -m venv --system-site-packages --without-pip "$venv"
fi
# -0 sets argv[0], from which the interpreter takes sys.executable (and finds its pyvenv.cfg).
rm -f "$venv/bin/python" "$venv/bin/python3"
cat > "$venv/bin/python" <<WRAPPER
#!/bin/sh
exec $qemu -L "$userland" -0 "$venv/bin/python" "$venv/bin/$interpreter" "\$@"
WRAPPER
chmod +x "$venv/bin/python"
ln -s python "$venv/bin/python3"
