#!/usr/bin/env bash
# make sanitize: the library, the module and the C++ tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer; CTest on that build, then the pytest suite on one interpreter
# against the sanitized module file. Ends with one verdict line; exits non-zero on any failure.
#
# Usage: asan.sh BUILD_ROOT PYTHON JOBS [PYTEST_ARGS...]
#   BUILD_ROOT   the project's build/ folder: the build goes to BUILD_ROOT/asan, the venv to
#                BUILD_ROOT/venv-asan, the sanitizer logs of the pytest run to BUILD_ROOT/asan-logs
#   PYTEST_ARGS  (default: the whole suite) for looking into one finding, e.g. `test_binding.py`
set -euo pipefail
build_root=$1
python=$2
jobs=$3
shift 3
pytest_args=("$@")
[ "${#pytest_args[@]}" -gt 0 ] || pytest_args=(.)
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/tools/sanitize"
build="$build_root/asan"
venv="$build_root/venv-asan"
logs="$build_root/asan-logs"
failures=()
# A step that cannot go on (a build error, a missing tool) still ends with a verdict line.
step=setup
section() {
  step=$1
  echo "=== $1"
}
trap 'status=$?; [ "$status" -eq 0 ] || [ "$step" = done ] || echo "sanitize: FAILED (stopped at: $step)"' EXIT

# RelWithDebInfo: the optimised code that ships (some undefined behaviour only bites once the
# optimiser relies on it), with line numbers in the reports. No -Werror here: sanitizer
# instrumentation is known to provoke false warnings in GCC, and the plain build (make cpp-test)
# already holds the code to -Werror.
mkdir -p "$build_root"
section "configure and build $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEMO_SANITIZE=address,undefined -DZEMO_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$(command -v "$python")" > "$build_root/asan-configure.log"
cmake --build "$build" -j "$jobs"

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
ubsan_options=print_stacktrace=1:halt_on_error=1:abort_on_error=1
# No detect_stack_use_after_return: GCC's runtime then moves locals to frames of its own that
# are only 32-byte aligned, and UBSan rightly reports every alignas(64) object there (the key
# schedule) as misaligned.
asan_options=detect_leaks=1:check_initialization_order=1:strict_init_order=1

section "ctest (sanitized C++ tests)"
# Strict: any report fails the test it comes from, leaks included (LeakSanitizer's exit code).
if ! ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options \
  ctest --test-dir "$build" --output-on-failure -j "$jobs"; then
  failures+=("ctest")
fi

section "pytest venv $venv"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
"$venv/bin/python" -m pip install --quiet -r "$root/tests/python/requirements.txt"

rm -rf "$logs"
mkdir -p "$logs"
# For the interpreter (not built with ASan) the runtime has to be loaded first, before libc.
# Every process of the run (the interpreter, and the interpreters and tools the suite starts,
# which inherit this environment) writes its ASan and LeakSanitizer reports to a file of its own
# in $logs, so the suite's checks of a child's stderr see nothing of them, and reports.py judges
# them after:
#   exitcode=0: a leak report does not change the exit code; the interpreter and the Rust code
#     of `cryptography` leave blocks behind at exit, and only leaks with a frame of ours count.
#   abort_on_error=1: every other ASan error still kills its process at once.
#   fast_unwind_on_malloc=0: libpython and the packages' extensions have no frame pointers, and
#     frame-pointer unwinding through them yields cut-off stacks that can lose our frames (an
#     object we leak would then not be known as ours); the slow unwinder follows the unwind
#     tables. It costs time for every allocation, in proportion to the frames kept: 10 reach
#     from malloc through the interpreter's allocation functions into our code (an object made
#     by a call of ours into the C API has our frame about 2 to 7 deep), where the default 30
#     would make the suite two to three times slower.
run_env=(
  env
  LD_PRELOAD="$libasan"
  PYTHONPATH="$build"
  ASAN_OPTIONS="$asan_options:exitcode=0:abort_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=10:log_path=$logs/asan"
  UBSAN_OPTIONS="$ubsan_options"
)

section "pytest on the sanitized module"
# Run from the tests folder like make py-test; the venv has no zemo_core of its own, so the
# import must find the sanitized file through PYTHONPATH. Checked first, outside pytest.
found=$(cd "$root/tests/python" && "${run_env[@]}" "$venv/bin/python" -c \
  'import zemo_core; print(zemo_core.__file__)')
if [ "$(realpath "$found")" != "$(realpath "$module")" ]; then
  echo "zemo_core was imported from $found, not from the sanitized $module" >&2
  exit 1
fi
echo "zemo_core from $found"

# GCC's UBSan runtime, loaded with the module, writes its reports to stderr whatever log_path
# says. So the output is kept with the logs for reports.py, and --capture=sys leaves file
# descriptor 2 alone: pytest's default capture (of the descriptors) would keep a report of the
# test process in a buffer that is lost when UBSan aborts that process. (A child's report shows
# up in the report of its test.)
if ! (cd "$root/tests/python" && "${run_env[@]}" "$venv/bin/python" -m pytest -q \
  -p no:cacheprovider --capture=sys "${pytest_args[@]}" 2>&1 | tee "$logs/pytest-output.txt"); then
  failures+=("pytest")
fi

section "sanitizer reports of the pytest run ($logs)"
# Ours: a frame in our sources, or in the sanitized module file (when a frame has no symbols).
if ! "$python" "$here/reports.py" sanitizer "$logs" --ours "$root/src/" --ours "$module"; then
  failures+=("sanitizer reports")
fi

step=done
if [ "${#failures[@]}" -gt 0 ]; then
  echo "sanitize: FAILED (${failures[*]})"
  exit 1
fi
echo "sanitize: PASSED (ctest clean, pytest passed, no ASan/UBSan report from our code)"
