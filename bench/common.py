"""What bench.py and memory_peak.py share: the build's passphrase, blobs, and the methods timed.

Every method is a callable taking the arguments that `arguments(name, case)` builds for it and
returning the plaintext as `bytes`. The two peers are written the way a user of each library
would write the decryption, key derivation included: our module hashes the passphrase on every
call, so the peers pay for one SHA-256 per call too.
"""

import hashlib
import os
import warnings

with warnings.catch_warnings():
    # `cryptography` warns on import under interpreters it is about to drop: not our business.
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from Crypto.Cipher import AES
from Crypto.Util.Padding import unpad

import zemo_core
from testkit import reference, setting

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK = 16

OURS = "zemo_core"
CRYPTOGRAPHY = "cryptography"
PYCRYPTODOME = "pycryptodome"
FLOOR = "floor"
# The floor is no decryption at all: a fresh `bytes` of the plaintext's size copied from an
# existing buffer. Whatever a decryption does, it has to produce at least that object.
METHODS = (OURS, CRYPTOGRAPHY, PYCRYPTODOME, FLOOR)
PEERS = (CRYPTOGRAPHY, PYCRYPTODOME)

# The generic path: a list of ints as the ciphertext, against CPython turning the same list
# into bytes.
OURS_LIST = "zemo_core(list)"
BYTES_LIST = "bytes(list)"
LIST_METHODS = (OURS_LIST, BYTES_LIST)


class SetupError(Exception):
    """The benchmark cannot run as configured; the message says why (never the passphrase)."""


def key_passphrase(environ=None):
    """The passphrase from the setting the build reads (see testkit/setting.py)."""
    try:
        return setting.key_passphrase(environ)
    except setting.SettingError as error:
        raise SetupError("{} (make bench sets it as for the build)".format(error)) from None


class Case:
    """One plaintext size: the plaintext, its blob and IV, and the floor's source buffer."""

    def __init__(self, passphrase, size):
        self.size = size
        self.plaintext = os.urandom(size)
        self.iv = os.urandom(BLOCK)
        # By the independent encryptor, so that no code of ours makes what ours decrypts.
        self.ciphertext = reference.encrypt(reference.key_of(passphrase), self.plaintext, self.iv)
        self.floor_source = bytearray(self.plaintext)


def make_methods(passphrase):
    """name -> callable, for every method of METHODS and LIST_METHODS."""
    passphrase = bytes(passphrase)
    sha256 = hashlib.sha256

    def with_cryptography(ciphertext, iv):
        key = sha256(passphrase).digest()
        decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        padded = decryptor.update(ciphertext) + decryptor.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize()

    def with_pycryptodome(ciphertext, iv):
        key = sha256(passphrase).digest()
        return unpad(AES.new(key, AES.MODE_CBC, iv).decrypt(ciphertext), 16)

    return {
        OURS: zemo_core.decrypt_blob,
        CRYPTOGRAPHY: with_cryptography,
        PYCRYPTODOME: with_pycryptodome,
        FLOOR: bytes,
        OURS_LIST: zemo_core.decrypt_blob,
        BYTES_LIST: bytes,
    }


def arguments(name, case):
    """The positional arguments `name` is called with for `case`."""
    if name == FLOOR:
        return (case.floor_source,)
    return (case.ciphertext, case.iv)


def check(name, result, expected):
    """Stops the run when a method does not give the plaintext back."""
    if type(result) is not bytes or result != expected:
        hint = ""
        if name in (OURS, OURS_LIST):
            hint = " (is the installed module built with the same passphrase setting?)"
        raise SetupError(
            "{} did not return the plaintext ({} bytes){}".format(name, len(expected), hint)
        )


def call_checked(name, function, args, expected):
    """One call, its output compared with the plaintext; a decryption failure is reported."""
    try:
        result = function(*args)
    except Exception as error:  # noqa: BLE001 - any failure here ends the run with a reason
        hint = ""
        if name in (OURS, OURS_LIST):
            hint = " (is the installed module built with the same passphrase setting?)"
        raise SetupError("{} raised {}: {}{}".format(name, type(error).__name__, error, hint))
    check(name, result, expected)
