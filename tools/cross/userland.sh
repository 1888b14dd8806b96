#!/usr/bin/env bash
# Unpacks a Debian userland for another processor (or an older release) into a directory, without
# running anything from it: it is the cross compiler's sysroot, qemu's -L prefix, and home of the
# target's own CPython with the test suite's packages (Debian's, so that nothing is installed by
# an emulated pip). Made once; a finished tree carries a stamp and is reused.
#
#   tools/cross/userland.sh ARCH SUITE DIR      e.g. arm64 bookworm build/cross/arm64
set -euo pipefail
arch=$1 suite=$2 dir=$3
stamp="$dir/.zemo-userland"
packages="libc6-dev,libstdc++6,python3,python3-venv,python3-pip,python3-pytest,python3-hypothesis,python3-cryptography"
if [ "$suite" = bookworm ]; then
  # The cross build of the C++ tests links against the target's GoogleTest and OpenSSL.
  packages="$packages,libpython3.11-dev,libssl-dev,libgtest-dev"
fi
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$arch $suite $packages" ]; then
  exit 0
fi
rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
# --variant=extract unpacks the packages without configuring them: that needs no emulator.
mmdebstrap --quiet --variant=extract --arch="$arch" --include="$packages" "$suite" "$dir" >&2
# Unconfigured, the tree lacks the symlinks that maintainer scripts would make; the ones the
# build and the tests rely on are made here.
[ -e "$dir/usr/bin/python3" ] || ln -s "$(ls "$dir"/usr/bin/ | grep -E '^python3\.[0-9]+$' | sed -n 1p)" "$dir/usr/bin/python3"
echo "$arch $suite $packages" > "$stamp"
