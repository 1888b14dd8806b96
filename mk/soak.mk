# make soak - a million decrypt_blob calls over every success and failure path against the
# installed wheel, with RSS and object counts watched for leaks (tools/soak.py states the
# bounds). Curve in build/soak/rss.csv, and rss.png when matplotlib installs.
# `make soak SOAK_CALLS=100000` for a shorter run.

SOAK_CALLS ?= 1000000
SOAK_VENV := $(BUILD)/venv-soak
SOAK_OUT := $(BUILD)/soak

.PHONY: soak

check-slow: soak

# matplotlib only draws the plot: where it cannot be installed the soak still runs and checks
# everything. The run starts from the output folder, so only the installed module is importable.
soak: wheel
	if [ ! -x $(SOAK_VENV)/bin/python ]; then \
	  $(PYTHON) -m venv $(SOAK_VENV); \
	  $(SOAK_VENV)/bin/python -m pip install --quiet --upgrade pip; \
	fi
	$(SOAK_VENV)/bin/python -m pip install --quiet cryptography
	$(SOAK_VENV)/bin/python -m pip install --quiet matplotlib \
	  || echo "matplotlib could not be installed: the soak writes no rss.png"
	$(SOAK_VENV)/bin/python -m pip install --quiet --force-reinstall --no-deps \
	  $$(ls $(WHEEL_DIR)/zemo_core-*-cp38-abi3-*.whl)
	mkdir -p $(SOAK_OUT)
	cd $(SOAK_OUT) && $(SOAK_VENV)/bin/python $(ROOT)/tools/soak.py \
	  --calls $(SOAK_CALLS) --out $(SOAK_OUT)
