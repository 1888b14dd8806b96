#!/usr/bin/env bash
# make sanitize and make valgrind: the pytest suite run under a memory checker, with the reports
# of every process judged by reports.py. Ends with one verdict line; exits non-zero on any
# failure.
#
#   asan      the library, the module and the C++ tests built with AddressSanitizer and
#             UndefinedBehaviorSanitizer (BUILD_ROOT/asan); CTest on that build, then the pytest
#             suite on one interpreter against the sanitized module file
#   valgrind  a probe of the cipher backend Valgrind's virtual CPU gets, then the pytest suite
#             under Memcheck on the release module (the wheel in WHEEL_DIR)
#
# Usage: check.sh MODE BUILD_ROOT PYTHON JOBS WHEEL_DIR [PYTEST_ARGS...]
#   BUILD_ROOT   the project's build/ folder: the venv goes to BUILD_ROOT/venv-MODE, the reports
#                to BUILD_ROOT/asan-logs or BUILD_ROOT/valgrind
#   WHEEL_DIR    the release wheel's folder (valgrind only; asan tests its own build)
#   PYTEST_ARGS  (default: the whole suite) for looking into one finding, e.g. `test_binding.py
#                -x`; in valgrind mode a -k among them replaces the deselection below
set -euo pipefail
[ "$#" -ge 5 ] || { echo "usage: $0 asan|valgrind BUILD_ROOT PYTHON JOBS WHEEL_DIR [PYTEST_ARGS...]" >&2; exit 2; }
mode=$1
build_root=$2
python=$3
jobs=$4
wheel_dir=$5
shift 5
pytest_args=("$@")
[ "${#pytest_args[@]}" -gt 0 ] || pytest_args=(.)
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/tools/sanitize"
case "$mode" in
  asan) verdict_name=sanitize ;;
  valgrind) verdict_name=valgrind ;;
  *) echo "$0: unknown mode $mode (asan or valgrind)" >&2; exit 2 ;;
esac
failures=()
# A step that cannot go on (a build error, a missing tool) still ends with a verdict line.
step=setup
section() {
  step=$1
  echo "=== $1"
}
trap 'status=$?; [ "$status" -eq 0 ] || [ "$step" = done ] || echo "$verdict_name: FAILED (stopped at: $step)"' EXIT
mkdir -p "$build_root"

# The interpreter the suite runs on must import the module under test and nothing else: the
# sanitized file through PYTHONPATH (asan), or the wheel installed in the venv (valgrind).
# Checked first, outside pytest, from the tests folder like make py-test.
check_import() {
  local expected=$1
  shift
  local found
  found=$(cd "$root/tests/python" && "$@" -c 'import zemo_core; print(zemo_core.__file__)')
  case "$(realpath "$found")" in
    "$(realpath "$expected")"*) echo "zemo_core from $found" ;;
    *) echo "zemo_core was imported from $found, not from $expected" >&2; exit 1 ;;
  esac
}

