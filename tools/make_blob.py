#!/usr/bin/env python3
"""Encrypt a file into a blob that zemo_core.decrypt_blob can decrypt.

Blob format: the plaintext, PKCS#7-padded to a multiple of 16 bytes (a plaintext whose length
is already a multiple of 16, empty included, gains a whole block of sixteen bytes of value 16),
encrypted with AES-256 in CBC mode. The key is SHA-256 of the key passphrase the module was
built with, used directly. The 16-byte IV is not part of the blob: it travels separately and is
passed to decrypt_blob as its second argument. There is no header, length field or
authentication tag.

    python tools/make_blob.py --passphrase-file FILE INPUT OUTPUT
    python tools/make_blob.py --passphrase-env INPUT OUTPUT      (reads BLOB_KEY_PASSPHRASE)

writes the ciphertext to OUTPUT, the raw 16-byte IV to OUTPUT + ".iv", and prints the IV in
hex. The passphrase is read the way the build reads it (one trailing LF or CRLF of a file
dropped, non-empty printable ASCII) and is never printed.
"""

import argparse
import hashlib
import os
import sys

BLOCK_SIZE = 16
VALUE_VARIABLE = "BLOB_KEY_PASSPHRASE"


class SettingError(ValueError):
    """The passphrase is missing or unusable; the message says why, never what it holds."""


def checked(passphrase, source):
    """`passphrase` (bytes) if it is non-empty printable ASCII, as the build requires."""
    if not passphrase:
        raise SettingError("{} is empty".format(source))
    for position, byte in enumerate(passphrase):
        if not 0x20 <= byte <= 0x7E:
            raise SettingError(
                "{} holds a character that is not printable ASCII (byte {})".format(
                    source, position
                )
            )
    return bytes(passphrase)


def read_passphrase_file(path):
    """The passphrase held in the file at `path`, one trailing LF or CRLF dropped."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise SettingError("cannot read the passphrase file: {}".format(error.strerror))
    for ending in (b"\r\n", b"\n"):
        if data.endswith(ending):
            data = data[: -len(ending)]
            break
    return checked(data, "the passphrase file")


def passphrase_from_value(environ=None):
    """The passphrase held in the environment variable BLOB_KEY_PASSPHRASE."""
    value = (os.environ if environ is None else environ).get(VALUE_VARIABLE)
    if value is None:
        raise SettingError("the environment variable {} is not set".format(VALUE_VARIABLE))
    source = "the environment variable " + VALUE_VARIABLE
    try:
        data = value.encode("ascii")
    except UnicodeEncodeError as error:
        raise SettingError(
            "{} holds a character that is not printable ASCII (byte {})".format(
                source, error.start
            )
        ) from None
    return checked(data, source)

def derive_key(passphrase):
    """The AES-256 key: the SHA-256 digest of the passphrase bytes."""
    return hashlib.sha256(passphrase).digest()


def encrypt(plaintext, passphrase, iv=None):
    """(ciphertext, iv) for `plaintext` under `passphrase`, with a fresh random IV unless given."""
    if iv is None:
        iv = os.urandom(BLOCK_SIZE)
    if len(iv) != BLOCK_SIZE:
        raise ValueError("the IV must be {} bytes".format(BLOCK_SIZE))
    # Imported here: the passphrase rules above need nothing beyond the standard library, and
    # the project's own checks read the build's setting through them.
    try:
        from cryptography.hazmat.primitives import padding
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    except ImportError:
        sys.exit(
            "make_blob.py needs the cryptography package: {} -m pip install cryptography".format(
                sys.executable or "python"
            )
        )

    padder = padding.PKCS7(BLOCK_SIZE * 8).padder()
    padded = padder.update(bytes(plaintext)) + padder.finalize()
    encryptor = Cipher(algorithms.AES(derive_key(passphrase)), modes.CBC(iv)).encryptor()
    return encryptor.update(padded) + encryptor.finalize(), bytes(iv)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Encrypt INPUT into a blob for zemo_core.decrypt_blob.",
        epilog="Writes the ciphertext to OUTPUT and the raw 16-byte IV to OUTPUT.iv, and "
        "prints the IV in hex.",
    )
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument(
        "--passphrase-file",
        metavar="FILE",
        help="file holding the key passphrase (one trailing line ending is dropped)",
    )
    source.add_argument(
        "--passphrase-env",
        action="store_true",
        help="take the key passphrase from the {} environment variable".format(VALUE_VARIABLE),
    )
    parser.add_argument("input", metavar="INPUT", help="the plaintext file")
    parser.add_argument("output", metavar="OUTPUT", help="where the ciphertext goes")
    args = parser.parse_args(argv)

    try:
        if args.passphrase_env:
            passphrase = passphrase_from_value()
        else:
            passphrase = read_passphrase_file(args.passphrase_file)
    except SettingError as error:
        parser.error(str(error))

    try:
        with open(args.input, "rb") as handle:
            plaintext = handle.read()
        ciphertext, iv = encrypt(plaintext, passphrase)
        with open(args.output, "wb") as handle:
            handle.write(ciphertext)
        with open(args.output + ".iv", "wb") as handle:
            handle.write(iv)
    except OSError as error:
        print("make_blob.py: {}: {}".format(error.filename, error.strerror), file=sys.stderr)
        return 1
    print(iv.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
