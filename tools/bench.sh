#!/usr/bin/env bash
# make bench: the Python benchmark against the peer libraries (bench/bench.py, on the wheel in
# $1, in build/venv-bench), then the C++ benchmark of the cipher core per backend against OpenSSL
# (bench/cpp), which needs Google Benchmark (Debian: libbenchmark-dev) and is left out with a
# message where it is not installed. Further arguments go to bench.py (--quick, --out DIR).
# The passphrase setting must be the one the wheel was built with (make bench passes it on).
set -euo pipefail
wheel_dir=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
python=$("$root/tools/venv.sh" bench "${PYTHON:-python3}" -r "$root/bench/requirements.txt" \
  -w "$wheel_dir")
# From the project root, where the bench and testkit packages are found; zemo_core is no file
# there, so the import finds the installed module.
(cd "$root" && "$python" -m bench.bench "$@")

echo "=== C++ benchmark of the cipher core"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DZEMO_BUILD_BENCH=ON -DZEMO_BUILD_MODULE=OFF -DZEMO_WERROR=ON \
  > "$root/build/bench-configure.log"
targets=$(cmake --build "$build" --target help)
if ! grep -q cipher_bench <<<"$targets"; then
  echo "C++ benchmark left out: Google Benchmark is not installed (Debian: apt-get install libbenchmark-dev)"
  exit 0
fi
cmake --build "$build" -j "${JOBS:-2}" --target cipher_bench
"$build/bench/cpp/cipher_bench" --benchmark_min_time=0.1 --benchmark_repetitions=7 \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$build/cipher_bench.json" --benchmark_out_format=json
