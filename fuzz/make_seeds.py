"""Writes the seed corpus of cipher_fuzz: real blobs and edge cases, in the harness's layout.

    python -m fuzz.make_seeds fuzz/corpus/cipher      (from the project root)

The blobs are made by the `cryptography` package under the harness key, not by this project, so
a mistake in the cipher cannot be repeated by the seeds. Everything is fixed (no random IVs), so
running it again writes the same files. Layout, as cipher_fuzz.cpp reads it:
byte 0 IV length (below 32: the length; otherwise 16), byte 1 flags (bit 7: the body is
plaintext for the harness to encrypt; bits 4-6: split of the raw run; bits 0-3: misalignment of
the raw output), then the IV, then the body.
"""

import os
import re
import sys

from testkit import reference
from testkit.cases import PADDING_BLOCKS

KEY = reference.key_of(b"zemo_core fuzz harness key")
IV = bytes(range(0xA0, 0xB0))
CIPHERTEXT, PLAINTEXT = 0x00, 0x80
DEFAULT_IV = 0xFF  # any value from 32 up means a 16-byte IV


def encrypt_raw(data, iv=IV):
    return reference.encrypt_raw(KEY, data, iv)


def blob(plaintext, iv=IV):
    return reference.encrypt(KEY, plaintext, iv)


def text(size):
    """A plaintext whose bytes differ from block to block, so that a misplaced block shows."""
    return bytes((i * 7 + i // 16) & 0xFF for i in range(size))


def seed(body, iv=IV, flags=CIPHERTEXT, iv_length=DEFAULT_IV):
    return bytes([iv_length, flags]) + iv + body


def flags(split=0, misalignment=0, plaintext=False):
    return (PLAINTEXT if plaintext else CIPHERTEXT) | split << 4 | misalignment


def seeds():
    # Real blobs, across the lengths where the backends change strategy: one block, the last
    # block partly padding, the eight- and sixteen-block groups and their tails.
    for size in (0, 1, 15, 16, 17, 100, 127, 128, 255, 256, 257, 1000):
        misalignment = size % 16
        yield "blob-%d" % size, seed(blob(text(size)), flags=flags(size % 8, misalignment))

    # IVs of the wrong length in front of a valid blob: the IV is judged first.
    good = blob(text(40))
    for length in (0, 1, 15, 17, 31):
        yield "iv-length-%d" % length, seed(good, iv=text(length), iv_length=length)
    yield "iv-only", seed(b"")  # a valid IV and no ciphertext at all

    # Ciphertexts that are not whole blocks.
    for size in (1, 15, 17, 33):
        yield "partial-%d" % size, seed(good[:size])

    # A damaged last block, and a wrong IV with two blocks (decrypts, first block wrong).
    damaged = bytearray(good)
    damaged[-1] ^= 0x01
    yield "damaged-last-byte", seed(bytes(damaged))
    yield "wrong-iv", seed(blob(text(20)), iv=bytes(16))

    # Last blocks crafted to decrypt to each case of the padding table the tests share.
    for name, last, _ in PADDING_BLOCKS:
        yield "last-block-" + re.sub("[^a-z0-9]+", "-", name), seed(encrypt_raw(text(32) + last))

    # Plaintext bodies for the harness to encrypt; their last 16 bytes also go to the padding
    # check as they are.
    for size, tail in ((0, b""), (16, b"\x10" * 16), (31, b"\x03" * 3), (257, b"\x01")):
        body = text(size - len(tail)) + tail
        yield "plain-%d" % size, seed(body, flags=flags(7 - size % 8, 15, plaintext=True))


def main(directory):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
