"""The independent cipher: blobs and expected results come from the `cryptography` package, never
from code of this project, so that a mistake in the module cannot be repeated by the encryptor
and hide itself."""

import hashlib
import warnings

from testkit.messages import DECRYPT_FAIL, INVALID_IV

with warnings.catch_warnings():
    # The package warns on import under interpreters it is about to drop; that is no finding.
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BLOCK = 16


def key_of(passphrase):
    """The AES-256 key of a passphrase: its SHA-256 digest, used directly."""
    return hashlib.sha256(bytes(passphrase)).digest()


def encrypt_raw(key, data, iv):
    """CBC encryption of `data` (a multiple of 16 bytes) with no padding added."""
    encryptor = Cipher(algorithms.AES(key), modes.CBC(bytes(iv))).encryptor()
    return encryptor.update(bytes(data)) + encryptor.finalize()


def encrypt(key, plaintext, iv):
    """A blob: `plaintext` PKCS#7-padded, then CBC-encrypted."""
    padder = padding.PKCS7(BLOCK * 8).padder()
    return encrypt_raw(key, padder.update(bytes(plaintext)) + padder.finalize(), iv)


def decrypt(key, ciphertext, iv):
    """The plaintext, or the exception decrypt_blob is expected to raise for these bytes.

    The library decides which failure applies: it refuses an IV of the wrong size when the
    cipher is set up, before it sees any data, and a ciphertext that is not whole blocks or does
    not unpad afterwards.
    """
    try:
        cipher = Cipher(algorithms.AES(key), modes.CBC(bytes(iv)))
    except ValueError:
        return RuntimeError(INVALID_IV)
    try:
        decryptor = cipher.decryptor()
        padded = decryptor.update(bytes(ciphertext)) + decryptor.finalize()
        unpadder = padding.PKCS7(BLOCK * 8).unpadder()
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return RuntimeError(DECRYPT_FAIL)
