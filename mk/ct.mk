# make ct-check - the constant-time claims checked by machine: each secret path of the cipher
#   under Valgrind's Memcheck with its secret marked undefined, so that any branch or memory
#   address depending on it is reported (software AES, portable SHA-256, AES-NI, the blob path,
#   the padding check), with two leaky controls that must be reported. See tools/ct/check.sh.
#   Needs valgrind (its memcheck.h) and openssl.

.PHONY: ct-check

ct-check:
	$(ROOT)/tools/ct/check.sh $(BUILD)
