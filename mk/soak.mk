# make soak - a million decrypt_blob calls over every success and failure path against the
# installed wheel, with RSS and object counts watched for leaks (tests/soak/test_soak.py states
# the bounds). Curve in build/soak/rss.csv, and rss.png when matplotlib installs.
# `make soak SOAK_CALLS=100000` for a shorter run.

SOAK_CALLS ?= 1000000
SOAK_PYTHON := $(BUILD)/venv-soak/bin/python
SOAK_OUT := $(BUILD)/soak

.PHONY: soak

# matplotlib only draws the plot: where it cannot be installed the soak still runs and checks
# everything. The run starts from the project root, like every pytest run there, and imports the
# installed module (no zemo_core file lies in the root).
soak: wheel
	$(ROOT)/tools/venv.sh soak $(PYTHON) -r $(ROOT)/tests/python/requirements.txt \
	  -o matplotlib -w $(WHEEL_DIR) > /dev/null
	cd $(ROOT) && $(SOAK_PYTHON) -m pytest -q -s --tb=short -p no:cacheprovider tests/soak \
	  --soak-calls $(SOAK_CALLS) --soak-out $(SOAK_OUT)
