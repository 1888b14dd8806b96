# make demo       - build with the sample passphrase, make a blob, decrypt it
# make test       - every test: C++ (CTest), Python (pytest on each CPython 3.8-3.13 found from
#                   one wheel), the build setting, the checks of the built library, and of the
#                   sdist (twine, contents, the suite on a wheel built from it)
# make dist       - the release in dist/: sdist, the wheel built from it, their SHA-256 sums
# make check-all  - make test, then sanitizers, Valgrind, fuzzing and the memory soak
# make bench      - speed against the alternatives
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test
MAKEFLAGS += --no-print-directory

ROOT := $(abspath .)
BUILD := $(ROOT)/build
PYTHON ?= python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The key passphrase setting, shared by the build and the tests. Without one given, the
# sample in examples/ (a demo key, not a secret). The setting is data, never make syntax: only
# its origin is asked here, so make neither expands a value like `$(shell ...)` nor mistakes one
# that would expand to nothing for no setting at all. The environment passes it on unexpanded.
ifeq ($(origin BLOB_KEY_PASSPHRASE)$(origin BLOB_KEY_PASSPHRASE_FILE),undefinedundefined)
export BLOB_KEY_PASSPHRASE_FILE := $(ROOT)/examples/passphrase.txt
endif

WHEEL_DIR := $(BUILD)/wheel
CPP_BUILD := $(BUILD)/cpp

.PHONY: test check-all check-slow demo bench wheel cpp-test py-test setting-test tools-venv cpp-bench format format-check clean

# The quick checks, run by CI on every change (a few minutes).
test: format-check setting-test cpp-test py-test build-check dist-check

# Everything: the quick checks, then the slow ones that each mk/*.mk file adds to check-slow
# (sanitizers and Valgrind, fuzzing for a fixed budget, the memory soak).
check-all: test check-slow
check-slow:

# Further checks, one file each.
include $(sort $(wildcard $(ROOT)/mk/*.mk))

# One cp38-abi3 wheel, built once, installed into every interpreter's venv.
# Its full build log goes to build/wheel.log, which the build checks search for the passphrase.
wheel:
	rm -rf $(WHEEL_DIR)
	mkdir -p $(BUILD)
	$(PYTHON) -m pip wheel --verbose --no-deps --wheel-dir $(WHEEL_DIR) \
	  --config-settings=cmake.define.ZEMO_WERROR=ON \
	  --config-settings=build-dir=$(BUILD)/wheel-build $(ROOT) \
	  > $(BUILD)/wheel.log 2>&1 || { tail -n 40 $(BUILD)/wheel.log; exit 1; }
	ls $(WHEEL_DIR)/zemo_core-*-cp38-abi3-*.whl

cpp-test:
	mkdir -p $(BUILD)
	cmake -S $(ROOT) -B $(CPP_BUILD) -DZEMO_BUILD_TESTS=ON -DZEMO_WERROR=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) > $(BUILD)/cpp-configure.log
	cmake --build $(CPP_BUILD) -j $(JOBS)
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

# The build setting itself: accepted forms, refusals, and the secret kept out of the output.
setting-test: tools-venv
	$(TOOLS_PYTHON) -m pytest -q -p no:cacheprovider $(ROOT)/tests/build

# A venv for the project's own tools and checks, from the default interpreter.
TOOLS_PYTHON := $(BUILD)/venv-tools/bin/python
tools-venv:
	[ -x $(TOOLS_PYTHON) ] || $(PYTHON) -m venv $(BUILD)/venv-tools
	$(TOOLS_PYTHON) -m pip install --quiet pytest 'auditwheel>=6,<7' 'pyelftools>=0.31' \
	  'scikit-build-core>=1.0,<2' 'build>=1' 'twine>=6'

py-test: wheel
	tools/test_pythons.sh $(WHEEL_DIR)

demo: wheel
	tools/demo.sh $(WHEEL_DIR)

# Speed against the alternatives, from Python (table, JSON and plot in build/bench), then the
# cipher core per backend against OpenSSL. `make bench BENCH_ARGS=--quick` for a smoke run.
bench: wheel cpp-bench
	tools/bench.sh $(WHEEL_DIR) $(BENCH_ARGS)
	$(BUILD)/bench/bench/cpp/cipher_bench --benchmark_min_time=0.1 --benchmark_repetitions=7 \
	  --benchmark_display_aggregates_only=true \
	  --benchmark_out=$(BUILD)/bench/cipher_bench.json --benchmark_out_format=json

cpp-bench:
	mkdir -p $(BUILD)
	cmake -S $(ROOT) -B $(BUILD)/bench -DZEMO_BUILD_BENCH=ON -DZEMO_BUILD_MODULE=OFF \
	  -DZEMO_WERROR=ON > $(BUILD)/bench-configure.log
	cmake --build $(BUILD)/bench -j $(JOBS) --target cipher_bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	@if command -v clang-format >/dev/null; then \
	  clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp'); \
	else echo "clang-format not installed: format check skipped"; fi

clean:
	rm -rf $(BUILD)
