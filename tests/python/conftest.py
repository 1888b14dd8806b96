"""Shared fixtures: the key passphrase of the build under test, and blobs made with it.

The suite learns the passphrase from the same setting the build read, so that it can make blobs
the installed module has to decrypt. Blobs come from the `cryptography` package (and from
`openssl enc` in some tests), never from code of this project: a mistake in the module cannot
be repeated by the encryptor and hide itself.
"""

import hashlib
import os

import pytest

from helpers import reference_encrypt

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _build_passphrase():
    """The passphrase as the build takes it: a file's one trailing LF or CRLF dropped."""
    path = os.environ.get("BLOB_KEY_PASSPHRASE_FILE", "")
    if path:
        # The build resolves a relative path from the project root.
        path = os.path.join(ROOT, path)
        try:
            with open(path, "rb") as handle:
                data = handle.read()
        except OSError as error:
            pytest.exit(
                "BLOB_KEY_PASSPHRASE_FILE names a file that cannot be read ({}): {}".format(
                    error.strerror, path
                ),
                returncode=3,
            )
        if data.endswith(b"\r\n"):
            return data[:-2]
        if data.endswith(b"\n"):
            return data[:-1]
        return data
    if "BLOB_KEY_PASSPHRASE" in os.environ:
        return os.environ["BLOB_KEY_PASSPHRASE"].encode("ascii")
    pytest.exit(
        "the key passphrase of the build is unknown: set BLOB_KEY_PASSPHRASE_FILE or "
        "BLOB_KEY_PASSPHRASE as for the build (make py-test does this)",
        returncode=3,
    )


@pytest.fixture(scope="session", autouse=True)
def passphrase():
    """Autouse, so a run without the setting stops at once instead of passing what it can."""
    value = _build_passphrase()
    if not value:
        pytest.exit("the key passphrase setting is empty", returncode=3)
    return value


@pytest.fixture(scope="session")
def key(passphrase):
    return hashlib.sha256(passphrase).digest()


@pytest.fixture(scope="session")
def encrypt(key):
    """encrypt(plaintext, iv=None) -> (ciphertext, iv), by the independent encryptor."""

    def make(plaintext, iv=None):
        iv = os.urandom(16) if iv is None else bytes(iv)
        return reference_encrypt(key, plaintext, iv), iv

    return make
