# make fuzz-ci - a fixed budget for CI: 40 s of the libFuzzer harness of the cipher (fuzz/,
#                every AES backend of this processor against OpenSSL, with ASan and UBSan), then
#                about 40 s of the long hypothesis profile of tests/python/test_properties.py on
#                one interpreter
# make fuzz    - the same, as long as asked: FUZZ_SECONDS (default 600) for libFuzzer and
#                HYPOTHESIS_SECONDS (default FUZZ_SECONDS) for hypothesis
# Both report the executions done. Needs clang and libclang-rt-14-dev (libFuzzer), libssl-dev.
#
# libFuzzer starts from the committed seeds in fuzz/corpus/cipher and writes the inputs it finds
# to build/fuzz/corpus/cipher, never to the committed corpus; a crashing input is written to
# build/fuzz/artifacts/ and can be rerun alone: build/fuzz/fuzz/cipher_fuzz <file>. Taking the
# found inputs that add coverage into the committed corpus is a manual step (keep it small):
#   build/fuzz/fuzz/cipher_fuzz -merge=1 fuzz/corpus/cipher build/fuzz/corpus/cipher
#
# Hypothesis keeps the failures it finds under build/hypothesis and tries them first next time.

FUZZ_BUILD := $(BUILD)/fuzz
FUZZ_BIN := $(FUZZ_BUILD)/fuzz/cipher_fuzz
FUZZ_VENV := $(FUZZ_BUILD)/venv
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 600
HYPOTHESIS_SECONDS ?= $(FUZZ_SECONDS)
FUZZ_CI_SECONDS ?= 40

.PHONY: fuzz fuzz-ci fuzz-build fuzz-venv

check-slow: fuzz-ci

fuzz-ci: fuzz-build fuzz-venv
	$(call run_libfuzzer,$(FUZZ_CI_SECONDS))
	$(call run_hypothesis,$(FUZZ_CI_SECONDS))

fuzz: fuzz-build fuzz-venv
	$(call run_libfuzzer,$(FUZZ_SECONDS))
	$(call run_hypothesis,$(HYPOTHESIS_SECONDS))

# A build of its own with clang; the cipher is compiled a second time there, instrumented.
fuzz-build:
	mkdir -p $(FUZZ_BUILD)
	cmake -S $(ROOT) -B $(FUZZ_BUILD) -DZEMO_BUILD_FUZZ=ON -DZEMO_BUILD_MODULE=OFF \
	  -DZEMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  > $(FUZZ_BUILD)/configure.log
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target cipher_fuzz

# One interpreter ($(PYTHON)) with the wheel and the test requirements.
fuzz-venv: wheel
	if [ ! -x $(FUZZ_VENV)/bin/python ]; then \
	  $(PYTHON) -m venv $(FUZZ_VENV); \
	  $(FUZZ_VENV)/bin/python -m pip install --quiet --upgrade pip; \
	fi
	$(FUZZ_VENV)/bin/python -m pip install --quiet -r $(ROOT)/tests/python/requirements.txt
	$(FUZZ_VENV)/bin/python -m pip install --quiet --force-reinstall --no-deps \
	  $$(ls $(WHEEL_DIR)/zemo_core-*-cp38-abi3-*.whl)

# $(call run_libfuzzer,seconds). The full log goes to build/fuzz/libfuzzer.log; on a crash its
# end is shown, with the report and the name of the input written.
define run_libfuzzer
mkdir -p $(FUZZ_BUILD)/corpus/cipher $(FUZZ_BUILD)/artifacts
@echo "libFuzzer: $(1) s, log in $(FUZZ_BUILD)/libfuzzer.log"
@$(FUZZ_BIN) -max_total_time=$(1) -timeout=10 -print_final_stats=1 \
  -artifact_prefix=$(FUZZ_BUILD)/artifacts/ \
  $(FUZZ_BUILD)/corpus/cipher $(ROOT)/fuzz/corpus/cipher > $(FUZZ_BUILD)/libfuzzer.log 2>&1 \
  || { tail -n 40 $(FUZZ_BUILD)/libfuzzer.log; echo "libFuzzer found a fault (log: $(FUZZ_BUILD)/libfuzzer.log)"; exit 1; }
@grep '^cipher_fuzz: ' $(FUZZ_BUILD)/libfuzzer.log
@awk '/^stat::number_of_executed_units/ {runs = $$NF} \
  /^stat::average_exec_per_sec/ {rate = $$NF} /^stat::new_units_added/ {added = $$NF} \
  END {printf "libFuzzer: %d executions in $(1) s (%d/s), %d new inputs in %s\n", \
    runs, rate, added, "$(FUZZ_BUILD)/corpus/cipher"}' $(FUZZ_BUILD)/libfuzzer.log
endef

# $(call run_hypothesis,seconds): runs of the long profile (fresh random examples each) while
# another run still fits the budget, at least one; the examples are summed from hypothesis's own
# statistics. The log of the last run is build/fuzz/hypothesis.log.
define run_hypothesis
@echo "hypothesis: about $(1) s, log of the last run in $(FUZZ_BUILD)/hypothesis.log"
@cd $(ROOT)/tests/python && start=$$SECONDS && runs=0 && examples=0 && last=0 && \
while [ $$runs -eq 0 ] || [ $$((SECONDS - start + last)) -le $(1) ]; do \
  began=$$SECONDS; \
  HYPOTHESIS_PROFILE=long $(FUZZ_VENV)/bin/python -m pytest -q -p no:cacheprovider \
    --hypothesis-show-statistics test_properties.py > $(FUZZ_BUILD)/hypothesis.log 2>&1 \
    || { cat $(FUZZ_BUILD)/hypothesis.log; echo "hypothesis found a fault"; exit 1; }; \
  last=$$((SECONDS - began)); runs=$$((runs + 1)); \
  examples=$$((examples + $$(grep -oE '[0-9]+ passing' $(FUZZ_BUILD)/hypothesis.log \
    | awk '{n += $$1} END {print n + 0}'))); \
done; \
echo "hypothesis: $$examples examples in $$runs runs, $$((SECONDS - start)) s ($$($(FUZZ_VENV)/bin/python -c 'import sys; print("CPython %d.%d" % sys.version_info[:2])'))"
endef
