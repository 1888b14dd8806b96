"""The module's fixed exception messages, as callers see them."""

INVALID_IV = "Invalid IV"
DECRYPT_FAIL = "Decrypt fail"
# Conversion: a str is refused whole; an int item outside 0..255 but within a C long.
STR_REFUSAL = "a str cannot be extracted into a byte vector"
OUT_OF_RANGE = "out of range integral type conversion attempted"
# Stand-ins where the text of a TypeError, or the name of a type, cannot be had.
UNPRINTABLE_TYPE_ERROR = "<unprintable builtins.TypeError object>"
FAILED_TYPE_NAME = "<failed to extract type name>"
MISSING_IV = "decrypt_blob() missing 1 required positional argument: 'iv'"


def prefixed(name, text):
    """The message of the TypeError that reports a failed conversion of argument `name`."""
    return "argument '{}': {}".format(name, text)


def not_a_sequence(type_name):
    return "'{}' object cannot be converted to 'Sequence'".format(type_name)
