# make build-check - checks the library in the built wheel: PyInit_zemo_core its only export, no
# static initialiser of ours, the C library alone needed, the hardening (full RELRO, no
# executable stack, stack protector, fortify, CET), the passphrase and its key in no form in the
# wheel, the build log or the build tree, and a manylinux tag from auditwheel. See
# tools/check_library.py. Both wheels are checked: the one the newest interpreter built and the
# one the oldest built.
#
# pyelftools and auditwheel come from the tools venv (`auditwheel show` needs no patchelf).

AUDITWHEEL := $(BUILD)/venv-tools/bin/auditwheel

.PHONY: build-check

# The unstripped build output (same build ID as the wheel's stripped copy) lets the checker name
# the functions in .init_array rather than just count them.
build-check: wheel wheel-oldest tools-venv
	cd $(ROOT) && for name in wheel wheel-oldest; do \
	  echo "=== $$name"; \
	  $(TOOLS_PYTHON) -m tools.check_library $(BUILD)/$$name/zemo_core-*-cp38-abi3-*.whl \
	    --log $(BUILD)/$$name.log --tree $(BUILD)/$$name-build --symbols $(BUILD)/$$name-build \
	    --auditwheel $(AUDITWHEEL); \
	done
