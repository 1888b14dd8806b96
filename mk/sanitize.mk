# make sanitize - the library, the module and the C++ tests built with AddressSanitizer and
#   UndefinedBehaviorSanitizer (build/asan): CTest, then the pytest suite on $(PYTHON) against
#   the sanitized module with the ASan runtime preloaded.
# make valgrind - the pytest suite under Valgrind's Memcheck on the release wheel, in
#   build/venv-valgrind, after a probe of which cipher backend Valgrind's CPU gets.
# Both are tools/sanitize/check.sh, in its two modes.
# Each prints a verdict line and fails on any report from our code (tools/sanitize/reports.py).
# SANITIZE_PYTEST_ARGS narrows the pytest run of either, to look into one finding:
#   make valgrind SANITIZE_PYTEST_ARGS="test_decryption.py -x"

SANITIZE_PYTEST_ARGS ?=

.PHONY: sanitize valgrind

sanitize:
	$(ROOT)/tools/sanitize/check.sh asan $(BUILD) $(PYTHON) $(JOBS) $(WHEEL_DIR) $(SANITIZE_PYTEST_ARGS)

valgrind: wheel
	$(ROOT)/tools/sanitize/check.sh valgrind $(BUILD) $(PYTHON) $(JOBS) $(WHEEL_DIR) \
	  $(SANITIZE_PYTEST_ARGS)
