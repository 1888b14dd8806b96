# make demo       - build with the sample passphrase, make a blob, decrypt it
# make test       - every test: C++ (CTest), Python (pytest on each CPython 3.8-3.13 found, on
#                   the wheels the oldest and the newest of them build), the stub under mypy and
#                   pyright, the build setting, the checks of the built libraries, and of the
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

.PHONY: test check-all check-slow demo bench wheel wheel-oldest typecheck cpp-test py-test setting-test tools-venv format format-check clean

# The quick checks, run by CI on every change (a few minutes).
test: format-check setting-test cpp-test py-test build-check typecheck dist-check

# Everything: the quick checks, then the slow ones: sanitizers and Valgrind, the constant-time
# and residue checks, fuzzing for a fixed budget, the memory soak, reproducible builds.
check-all: test check-slow
check-slow: sanitize valgrind ct-check residue-check fuzz-ci soak reproducible

# Further checks, one file each.
include $(addprefix $(ROOT)/mk/,build-check.mk release.mk sanitize.mk ct.mk residue.mk fuzz.mk soak.mk)

# The interpreters to test on (tools/pythons.sh), and the oldest and newest of them, which both
# build the wheel: the stable-ABI promise must hold whichever interpreter's pip builds it.
PYTHONS = $(shell $(ROOT)/tools/pythons.sh)
OLDEST_PYTHON = $(firstword $(PYTHONS))
NEWEST_PYTHON = $(lastword $(PYTHONS))
WHEEL_OLDEST_DIR := $(BUILD)/wheel-oldest

# $(call build_wheel,python,name): one cp38-abi3 wheel in build/NAME, built by PYTHON's pip (from
# a venv of its own, for a pip recent enough). The full build log goes to build/NAME.log, which
# the build checks search for the passphrase.
define build_wheel
rm -rf $(BUILD)/$(2)
builder=$$($(ROOT)/tools/venv.sh builder-$(2) $(1)) && \
$$builder -m pip wheel --verbose --no-deps --wheel-dir $(BUILD)/$(2) \
  --config-settings=cmake.define.ZEMO_WERROR=ON \
  --config-settings=build-dir=$(BUILD)/$(2)-build $(ROOT) \
  > $(BUILD)/$(2).log 2>&1 || { tail -n 40 $(BUILD)/$(2).log; exit 1; }
@echo "$(2): built by $$($(1) -c 'import sys; print("CPython %d.%d" % sys.version_info[:2])')"
ls $(BUILD)/$(2)/zemo_core-*-cp38-abi3-*.whl
endef

# The wheel every other target installs, built by the newest interpreter; and one built by the
# oldest, which make test checks and tests as well.
wheel:
	$(call build_wheel,$(NEWEST_PYTHON),wheel)

wheel-oldest:
	$(call build_wheel,$(OLDEST_PYTHON),wheel-oldest)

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
	tools/venv.sh tools $(PYTHON) -p pytest -p 'auditwheel>=6,<7' -p 'pyelftools>=0.31' \
	  -p 'scikit-build-core>=1.0,<2' -p 'build>=1' -p 'twine>=6' > /dev/null

# Every interpreter on the newest's wheel; the oldest and the newest on the oldest's wheel.
py-test: wheel wheel-oldest
	tools/test_pythons.sh $(WHEEL_DIR)
	tools/test_pythons.sh $(WHEEL_OLDEST_DIR) $(OLDEST_PYTHON) $(NEWEST_PYTHON)

# The stub as a user's type checker meets it in the installed wheel: mypy, and pyright in the
# form of basedpyright, whose PyPI wheels bring pyright and a node runtime of their own, so that
# nothing is fetched when it runs.
typecheck: wheel
	python=$$(tools/venv.sh typecheck $(NEWEST_PYTHON) -r $(ROOT)/tests/typing/requirements.txt \
	  -w $(WHEEL_DIR)) && cd $(ROOT)/tests/typing && \
	$$python -m mypy --strict --warn-unused-ignores --cache-dir $(BUILD)/mypy-cache stub_use.py && \
	$$(dirname $$python)/basedpyright --pythonpath $$python --project . stub_use.py

demo: wheel
	PYTHON=$(PYTHON) tools/demo.sh $(WHEEL_DIR)

# Speed against the alternatives, from Python (table, JSON and plot in build/bench), then the
# cipher core per backend against OpenSSL where Google Benchmark is installed (tools/bench.sh).
# `make bench BENCH_ARGS=--quick` for a smoke run.
bench: wheel
	PYTHON=$(PYTHON) JOBS=$(JOBS) tools/bench.sh $(WHEEL_DIR) $(BENCH_ARGS)

# CI holds the code to the format, so a machine without clang-format fails here too rather than
# pass what CI then refuses. Debian 12's clang-format 14 is the one .ci/run installs.
HAVE_CLANG_FORMAT = command -v clang-format >/dev/null || { \
  echo "clang-format is not installed: apt-get install clang-format" >&2; exit 1; }

format:
	@$(HAVE_CLANG_FORMAT)
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	@$(HAVE_CLANG_FORMAT)
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
