"""Shared fixtures: the key passphrase of the build under test, and blobs made with it.

The suite learns the passphrase from the same setting the build read, so that it can make blobs
the installed module has to decrypt. Blobs come from the `cryptography` package (and from
`openssl enc` in some tests), never from code of this project: a mistake in the module cannot
be repeated by the encryptor and hide itself.
"""

import hashlib
import os
import sys

import pytest

from helpers import reference_encrypt

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The project's tools: key_setting reads the build's passphrase setting, make_blob makes blobs.
sys.path.insert(0, os.path.join(ROOT, "tools"))

from key_setting import SettingError, build_passphrase  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def passphrase():
    """Autouse, so a run without the setting stops at once instead of passing what it can."""
    try:
        return build_passphrase()
    except SettingError as error:
        pytest.exit("{} (make py-test sets it as for the build)".format(error), returncode=3)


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
