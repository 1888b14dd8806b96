"""The BLOB_KEY_PASSPHRASE build setting, read the way the configure step reads it.

The build, the blob tool, the tests, the benchmarks and the checks all need the passphrase the
library was built with; this is the one place that knows how it is given:

- the environment variable BLOB_KEY_PASSPHRASE_FILE names a file (a relative path is taken from
  the project root), from which exactly one trailing LF or CRLF is dropped;
- otherwise the environment variable BLOB_KEY_PASSPHRASE holds the value itself;
- either way it must be non-empty printable ASCII.

(The build also takes a CMake variable of the file's name; the make targets pass the setting
through the environment, which is what the tools see.) Messages never contain the passphrase.
"""

import base64
import hashlib
import os

FILE_VARIABLE = "BLOB_KEY_PASSPHRASE_FILE"
VALUE_VARIABLE = "BLOB_KEY_PASSPHRASE"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class SettingError(ValueError):
    """The setting is missing or unusable; the message says why, never what it holds."""


def checked(passphrase, source):
    """`passphrase` (bytes) if it is non-empty printable ASCII, as the build requires."""
    if not passphrase:
        raise SettingError("{} is empty".format(source))
    for position, byte in enumerate(passphrase):
        if byte < 0x20 or byte > 0x7E:
            raise SettingError(
                "{} holds a character that is not printable ASCII (byte {})".format(
                    source, position
                )
            )
    return bytes(passphrase)


def read_passphrase_file(path):
    """The passphrase held in the file at `path`, one trailing line ending dropped."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise SettingError("cannot read the passphrase file: {}".format(error.strerror))
    if data.endswith(b"\r\n"):
        data = data[:-2]
    elif data.endswith(b"\n"):
        data = data[:-1]
    return checked(data, "the passphrase file")


def passphrase_from_value(environ=None):
    """The passphrase held in BLOB_KEY_PASSPHRASE itself."""
    environ = os.environ if environ is None else environ
    value = environ.get(VALUE_VARIABLE)
    if value is None:
        raise SettingError("the environment variable {} is not set".format(VALUE_VARIABLE))
    source = "the environment variable " + VALUE_VARIABLE
    try:
        data = value.encode("ascii")
    except UnicodeEncodeError:
        position = next(i for i, ch in enumerate(value) if ord(ch) > 0x7F)
        raise SettingError(
            "{} holds a character that is not printable ASCII (byte {})".format(source, position)
        ) from None
    return checked(data, source)


def build_passphrase(environ=None):
    """The passphrase of the build, from the file variable first, then the value variable."""
    environ = os.environ if environ is None else environ
    path = environ.get(FILE_VARIABLE, "")
    if path:
        return read_passphrase_file(os.path.join(ROOT, path))
    if VALUE_VARIABLE in environ:
        return passphrase_from_value(environ)
    raise SettingError(
        "the key passphrase of the build is unknown: set {} or {} as for the build".format(
            FILE_VARIABLE, VALUE_VARIABLE
        )
    )


def secret_forms(passphrase):
    """{description: bytes} for every form in which a slip would leave the passphrase or its key
    in a log, a cache, a generated file or the library: the passphrase itself and each 8-byte
    slice of it (a compiler may split a constant), its hex in either case and its base64 at each
    of the three alignments, and the derived key raw and in hex."""
    key = hashlib.sha256(passphrase).digest()
    forms = {
        "the passphrase": passphrase,
        "the passphrase in hex": passphrase.hex().encode(),
        "the passphrase in upper-case hex": passphrase.hex().upper().encode(),
        "the key": key,
        "the key in hex": key.hex().encode(),
        "the key in upper-case hex": key.hex().upper().encode(),
    }
    for start in range(len(passphrase) - 7):
        forms["bytes {}..{} of the passphrase".format(start, start + 7)] = passphrase[
            start : start + 8
        ]
    # Inside longer data the passphrase's base64 depends on where it starts modulo 3: keep only
    # the characters that its own bytes alone decide.
    for lead in range(3):
        encoded = base64.b64encode(bytes(lead) + passphrase)
        first = (lead * 4 + 2) // 3
        whole = (lead + len(passphrase)) // 3 * 4
        forms["the passphrase in base64 (offset {})".format(lead)] = encoded[first:whole]
    return forms
