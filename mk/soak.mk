# make soak - a million decrypt_blob calls over every success and failure path against the
# installed wheel, with RSS and object counts watched for leaks (tools/soak.py states the
# bounds). Curve in build/soak/rss.csv, and rss.png when matplotlib installs.
# `make soak SOAK_CALLS=100000` for a shorter run.

SOAK_CALLS ?= 1000000
SOAK_PYTHON := $(BUILD)/venv-soak/bin/python
SOAK_OUT := $(BUILD)/soak

.PHONY: soak

# matplotlib only draws the plot: where it cannot be installed the soak still runs and checks
# everything. The run starts from the output folder, so only the installed module is importable.
soak: wheel
	$(ROOT)/tools/venv.sh soak $(PYTHON) -p cryptography -o matplotlib -w $(WHEEL_DIR) > /dev/null
	mkdir -p $(SOAK_OUT)
	cd $(SOAK_OUT) && $(SOAK_PYTHON) $(ROOT)/tools/soak.py \
	  --calls $(SOAK_CALLS) --out $(SOAK_OUT)
