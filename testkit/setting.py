"""The BLOB_KEY_PASSPHRASE build setting, read the way the configure step reads it.

The tests, the soak, the benchmarks and the library checks all need the passphrase the library
was built with; this is the one place among them that knows how it is given:

- the environment variable BLOB_KEY_PASSPHRASE_FILE names a file (a relative path is taken from
  the project root), from which exactly one trailing LF or CRLF is dropped;
- otherwise the environment variable BLOB_KEY_PASSPHRASE holds the value itself;
- either way it must be non-empty printable ASCII.

(The build also takes a CMake variable of the file's name; the make targets pass the setting
through the environment, which is what the tools see.) Messages never contain the passphrase.
tools/make_blob.py reads a file or the value variable by the same rules on its own, so that the
user's tool is one file that needs nothing of the project; tests/python/test_make_blob.py holds
it to them.
"""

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
