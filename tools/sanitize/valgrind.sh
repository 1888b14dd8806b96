#!/usr/bin/env bash
# make valgrind: the pytest suite under Valgrind's Memcheck on the release module (the wheel),
# after a probe of the cipher backend Valgrind's virtual CPU gets. Ends with one verdict line;
# exits non-zero on any failure.
#
# Usage: valgrind.sh BUILD_ROOT PYTHON WHEEL_DIR [PYTEST_ARGS...]
#   The venv goes to BUILD_ROOT/venv-valgrind, the reports to BUILD_ROOT/valgrind. PYTEST_ARGS
#   (default: the whole suite) are for looking into one finding, e.g. `test_decryption.py -x`;
#   a -k among them replaces the deselection below.
set -euo pipefail
build_root=$1
python=$2
wheel_dir=$3
shift 3
pytest_args=("$@")
[ "${#pytest_args[@]}" -gt 0 ] || pytest_args=(.)
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/tools/sanitize"
venv="$build_root/venv-valgrind"
out="$build_root/valgrind"
failures=()
# A step that cannot go on (a build error, a missing tool) still ends with a verdict line.
step=setup
section() {
  step=$1
  echo "=== $1"
}
trap 'status=$?; [ "$status" -eq 0 ] || [ "$step" = done ] || echo "valgrind: FAILED (stopped at: $step)"' EXIT

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
wheel=$(ls "$wheel_dir"/zemo_core-*-cp38-abi3-*.whl)
rm -rf "$out"
mkdir -p "$out/memcheck"

section "venv $venv with $wheel"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
"$venv/bin/python" -m pip install --quiet -r "$root/tests/python/requirements.txt"
"$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"

# Valgrind emulates neither VAES nor AVX-512 and its CPUID leaves them out; the module's probe
# has to settle for AES-NI there instead of dying on an illegal instruction. The module does not
# tell Python which backend it took, so the same probe code, built on its own, says what it picks
# natively and under Valgrind; the suite below then runs the module itself, and reports.py fails
# the run on any fatal signal (SIGILL included) in it.
section "cipher backend probe, natively and under Valgrind"
"${CXX:-g++}" -std=c++20 -O1 -g -Wall -Wextra -Werror -I"$root/src" \
  "$here/backend_probe.cpp" "$root"/src/cipher/*.cpp -o "$out/backend_probe"
for how in native valgrind; do
  runner=()
  [ "$how" = native ] || runner=(valgrind -q --error-exitcode=1)
  if probe=$("${runner[@]}" "$out/backend_probe" 2>&1); then
    echo "$how: $probe"
  else
    echo "$how: $probe"
    failures+=("backend probe ($how)")
  fi
done

# From the tests folder like make py-test, so the import finds the installed module only.
found=$(cd "$root/tests/python" && "$venv/bin/python" -c 'import zemo_core; print(zemo_core.__file__)')
case "$found" in
  "$venv"/*) echo "zemo_core from $found" ;;
  *) echo "zemo_core was imported from $found, not from $venv" >&2; exit 1 ;;
esac

# PYTHONMALLOC=malloc: every object its own heap block, which Memcheck can bound and track (the
# interpreter's arenas would hide overruns between objects and make leaks invisible).
# --track-origins: where an uninitialised value was made; that is what tells a value our code
#   left unset (ours, even when the interpreter trips over it) from the interpreter's own.
# --keep-stacktraces=alloc-then-free: one stack per block, the allocation then the free, which
#   is what the reports show, for less time and memory than keeping both.
# --error-exitcode: any error Memcheck counted, including the interpreter's, makes the exit code
#   this one; the interpreter always has some, so the verdict is the junit file's (the tests)
#   plus reports.py's (the reports), and any other exit code (a crash) fails the run too.
# Children are not followed: the suite's subprocesses run tools and fresh interpreters (those
# importing the module are covered by make sanitize, where every child is checked), and each
# would cost seconds of start-up under Valgrind.
valgrind_exit=86
valgrind_args=(
  --tool=memcheck
  --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
  --track-origins=yes --keep-stacktraces=alloc-then-free --num-callers=24
  --error-exitcode=$valgrind_exit
  --xml=yes --xml-file="$out/memcheck/%p.xml"
)
# Deselected here only: the 4 and 9 MiB blobs (about 25 s under Valgrind, where the emulated
# AES-NI backend is slow). They are covered natively (make py-test) and under ASan (make
# sanitize), which run the same code paths at full size.
section "pytest under valgrind (reports in $out/memcheck)"
status=0
(cd "$root/tests/python" && PYTHONMALLOC=malloc HYPOTHESIS_PROFILE=memcheck \
  valgrind "${valgrind_args[@]}" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider --durations=5 \
  --junitxml="$out/junit.xml" -k "not test_large_blob" "${pytest_args[@]}") || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne "$valgrind_exit" ]; then
  failures+=("exit code $status")
fi
echo "valgrind exit code: $status ($valgrind_exit: Memcheck counted errors, judged below)"

# The tests' outcome from the junit file, since the exit code may be Valgrind's.
if ! "$venv/bin/python" - "$out/junit.xml" <<'EOF'; then
import sys
import xml.etree.ElementTree as ElementTree

suites = ElementTree.parse(sys.argv[1]).getroot()
suites = [suites] if suites.tag == "testsuite" else suites.findall("testsuite")
count = lambda name: sum(int(s.get(name, 0)) for s in suites)
tests, bad = count("tests"), count("failures") + count("errors")
print("pytest: {} tests, {} failed or in error, {} skipped".format(tests, bad, count("skipped")))
sys.exit(0 if tests > 0 and bad == 0 else 1)
EOF
  failures+=("pytest")
fi

section "Memcheck reports"
if ! "$python" "$here/reports.py" valgrind "$out/memcheck" --expect-run pytest \
  --ours zemo_core --ours "$root/src/" --ours "zemo::"; then
  failures+=("memcheck reports")
fi

step=done
if [ "${#failures[@]}" -gt 0 ]; then
  echo "valgrind: FAILED (${failures[*]})"
  exit 1
fi
echo "valgrind: PASSED (pytest passed under Memcheck, no error and no definite leak from our code, no fatal signal)"
