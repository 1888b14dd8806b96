#!/usr/bin/env bash
# Installs the one wheel in $1 into a venv per interpreter and runs the pytest suite in each.
# Every interpreter must pass; pytest's "no tests collected" (exit 5) fails like any other.
set -euo pipefail
wheel_dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
wheel=$(ls "$wheel_dir"/zemo_core-*-cp38-abi3-*.whl)
mapfile -t pythons < <("$root/tools/pythons.sh")
[ "${#pythons[@]}" -gt 0 ] || { echo "no interpreter to test on" >&2; exit 1; }

failed=()
for python in "${pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="$root/build/venv-$version"
  echo "=== CPython $version ($wheel)"
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
  fi
  "$venv/bin/python" -m pip install --quiet -r "$root/tests/python/requirements.txt"
  "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
  # From the tests folder, so the import finds the installed module, not a build-tree file.
  if ! (cd "$root/tests/python" && "$venv/bin/python" -m pytest -q -p no:cacheprovider .); then
    failed+=("$version")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "pytest failed on CPython ${failed[*]}" >&2
  exit 1
fi
echo "pytest passed on ${#pythons[@]} interpreters"
