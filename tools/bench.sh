#!/usr/bin/env bash
# Installs the wheel in $1 into build/venv-bench with the peer libraries and runs the Python
# benchmark; further arguments go to bench/bench.py (--quick, --out DIR).
# The passphrase setting must be the one the wheel was built with (make bench passes it on).
set -euo pipefail
wheel_dir=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
wheel=$(ls "$wheel_dir"/zemo_core-*-cp38-abi3-*.whl)
venv="$root/build/venv-bench"
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
"$venv/bin/python" -m pip install --quiet -r "$root/bench/requirements.txt"
"$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
# From the project root, where the bench and testkit packages are found; zemo_core is no file
# there, so the import finds the installed module.
cd "$root"
exec "$venv/bin/python" -m bench.bench "$@"
