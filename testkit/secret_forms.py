"""The forms in which a slip would leave the key passphrase, or the key derived from it, in an
output of the build: what the configure-step tests and the library checks search for.

The build never prints, caches or writes the passphrase but masked in one generated header, and
the library holds it only masked. A slip rarely leaves the raw bytes alone: a debug message in
hex, a base64 dump, a compiler that splits a constant into pieces, the digest computed ahead of
time. Searching for all of these, not just the passphrase as it is, is what makes the checks
catch such a slip.
"""

import base64
import hashlib


def forms(passphrase):
    """{description: bytes}: every form in which a slip would leave the passphrase or its key
    in a log, a cache, a generated file or the library: the passphrase itself and each 8-byte
    slice of it (a compiler may split a constant), its hex in either case and its base64 at each
    of the three alignments, and the derived key raw and in hex."""
    key = hashlib.sha256(passphrase).digest()
    found = {
        "the passphrase": passphrase,
        "the passphrase in hex": passphrase.hex().encode(),
        "the passphrase in upper-case hex": passphrase.hex().upper().encode(),
        "the key": key,
        "the key in hex": key.hex().encode(),
        "the key in upper-case hex": key.hex().upper().encode(),
    }
    for start in range(len(passphrase) - 7):
        found["bytes {}..{} of the passphrase".format(start, start + 7)] = passphrase[
            start : start + 8
        ]
    # Inside longer data the passphrase's base64 depends on where it starts modulo 3: keep only
    # the characters that its own bytes alone decide.
    for lead in range(3):
        encoded = base64.b64encode(bytes(lead) + passphrase)
        first = (lead * 4 + 2) // 3
        whole = (lead + len(passphrase)) // 3 * 4
        found["the passphrase in base64 (offset {})".format(lead)] = encoded[first:whole]
    return found
