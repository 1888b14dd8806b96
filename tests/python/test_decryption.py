"""Blob decryption through the module: IV and block rules, padding, CBC chaining, and blobs
made by encryptors that are not part of this project."""

import hashlib
import os
import random
import shutil
import subprocess

import pytest

from testkit import reference
from testkit.cases import NOT_WHOLE_BLOCKS, PADDING_BLOCKS, WRONG_IV_LENGTHS
from testkit.messages import DECRYPT_FAIL, INVALID_IV, MISSING_IV
from testkit.outcomes import as_outcome, check_exception, outcome
from zemo_core import decrypt_blob

IV = bytes(range(0xA0, 0xB0))


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def expect_failure(message, ciphertext, iv):
    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(ciphertext, iv)
    return check_exception(caught.value, RuntimeError, message)


@pytest.mark.parametrize("iv_length", WRONG_IV_LENGTHS)
@pytest.mark.parametrize("ciphertext_length", [0, 15, 16, 17, 32, 33])
def test_iv_length_is_checked_before_the_ciphertext(encrypt, iv_length, ciphertext_length):
    # A real blob where the length allows one, so nothing but the IV is wrong.
    ciphertext, iv = encrypt(b"p" * 20)
    ciphertext = (ciphertext + os.urandom(64))[:ciphertext_length]
    expect_failure(INVALID_IV, ciphertext, (iv * 300)[:iv_length])


@pytest.mark.parametrize("cut", NOT_WHOLE_BLOCKS)
def test_ciphertext_of_partial_blocks_fails(encrypt, cut):
    ciphertext, iv = encrypt(b"q" * 40)  # three blocks
    expect_failure(DECRYPT_FAIL, (ciphertext + b"\x00" * 16)[:cut], iv)


@pytest.mark.parametrize("plaintext", [b"r" * 20, b"r" * 40], ids=["2 blocks", "3 blocks"])
@pytest.mark.parametrize("extra", range(1, 16))
def test_bytes_in_front_of_whole_blocks_fail(encrypt, plaintext, extra):
    # The last two blocks are untouched, so the last block still decrypts to valid padding: only
    # the whole-blocks rule can refuse these.
    ciphertext, iv = encrypt(plaintext)
    expect_failure(DECRYPT_FAIL, bytes(range(1, extra + 1)) + ciphertext, iv)


FAIL = None

# The last decrypted block, and what is left of it after unpadding (FAIL: no plaintext at all).
LAST_BLOCKS = [
    pytest.param(block, remains, id=name) for name, block, remains in PADDING_BLOCKS
]


@pytest.mark.parametrize("last_block, remains", LAST_BLOCKS)
@pytest.mark.parametrize("blocks_before", [0, 1, 3])
def test_padding_rule(key, last_block, remains, blocks_before):
    # Earlier blocks hold arbitrary bytes, pad-like ones included: only the last block's pad
    # bytes are examined.
    before = (b"\x10" * 8 + b"\x00" * 8 + os.urandom(16) + b"\x03" * 16)[: 16 * blocks_before]
    ciphertext = reference.encrypt_raw(key, before + last_block, IV)
    if remains is FAIL:
        expect_failure(DECRYPT_FAIL, ciphertext, IV)
    else:
        assert decrypt_blob(ciphertext, IV) == before + remains


