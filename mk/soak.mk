# make soak - a million decrypt_blob calls over every success and failure path against the
# installed wheel, with RSS and object counts watched for leaks (tests/soak/test_soak.py states
# the bounds). Curve in build/soak/rss.csv, and rss.png when matplotlib installs.
# `make soak SOAK_CALLS=100000` for a shorter run.

SOAK_CALLS ?= 1000000
SOAK_VENV := $(BUILD)/venv-soak
SOAK_OUT := $(BUILD)/soak

.PHONY: soak

check-slow: soak

# matplotlib only draws the plot: where it cannot be installed the soak still runs and checks
# everything. The run starts from the project root, like every pytest run there, and imports the
# installed module (no zemo_core file lies in the root).
soak: wheel
	if [ ! -x $(SOAK_VENV)/bin/python ]; then \
	  $(PYTHON) -m venv $(SOAK_VENV); \
	  $(SOAK_VENV)/bin/python -m pip install --quiet --upgrade pip; \
	fi
	$(SOAK_VENV)/bin/python -m pip install --quiet -r $(ROOT)/tests/python/requirements.txt
	$(SOAK_VENV)/bin/python -m pip install --quiet matplotlib \
	  || echo "matplotlib could not be installed: the soak writes no rss.png"
	$(SOAK_VENV)/bin/python -m pip install --quiet --force-reinstall --no-deps \
	  $$(ls $(WHEEL_DIR)/zemo_core-*-cp38-abi3-*.whl)
	cd $(ROOT) && $(SOAK_VENV)/bin/python -m pytest -q -s --tb=short -p no:cacheprovider tests/soak \
	  --soak-calls $(SOAK_CALLS) --soak-out $(SOAK_OUT)
