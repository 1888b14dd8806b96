#!/usr/bin/env bash
# Installs the one wheel in $1 into a venv per interpreter and runs the pytest suite in each:
# on the interpreters given after it, or on every one tools/pythons.sh finds.
# Every interpreter must pass; pytest's "no tests collected" (exit 5) fails like any other.
set -euo pipefail
wheel_dir=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
wheel=$(ls "$wheel_dir"/zemo_core-*-cp38-abi3-*.whl)
if [ "$#" -gt 0 ]; then
  pythons=("$@")
else
  mapfile -t pythons < <("$root/tools/pythons.sh")
fi
[ "${#pythons[@]}" -gt 0 ] || { echo "no interpreter to test on" >&2; exit 1; }

failed=()
for python in "${pythons[@]}"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "=== CPython $version ($wheel)"
  venv_python=$("$root/tools/venv.sh" "$version" "$python" \
    -r "$root/tests/python/requirements.txt" -w "$wheel")
  # From the tests folder, so the import finds the installed module, not a build-tree file.
  if ! (cd "$root/tests/python" && "$venv_python" -m pytest -q -p no:cacheprovider .); then
    failed+=("$version")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "pytest failed on CPython ${failed[*]}" >&2
  exit 1
fi
echo "pytest passed on ${#pythons[@]} interpreters ($wheel)"
