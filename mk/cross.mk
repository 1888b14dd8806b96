# make cross-test - the cipher suite and the pytest suite on 64-bit ARM and big-endian s390x
#                   under qemu, and the cipher suite on 64-bit Windows under Wine; one verdict
#                   line per platform. Installs what it needs (Debian packages, a build venv).
.PHONY: cross-test
cross-test:
	JOBS=$(JOBS) PYTHON=$(PYTHON) tools/cross/cross_test.sh $(CROSS_PLATFORMS)
