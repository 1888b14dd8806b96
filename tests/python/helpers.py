"""Helpers shared by the test files: the independent reference cipher and exact-error checks."""

import warnings

with warnings.catch_warnings():
    # The package warns on import under interpreters it is about to drop; that is no finding.
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

INVALID_IV = "Invalid IV"
DECRYPT_FAIL = "Decrypt fail"


def reference_encrypt_raw(key, data, iv):
    """CBC encryption of `data` (a multiple of 16 bytes) with no padding added."""
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def reference_encrypt(key, plaintext, iv):
    padder = padding.PKCS7(128).padder()
    return reference_encrypt_raw(key, padder.update(bytes(plaintext)) + padder.finalize(), iv)


def reference_decrypt(key, ciphertext, iv):
    """The plaintext, or the message decrypt_blob is expected to raise for this input.

    The reference library decides which failure applies: it refuses an IV of the wrong size
    when the cipher is set up, before it sees any data, and a ciphertext that is not whole blocks
    or does not unpad afterwards.
    """
    try:
        cipher = Cipher(algorithms.AES(key), modes.CBC(bytes(iv)))
    except ValueError:
        return RuntimeError(INVALID_IV)
    try:
        decryptor = cipher.decryptor()
        padded = decryptor.update(bytes(ciphertext)) + decryptor.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return RuntimeError(DECRYPT_FAIL)


def outcome(function, *args, **kwargs):
    """The result of a call, or its exception reduced to (type, args) for comparison."""
    try:
        return function(*args, **kwargs)
    except Exception as error:
        return (type(error), error.args)


def as_outcome(reference):
    if isinstance(reference, Exception):
        return (type(reference), reference.args)
    return reference


def check_exception(error, exc_type, message):
    """The exception is exactly of `exc_type` and carries `message` as its one argument."""
    assert type(error) is exc_type, (type(error), error)
    assert error.args == (message,)
    return error


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def chain(error):
    """Every exception reachable from `error` through __cause__ and __context__."""
    seen, todo = [], [error]
    while todo:
        current = todo.pop()
        if current is None or any(current is s for s in seen):
            continue
        seen.append(current)
        todo += [current.__cause__, current.__context__]
    return seen