run_asan() {
  local build="$build_root/asan"
  local logs="$build_root/asan-logs"

  # RelWithDebInfo: the optimised code that ships (some undefined behaviour only bites once the
  # optimiser relies on it), with line numbers in the reports. No -Werror here: sanitizer
  # instrumentation is known to provoke false warnings in GCC, and the plain build (make
  # cpp-test) already holds the code to -Werror.
  section "configure and build $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEMO_SANITIZE=address,undefined -DZEMO_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$(command -v "$python")" > "$build_root/asan-configure.log"
  cmake --build "$build" -j "$jobs"

  local module compiler libasan
  module=$(ls "$build"/zemo_core*.so)
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  libasan=$("$compiler" -print-file-name=libasan.so)
  # The compiler echoes the bare name back when it has no such file.
  [ -f "$libasan" ] || { echo "no ASan runtime found by $compiler" >&2; exit 1; }

  # PYTHONMALLOC=malloc: every Python object a block of its own from malloc. Under the
  # interpreter's own allocator, objects sit in arenas it maps itself, where ASan sees no bounds
  # between them and LeakSanitizer does not look for pointers; blocks referred to only from there
  # looked leaked (hundreds of false leak reports from the embedded-interpreter tests, all in
  # libpython). With plain malloc the heap is whole to LeakSanitizer and those reports are gone:
  # nothing needs suppressing, so a leak of ours cannot hide behind a suppression.
  export PYTHONMALLOC=malloc
  # Any UBSan finding ends its process (the build also has -fno-sanitize-recover=all).
  local ubsan_options=print_stacktrace=1:halt_on_error=1:abort_on_error=1
  # No detect_stack_use_after_return: GCC's runtime then moves locals to frames of its own that
  # are only 32-byte aligned, and UBSan rightly reports every alignas(64) object there (the key
  # schedule) as misaligned.
  local asan_options=detect_leaks=1:check_initialization_order=1:strict_init_order=1

  section "ctest (sanitized C++ tests)"
  # Strict: any report fails the test it comes from, leaks included (LeakSanitizer's exit code).
  if ! ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options \
    ctest --test-dir "$build" --output-on-failure -j "$jobs"; then
    failures+=("ctest")
  fi

  section "pytest venv"
  local venv_python
  venv_python=$("$root/tools/venv.sh" asan "$python" -r "$root/tests/python/requirements.txt")

  rm -rf "$logs"
  mkdir -p "$logs"
  # For the interpreter (not built with ASan) the runtime has to be loaded first, before libc.
  # Every process of the run (the interpreter, and the interpreters and tools the suite starts,
  # which inherit this environment) writes its ASan and LeakSanitizer reports to a file of its
  # own in $logs, so the suite's checks of a child's stderr see nothing of them, and reports.py
  # judges them after:
  #   exitcode=0: a leak report does not change the exit code; the interpreter and the Rust code
  #     of `cryptography` leave blocks behind at exit, and only leaks with a frame of ours count.
  #   abort_on_error=1: every other ASan error still kills its process at once.
  #   fast_unwind_on_malloc=0: libpython and the packages' extensions have no frame pointers,
  #     and frame-pointer unwinding through them yields cut-off stacks that can lose our frames
  #     (an object we leak would then not be known as ours); the slow unwinder follows the
  #     unwind tables. It costs time for every allocation, in proportion to the frames kept: 10
  #     reach from malloc through the interpreter's allocation functions into our code (an
  #     object made by a call of ours into the C API has our frame about 2 to 7 deep), where the
  #     default 30 would make the suite two to three times slower.
  local run_env=(
    env
    LD_PRELOAD="$libasan"
    PYTHONPATH="$build"
    ASAN_OPTIONS="$asan_options:exitcode=0:abort_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=10:log_path=$logs/asan"
    UBSAN_OPTIONS="$ubsan_options"
  )

  section "pytest on the sanitized module"
  # The venv has no zemo_core of its own, so the import must find the sanitized file.
  check_import "$module" "${run_env[@]}" "$venv_python"

  # GCC's UBSan runtime, loaded with the module, writes its reports to stderr whatever log_path
  # says. So the output is kept with the logs for reports.py, and --capture=sys leaves file
  # descriptor 2 alone: pytest's default capture (of the descriptors) would keep a report of the
  # test process in a buffer that is lost when UBSan aborts that process. (A child's report
  # shows up in the report of its test.)
  # The package-metadata tests read the installed distribution; here the module is the build's
  # file on PYTHONPATH, with no distribution behind it, so they are left to the wheel's runs.
  if ! (cd "$root/tests/python" && "${run_env[@]}" "$venv_python" -m pytest -q \
    -p no:cacheprovider --capture=sys --ignore=test_package_metadata.py "${pytest_args[@]}" 2>&1 \
    | tee "$logs/pytest-output.txt"); then
    failures+=("pytest")
  fi

  section "sanitizer reports of the pytest run ($logs)"
  # Ours: a frame in our sources, or in the sanitized module file (when a frame has no symbols).
  if ! "$python" "$here/reports.py" sanitizer "$logs" --ours "$root/src/" --ours "$module"; then
    failures+=("sanitizer reports")
  fi
}

