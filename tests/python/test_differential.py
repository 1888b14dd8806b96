"""The module against the reference library on a few thousand random inputs.

Most ciphertexts are garbage of random length (empty and partial blocks included), some are
real blobs, some real blobs with damage; most IVs are 16 bytes, some are not. For each input the
module must give the reference's plaintext or the failure the reference's refusal stands for.
"""

import random

from testkit import reference
from testkit.messages import DECRYPT_FAIL, INVALID_IV
from testkit.outcomes import as_outcome, outcome
from zemo_core import decrypt_blob

CASES = 3000


def random_bytes(generator, length):
    return bytes(generator.getrandbits(8) for _ in range(length))


def make_case(generator, key):
    iv = random_bytes(generator, 16)
    roll = generator.random()
    if roll < 0.6:
        ciphertext = random_bytes(generator, generator.randrange(81))
    else:
        plaintext = random_bytes(generator, generator.randrange(70))
        ciphertext = reference.encrypt(key, plaintext, iv)
        if roll < 0.75:
            damaged = bytearray(ciphertext)
            damaged[generator.randrange(len(damaged))] ^= 1 << generator.randrange(8)
            ciphertext = bytes(damaged)
        elif roll < 0.8:
            ciphertext = ciphertext[: generator.randrange(len(ciphertext))]
        elif roll < 0.9:
            iv = random_bytes(generator, 16)  # right blob, wrong IV
    if generator.random() < 0.15:
        iv = random_bytes(generator, generator.choice([0, 1, 8, 15, 17, 24, 32]))
    # A few in other forms, which must not change anything.
    form = generator.choice([bytes] * 8 + [bytearray, list])
    return form(ciphertext), form(iv)


def test_module_agrees_with_reference(key):
    generator = random.Random(0x2E3C0)
    disagreements = []
    kinds = {"plaintext": 0, INVALID_IV: 0, DECRYPT_FAIL: 0}
    for _ in range(CASES):
        ciphertext, iv = make_case(generator, key)
        expected = as_outcome(reference.decrypt(key, bytes(ciphertext), bytes(iv)))
        got = outcome(decrypt_blob, ciphertext, iv)
        if got != expected:
            disagreements.append((bytes(ciphertext).hex(), bytes(iv).hex(), expected, got))
        kinds["plaintext" if isinstance(expected, bytes) else expected[1][0]] += 1
    assert disagreements[:5] == []
    # The mix really exercised every outcome.
    assert min(kinds.values()) > CASES // 20, kinds
