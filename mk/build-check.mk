# make build-check - checks the library in the built wheel: PyInit_zemo_core its only export, no
# static initialiser of ours, the C library alone needed, the hardening (full RELRO, no
# executable stack, stack protector, fortify, CET), the passphrase and its key in no form in the
# wheel, the build log or the build tree, and a manylinux tag from auditwheel. See
# tools/check_library.py.
#
# pyelftools and auditwheel come from the tools venv (`auditwheel show` needs no patchelf).

AUDITWHEEL := $(BUILD)/venv-tools/bin/auditwheel

.PHONY: build-check

# The unstripped build output (same build ID as the wheel's stripped copy) lets the checker name
# the functions in .init_array rather than just count them.
build-check: wheel tools-venv
	$(TOOLS_PYTHON) $(ROOT)/tools/check_library.py $(WHEEL_DIR)/zemo_core-*-cp38-abi3-*.whl \
	  --log $(BUILD)/wheel.log --tree $(BUILD)/wheel-build --symbols $(BUILD)/wheel-build --auditwheel $(AUDITWHEEL)
