"""Shared fixtures: the key passphrase of the build under test, and blobs made with it.

The suite learns the passphrase from the same setting the build read, so that it can make blobs
the installed module has to decrypt. Blobs come from the `cryptography` package (and from
`openssl enc` in some tests), never from code of this project: a mistake in the module cannot
be repeated by the encryptor and hide itself.
"""

import os

import pytest

from testkit import reference
from testkit.setting import SettingError, key_passphrase


@pytest.fixture(scope="session", autouse=True)
def passphrase():
    """Autouse, so a run without the setting stops at once instead of passing what it can."""
    try:
        return key_passphrase()
    except SettingError as error:
        pytest.exit("{} (make py-test sets it as for the build)".format(error), returncode=3)


@pytest.fixture(scope="session")
def key(passphrase):
    return reference.key_of(passphrase)


@pytest.fixture(scope="session")
def encrypt(key):
    """encrypt(plaintext, iv=None) -> (ciphertext, iv), by the independent encryptor."""

    def make(plaintext, iv=None):
        iv = os.urandom(16) if iv is None else bytes(iv)
        return reference.encrypt(key, plaintext, iv), iv

    return make
