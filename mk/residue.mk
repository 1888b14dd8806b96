# make residue-check - what a decryption leaves in the process: after a call that succeeds, one
#   whose padding is wrong and a 9 MiB one, on every AES and SHA-256 backend this processor runs
#   (tools/residue/residue_probe.cpp) and through the module itself, gdb's gcore dumps the
#   process and the dump (registers and all memory) is searched for the key, every round key,
#   the SHA-256 state words and the passphrase. See tools/residue/check.py. Needs gdb, openssl.

RESIDUE_OUT := $(BUILD)/residue
RESIDUE_PYTHON := $(BUILD)/venv-residue/bin/python

.PHONY: residue-check

# The probe is linked like the module (-z now: no lazy binding later on).
residue-check: wheel
	mkdir -p $(RESIDUE_OUT)
	$${CXX:-g++} -std=c++20 -O2 -g -Wall -Wextra -Werror -I$(ROOT)/src -Wl,-z,now \
	  $(ROOT)/tools/residue/residue_probe.cpp $(ROOT)/src/cipher/*.cpp -o $(RESIDUE_OUT)/residue_probe
	$(ROOT)/tools/venv.sh residue $(PYTHON) -w $(WHEEL_DIR) > /dev/null
	cd $(ROOT) && $(PYTHON) -m tools.residue.check --probe $(RESIDUE_OUT)/residue_probe \
	  --python $(RESIDUE_PYTHON) --out $(RESIDUE_OUT)
