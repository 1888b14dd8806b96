#!/usr/bin/env bash
# make fuzz / make fuzz-ci: the libFuzzer harness for LIBFUZZER_SECONDS, then runs of the long
# hypothesis profile of tests/python/test_properties.py for about HYPOTHESIS_SECONDS. Each part
# reports the executions it did; any fault found fails the run.
#
# Usage: fuzz.sh FUZZ_BUILD PYTHON LIBFUZZER_SECONDS HYPOTHESIS_SECONDS
#   FUZZ_BUILD  the fuzzing build (make fuzz-build): the harness is FUZZ_BUILD/fuzz/cipher_fuzz;
#               found inputs go to FUZZ_BUILD/corpus/cipher, crashes to FUZZ_BUILD/artifacts/,
#               the logs to FUZZ_BUILD/libfuzzer.log and FUZZ_BUILD/hypothesis.log
#   PYTHON      the venv interpreter holding the wheel and the test requirements
set -euo pipefail
[ "$#" -eq 4 ] || { echo "usage: $0 FUZZ_BUILD PYTHON LIBFUZZER_SECONDS HYPOTHESIS_SECONDS" >&2; exit 2; }
build=$1
python=$2
libfuzzer_seconds=$3
hypothesis_seconds=$4
root=$(cd "$(dirname "$0")/.." && pwd)

# libFuzzer starts from the committed seeds and writes what it finds to the build's corpus,
# never to the committed one. On a crash the end of the log shows the report and the input.
mkdir -p "$build/corpus/cipher" "$build/artifacts"
log="$build/libfuzzer.log"
echo "libFuzzer: $libfuzzer_seconds s, log in $log"
if ! "$build/fuzz/cipher_fuzz" -max_total_time="$libfuzzer_seconds" -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$build/corpus/cipher" "$root/fuzz/corpus/cipher" > "$log" 2>&1; then
  tail -n 40 "$log"
  echo "libFuzzer found a fault (log: $log)"
  exit 1
fi
grep '^cipher_fuzz: ' "$log"
awk -v seconds="$libfuzzer_seconds" -v corpus="$build/corpus/cipher" '
  /^stat::number_of_executed_units/ {runs = $NF}
  /^stat::average_exec_per_sec/ {rate = $NF}
  /^stat::new_units_added/ {added = $NF}
  END {printf "libFuzzer: %d executions in %d s (%d/s), %d new inputs in %s\n", runs, seconds, rate, added, corpus}
' "$log"

# Runs of the long profile (fresh random examples each) while another run still fits the
# budget, at least one; the examples are summed from hypothesis's own statistics. Hypothesis
# keeps the failures it finds under build/hypothesis and tries them first next time.
log="$build/hypothesis.log"
echo "hypothesis: about $hypothesis_seconds s, log of the last run in $log"
cd "$root/tests/python"
start=$SECONDS
runs=0
examples=0
last=0
while [ "$runs" -eq 0 ] || [ $((SECONDS - start + last)) -le "$hypothesis_seconds" ]; do
  began=$SECONDS
  if ! HYPOTHESIS_PROFILE=long "$python" -m pytest -q -p no:cacheprovider \
    --hypothesis-show-statistics test_properties.py > "$log" 2>&1; then
    cat "$log"
    echo "hypothesis found a fault"
    exit 1
  fi
  last=$((SECONDS - began))
  runs=$((runs + 1))
  passing=$(grep -oE '[0-9]+ passing' "$log" | awk '{n += $1} END {print n + 0}')
  examples=$((examples + passing))
done
version=$("$python" -c 'import sys; print("CPython %d.%d" % sys.version_info[:2])')
echo "hypothesis: $examples examples in $runs runs, $((SECONDS - start)) s ($version)"
