"""Exact bytes and bytearray arguments are read from their buffers instead of item by item.

What callers rely on is that every type converts exactly as iterating it would. These tests put
the two paths side by side on the same inputs: an exact bytes or bytearray against twins that
must be iterated (subclasses, memoryview, list), for results and for failures alike.
"""

import random

import pytest

from testkit.outcomes import outcome
from zemo_core import decrypt_blob


class BytesSubclass(bytes):
    pass


class ByteArraySubclass(bytearray):
    pass


def iterated_twins(data):
    """The same bytes in forms that take the item-by-item path."""
    return [BytesSubclass(data), ByteArraySubclass(data), memoryview(data), list(data)]


def cases(encrypt):
    rng = random.Random(20261218)
    made = []
    for length in list(range(0, 40)) + [255, 256, 1000]:
        plaintext = bytes(rng.getrandbits(8) for _ in range(length))
        ciphertext, iv = encrypt(plaintext)
        made.append((ciphertext, iv))  # decrypts
        made.append((ciphertext[:-1], iv))  # not whole blocks
        made.append((ciphertext, iv[:15]))  # bad IV
        broken = bytearray(ciphertext)
        broken[-1] ^= 0x5A
        made.append((bytes(broken), iv))  # padding most likely broken
    made.append((b"", bytes(16)))
    return made


@pytest.mark.parametrize("exact", [bytes, bytearray], ids=["bytes", "bytearray"])
def test_buffer_path_agrees_with_iteration(encrypt, exact):
    for ciphertext, iv in cases(encrypt):
        expected = outcome(decrypt_blob, exact(ciphertext), exact(iv))
        for twin_ct, twin_iv in zip(iterated_twins(ciphertext), iterated_twins(iv)):
            assert outcome(decrypt_blob, twin_ct, twin_iv) == expected
            assert outcome(decrypt_blob, exact(ciphertext), twin_iv) == expected
            assert outcome(decrypt_blob, twin_ct, exact(iv)) == expected


def test_subclasses_are_iterated_as_they_define(encrypt):
    plaintext = b"subclass iteration decides"
    ciphertext, iv = encrypt(plaintext)

    class Rewritten(bytes):
        # Claims to be garbage but iterates as the real blob: iteration is what counts.
        def __iter__(self):
            return iter(ciphertext)

    class RewrittenArray(bytearray):
        def __iter__(self):
            return iter(ciphertext)

    garbage = bytes(len(ciphertext))
    assert decrypt_blob(Rewritten(garbage), iv) == plaintext
    assert decrypt_blob(RewrittenArray(garbage), iv) == plaintext


def test_bytearray_is_taken_as_it_was_when_converted(encrypt):
    """Converting iv runs Python code that rewrites the ciphertext bytearray: too late to matter."""
    plaintext = b"x" * 100
    ciphertext, iv = encrypt(plaintext)
    victim = bytearray(ciphertext)

    class MeddlingIv:
        def __len__(self):
            return 16

        def __getitem__(self, index):
            if index == 0:
                victim.clear()  # frees the buffer the ciphertext came from
                victim.extend(b"\0" * 4096)
            if index >= 16:
                raise IndexError
            return iv[index]

    assert decrypt_blob(victim, MeddlingIv()) == plaintext
    assert len(victim) == 4096
