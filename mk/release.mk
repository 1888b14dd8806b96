# make dist - the release: the sdist, the wheel built from it, and dist/SHA256SUMS of both, so
#   that the sums can be published and a reviewer can rebuild and compare. The wheel carries the
#   key passphrase of the setting in use (the sample unless you give yours).
# make dist-check - (in make test) twine's check of the sdist and the wheel; the sdist holds the
#   repository's files and nothing else; a wheel built from it offline passes its test suite.
# make reproducible - (a slow check) a wheel built from the sdist twice, in different folders at
#   different times, gives the same SHA-256 for the library and the wheel; another passphrase
#   gives different ones. See tools/check_dist.py.
#
# Archive times come from SOURCE_DATE_EPOCH: the last commit's time unless given.

SOURCE_DATE_EPOCH ?= $(shell git -C $(ROOT) log -1 --format=%ct 2>/dev/null || echo 315532800)
export SOURCE_DATE_EPOCH

DIST := $(ROOT)/dist
SDIST_DIR := $(BUILD)/sdist

.PHONY: dist dist-check reproducible sdist

sdist: tools-venv
	rm -rf $(SDIST_DIR)
	$(TOOLS_PYTHON) -m build --sdist --no-isolation --outdir $(SDIST_DIR) $(ROOT) \
	  > $(BUILD)/sdist.log 2>&1 || { tail -n 40 $(BUILD)/sdist.log; exit 1; }

dist: sdist
	rm -rf $(DIST) $(BUILD)/dist-build
	mkdir -p $(DIST)
	cp $(SDIST_DIR)/zemo_core-*.tar.gz $(DIST)/
	$(TOOLS_PYTHON) -m pip wheel --quiet --no-deps --no-build-isolation --no-index \
	  --wheel-dir $(DIST) --config-settings=build-dir=$(BUILD)/dist-build \
	  --config-settings=cmake.define.ZEMO_WERROR=ON $(DIST)/zemo_core-*.tar.gz
	cd $(DIST) && sha256sum zemo_core-*.tar.gz zemo_core-*.whl > SHA256SUMS && cat SHA256SUMS

dist-check: sdist wheel
	$(TOOLS_PYTHON) -m twine check --strict $(SDIST_DIR)/zemo_core-*.tar.gz \
	  $(WHEEL_DIR)/zemo_core-*.whl
	$(TOOLS_PYTHON) $(ROOT)/tools/check_dist.py $(SDIST_DIR)/zemo_core-*.tar.gz \
	  --work $(BUILD)/dist-check

reproducible: sdist
	$(TOOLS_PYTHON) $(ROOT)/tools/check_dist.py $(SDIST_DIR)/zemo_core-*.tar.gz \
	  --work $(BUILD)/reproducible --reproducible
