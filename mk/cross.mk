# make cross-test - the cipher suite and the pytest suite on 64-bit ARM and big-endian s390x
#                   under qemu, and the cipher suite on 64-bit Windows under Wine; one verdict
#                   line per platform. Installs what it needs (Debian packages, a build venv).
.PHONY: cross-test
cross-test:
	JOBS=$(JOBS) PYTHON=$(PYTHON) tools/cross/cross_test.sh $(CROSS_PLATFORMS)

# make wheel-portable - the release wheels for glibc 2.17 and later (x86_64, aarch64) in
#                       build/portable/wheels, built with Zig's toolchain, then tested: pytest
#                       natively, an import-and-decrypt in Debian 11 and under emulated arm64.
.PHONY: wheel-portable
wheel-portable:
	PYTHON=$(PYTHON) tools/wheel_portable.sh $(BUILD)/portable/wheels
	PYTHON=$(PYTHON) tools/test_portable.sh $(BUILD)/portable/wheels
