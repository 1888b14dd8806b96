# make fuzz-ci - a fixed budget for CI: 40 s of the libFuzzer harness of the cipher (fuzz/,
#                every AES backend of this processor against OpenSSL, with ASan and UBSan), then
#                about 40 s of the long hypothesis profile of tests/python/test_properties.py on
#                one interpreter
# make fuzz    - the same, as long as asked: FUZZ_SECONDS (default 600) for libFuzzer and
#                HYPOTHESIS_SECONDS (default FUZZ_SECONDS) for hypothesis
# Both report the executions done (tools/fuzz.sh). Needs clang and libclang-rt-14-dev
# (libFuzzer), libssl-dev.
#
# libFuzzer starts from the committed seeds in fuzz/corpus/cipher and writes the inputs it finds
# to build/fuzz/corpus/cipher, never to the committed corpus; a crashing input is written to
# build/fuzz/artifacts/ and can be rerun alone: build/fuzz/fuzz/cipher_fuzz <file>. Taking the
# found inputs that add coverage into the committed corpus is a manual step (keep it small):
#   build/fuzz/fuzz/cipher_fuzz -merge=1 fuzz/corpus/cipher build/fuzz/corpus/cipher
#
# Hypothesis keeps the failures it finds under build/hypothesis and tries them first next time.

FUZZ_BUILD := $(BUILD)/fuzz
FUZZ_PYTHON := $(BUILD)/venv-fuzz/bin/python
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 600
HYPOTHESIS_SECONDS ?= $(FUZZ_SECONDS)
FUZZ_CI_SECONDS ?= 40

.PHONY: fuzz fuzz-ci fuzz-build fuzz-venv

fuzz-ci: fuzz-build fuzz-venv
	$(ROOT)/tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_PYTHON) $(FUZZ_CI_SECONDS) $(FUZZ_CI_SECONDS)

fuzz: fuzz-build fuzz-venv
	$(ROOT)/tools/fuzz.sh $(FUZZ_BUILD) $(FUZZ_PYTHON) $(FUZZ_SECONDS) $(HYPOTHESIS_SECONDS)

# A build of its own with clang; the cipher is compiled a second time there, instrumented.
fuzz-build:
	mkdir -p $(FUZZ_BUILD)
	cmake -S $(ROOT) -B $(FUZZ_BUILD) -DZEMO_BUILD_FUZZ=ON -DZEMO_BUILD_MODULE=OFF \
	  -DZEMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  > $(FUZZ_BUILD)/configure.log
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target cipher_fuzz

# One interpreter ($(PYTHON)) with the wheel and the test requirements.
fuzz-venv: wheel
	$(ROOT)/tools/venv.sh fuzz $(PYTHON) -r $(ROOT)/tests/python/requirements.txt \
	  -w $(WHEEL_DIR) > /dev/null