run_valgrind() {
  local out="$build_root/valgrind"
  local probe_build="$build_root/valgrind-probe"
  command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
  rm -rf "$out"
  mkdir -p "$out/memcheck"

  section "venv with the wheel in $wheel_dir"
  local venv_python
  venv_python=$("$root/tools/venv.sh" valgrind "$python" \
    -r "$root/tests/python/requirements.txt" -w "$wheel_dir")

  # Valgrind emulates neither VAES nor AVX-512 and its CPUID leaves them out; the module's probe
  # has to settle for AES-NI there instead of dying on an illegal instruction. The module does
  # not tell Python which backend it took, so the same probe code, built on its own (the CMake
  # target backend_probe), says what it picks natively and under Valgrind; the suite below then
  # runs the module itself, and reports.py fails the run on any fatal signal (SIGILL included).
  section "cipher backend probe, natively and under Valgrind"
  cmake -S "$root" -B "$probe_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMO_BUILD_MODULE=OFF \
    -DZEMO_BUILD_PROBE=ON -DZEMO_WERROR=ON > "$build_root/valgrind-probe-configure.log"
  cmake --build "$probe_build" -j "$jobs" --target backend_probe
  local how probe runner
  for how in native valgrind; do
    runner=()
    [ "$how" = native ] || runner=(valgrind -q --error-exitcode=1)
    if probe=$("${runner[@]}" "$probe_build/tools/sanitize/backend_probe" 2>&1); then
      echo "$how: $probe"
    else
      echo "$how: $probe"
      failures+=("backend probe ($how)")
    fi
  done

  check_import "$(dirname "$(dirname "$venv_python")")" "$venv_python"

  # PYTHONMALLOC=malloc: every object its own heap block, which Memcheck can bound and track
  # (the interpreter's arenas would hide overruns between objects and make leaks invisible).
  # --track-origins: where an uninitialised value was made; that is what tells a value our code
  #   left unset (ours, even when the interpreter trips over it) from the interpreter's own.
  # --keep-stacktraces=alloc-then-free: one stack per block, the allocation then the free,
  #   which is what the reports show, for less time and memory than keeping both.
  # --error-exitcode: any error Memcheck counted, including the interpreter's, makes the exit
  #   code this one; the interpreter always has some, so the verdict is the junit file's (the
  #   tests) plus reports.py's (the reports), and any other exit code (a crash) fails the run.
  # Children are not followed: the suite's subprocesses run tools and fresh interpreters (those
  # importing the module are covered by make sanitize, where every child is checked), and each
  # would cost seconds of start-up under Valgrind.
  local valgrind_exit=86
  local valgrind_args=(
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
  local status=0
  (cd "$root/tests/python" && PYTHONMALLOC=malloc HYPOTHESIS_PROFILE=memcheck \
    valgrind "${valgrind_args[@]}" \
    "$venv_python" -m pytest -q -p no:cacheprovider --durations=5 \
    --junitxml="$out/junit.xml" -k "not test_large_blob" "${pytest_args[@]}") || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne "$valgrind_exit" ]; then
    failures+=("exit code $status")
  fi
  echo "valgrind exit code: $status ($valgrind_exit: Memcheck counted errors, judged below)"

  # The tests' outcome from the junit file, since the exit code may be Valgrind's.
  if ! "$venv_python" - "$out/junit.xml" <<'EOF'; then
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
}

"run_$mode"

step=done
if [ "${#failures[@]}" -gt 0 ]; then
  echo "$verdict_name: FAILED (${failures[*]})"
  exit 1
fi
case "$mode" in
  asan) echo "sanitize: PASSED (ctest clean, pytest passed, no ASan/UBSan report from our code)" ;;
  valgrind) echo "valgrind: PASSED (pytest passed under Memcheck, no error and no definite leak from our code, no fatal signal)" ;;
esac