def test_every_length_up_to_nine_blocks_round_trips(key):
    generator = random.Random(20240501)
    wrong = []
    for length in range(144):
        plaintext = bytes(generator.getrandbits(8) for _ in range(length))
        ciphertext = reference.encrypt(key, plaintext, IV)
        assert len(ciphertext) == (length // 16 + 1) * 16
        result = decrypt_blob(ciphertext, IV)
        if type(result) is not bytes or result != plaintext:
            wrong.append(length)
    assert wrong == []


def test_arguments_are_left_unchanged(encrypt):
    plaintext = b"in place on a copy, never on the caller's buffer"
    ciphertext, iv = encrypt(plaintext)
    mutable_ciphertext, mutable_iv = bytearray(ciphertext), bytearray(iv)
    assert decrypt_blob(mutable_ciphertext, mutable_iv) == plaintext
    assert (mutable_ciphertext, mutable_iv) == (ciphertext, iv)
    broken = bytearray(ciphertext[:-1])
    expect_failure(DECRYPT_FAIL, broken, mutable_iv)
    assert (broken, mutable_iv) == (ciphertext[:-1], iv)


@pytest.mark.parametrize("length", [16, 17, 40, 143])
def test_wrong_iv_changes_only_the_first_block(encrypt, length):
    plaintext = os.urandom(length)
    ciphertext, iv = encrypt(plaintext)
    other_iv = os.urandom(16)
    result = decrypt_blob(ciphertext, other_iv)
    assert result[:16] == xor(xor(plaintext[:16], iv), other_iv)
    assert result[16:] == plaintext[16:]


@pytest.mark.parametrize(
    "flipped, expected",
    [
        pytest.param(15, FAIL, id="last pad byte"),
        pytest.param(5, FAIL, id="first pad byte"),
        pytest.param(0, b"iello", id="data byte"),
    ],
)
def test_wrong_iv_on_a_one_block_blob(encrypt, flipped, expected):
    ciphertext, iv = encrypt(b"hello")  # padded with eleven bytes of 11
    other_iv = bytearray(iv)
    other_iv[flipped] ^= 1
    if expected is FAIL:
        expect_failure(DECRYPT_FAIL, ciphertext, other_iv)
    else:
        assert decrypt_blob(ciphertext, other_iv) == expected


def test_blobs_of_another_passphrase(passphrase, key):
    other_key = hashlib.sha256(passphrase + b"!").digest()
    generator = random.Random(7)
    failures = 0
    for _ in range(64):
        plaintext = bytes(generator.getrandbits(8) for _ in range(generator.randrange(48)))
        iv = bytes(generator.getrandbits(8) for _ in range(16))
        ciphertext = reference.encrypt(other_key, plaintext, iv)
        result = outcome(decrypt_blob, ciphertext, iv)
        # Whatever comes out is what decryption under the build's key gives: usually a
        # padding failure, now and then wrong bytes. Never the plaintext.
        assert result == as_outcome(reference.decrypt(key, ciphertext, iv))
        assert result != plaintext
        failures += result == (RuntimeError, (DECRYPT_FAIL,))
    assert failures > 0


@pytest.mark.parametrize(
    "args, exc_type, message",
    [
        ((b"", b""), RuntimeError, INVALID_IV),
        ((b"", IV), RuntimeError, DECRYPT_FAIL),
        ((b"",), TypeError, MISSING_IV),
    ],
)
def test_failure_inside_except_block_chains_the_handled_exception(args, exc_type, message):
    try:
        raise KeyError("being handled")
    except KeyError as handled:
        with pytest.raises(exc_type) as caught:
            decrypt_blob(*args)
        error = check_exception(caught.value, exc_type, message)
        assert error.__context__ is handled
        assert error.__cause__ is None


def test_failures_are_ordinary_exceptions():
    # A handler for Exception is how callers are expected to catch bad blobs and arguments.
    for args in [(b"", b""), (b"", IV), ("", IV), ([256], IV), ()]:
        try:
            decrypt_blob(*args)
        except Exception:
            pass
        else:
            pytest.fail("no exception for {!r}".format(args))


# Around the sizes from which large results are written differently (huge-page advice from
# 4 MiB, streaming stores from 8 MiB): the bytes must not depend on it.
@pytest.mark.parametrize("size", [4 * 1024 * 1024 + 5, 9 * 1024 * 1024 + 11])
def test_large_blob(encrypt, size):
    plaintext = os.urandom(size)
    ciphertext, iv = encrypt(plaintext)
    assert decrypt_blob(ciphertext, iv) == plaintext
    assert decrypt_blob(memoryview(ciphertext), iv) == plaintext
    expect_failure(DECRYPT_FAIL, ciphertext[:-1], iv)


OPENSSL = shutil.which("openssl")


def openssl(*args, stdin=b""):
    run = subprocess.run(
        [OPENSSL] + list(args), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return run.stdout


@pytest.mark.skipif(OPENSSL is None, reason="the openssl command is not installed")
@pytest.mark.parametrize("length", [0, 1, 15, 16, 17, 31, 32, 1000, 65536])
def test_blobs_from_openssl(passphrase, length):
    # Key and blob both from openssl, so not even the key derivation is shared with Python.
    key = openssl("dgst", "-sha256", "-binary", stdin=passphrase)
    assert len(key) == 32
    plaintext = os.urandom(length)
    iv = os.urandom(16)
    ciphertext = openssl("enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(), stdin=plaintext)
    assert len(ciphertext) == (length // 16 + 1) * 16
    assert decrypt_blob(ciphertext, iv) == plaintext
