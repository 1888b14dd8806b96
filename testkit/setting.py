"""The BLOB_KEY_PASSPHRASE build setting, read the way the configure step reads it.

The tests, the soak, the benchmarks and the library checks all need the passphrase the library
was built with, given as the make targets pass it to the build:

- the environment variable BLOB_KEY_PASSPHRASE_FILE names a file (a relative path is taken from
  the project root), from which exactly one trailing LF or CRLF is dropped;
- otherwise the environment variable BLOB_KEY_PASSPHRASE holds the value itself;
- either way it must be non-empty printable ASCII.

(The build also takes a CMake variable of the file's name; the make targets pass the setting
through the environment, which is what the tools see.) Messages never contain the passphrase.
Reading a file or the value is the user's blob tool's own job, so that it stays one file that
needs nothing of the project: its rules are the ones used here.
"""

import os

from tools.make_blob import (
    VALUE_VARIABLE,
    SettingError,
    passphrase_from_value,
    read_passphrase_file,
)

__all__ = ["FILE_VARIABLE", "VALUE_VARIABLE", "SettingError", "key_passphrase"]

FILE_VARIABLE = "BLOB_KEY_PASSPHRASE_FILE"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def key_passphrase(environ=None):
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
