"""The key passphrase is compiled into the library, but must not be readable from its file."""

import hashlib

import pytest

import zemo_core


@pytest.fixture(scope="module")
def library_bytes():
    with open(zemo_core.__file__, "rb") as handle:
        return handle.read()


def test_library_file_is_the_installed_module(library_bytes):
    # Guards the checks below against reading some other, empty or unrelated file.
    assert b"PyInit_zemo_core" in library_bytes


@pytest.mark.parametrize(
    "secret",
    [
        pytest.param(lambda p: p, id="passphrase"),
        # The key is derived on every call; a digest computed at build time would be as good
        # as the passphrase itself.
        pytest.param(lambda p: hashlib.sha256(p).digest(), id="derived key"),
    ],
)
def test_secret_not_in_library_file(library_bytes, passphrase, secret):
    assert secret(passphrase) not in library_bytes
