"""What a call of decrypt_blob is expected to give, and exact checks of what it gave.

An expected outcome has `check(got, name)`, which asserts that `got` (the result, or the
exception raised) is that outcome for argument `name` ("ciphertext" or "iv"; None where no
argument failed). Exceptions are checked by type exactly, never by isinstance: a subclass where
the module promises the class itself is a fault.
"""

import array

from testkit.messages import OUT_OF_RANGE, UNPRINTABLE_TYPE_ERROR, not_a_sequence, prefixed


def outcome(function, *args, **kwargs):
    """The result of a call, or its exception reduced to (type, args) for comparison."""
    try:
        return function(*args, **kwargs)
    except Exception as error:
        return (type(error), error.args)


def as_outcome(reference):
    """A result of reference.decrypt in the form `outcome` gives."""
    if isinstance(reference, Exception):
        return (type(reference), reference.args)
    return reference


def check_exception(error, exc_type, message):
    """The exception is exactly of `exc_type` and carries `message` as its one argument."""
    assert type(error) is exc_type, (type(error), error)
    assert error.args == (message,), error.args
    return error


def chain(error):
    """Every exception reachable from `error` through __cause__ and __context__."""
    seen, todo = [], [error]
    while todo:
        current = todo.pop()
        if current is None or any(current is s for s in seen):
            continue
        seen.append(current)
        todo += [current.__cause__, current.__context__]
    return seen


def interpreter_error(function, value):
    """(type, text) of the exception the interpreter itself raises for `function(value)`."""
    try:
        function(value)
    except (TypeError, OverflowError) as error:
        return type(error), str(error)
    raise AssertionError("{!r} accepted {!r}".format(function, value))


def interpreter_text(function, value):
    """The interpreter's own TypeError message for `function(value)`."""
    exc_type, text = interpreter_error(function, value)
    assert exc_type is TypeError, (exc_type, text)
    return text


def describe(outcome):
    fields = ", ".join("{}={!r}".format(k, v) for k, v in sorted(vars(outcome).items()))
    return "{}({})".format(type(outcome).__name__, fields)


class Returns:
    """The call succeeds with exactly these bytes, as a `bytes` object."""

    def __init__(self, data):
        self.data = data

    def check(self, result, name):
        assert type(result) is bytes and result == self.data, (result, self.data)


class Exactly:
    """An exception of exactly this type with this one message."""

    def __init__(self, exc_type, message):
        self.exc_type, self.message = exc_type, message

    def check(self, error, name):
        check_exception(error, self.exc_type, self.message)


class Prefixed:
    """A fresh TypeError "argument '<name>': <text>", with the cause of the error it replaces.

    `original` is that replaced TypeError, if any: it must not be reachable from the new one.
    `unraisable`: its text could not be had, which sys.unraisablehook is told of.
    """

    def __init__(self, text, cause=None, original=None, unraisable=False):
        self.text, self.cause, self.original = text, cause, original
        self.unraisable = unraisable

    def check(self, error, name):
        check_exception(error, TypeError, prefixed(name, self.text))
        assert error.__cause__ is self.cause, (error.__cause__, self.cause)
        assert error.__context__ is None and error.__suppress_context__
        if self.original is not None:
            assert all(e is not self.original for e in chain(error))


class Same:
    """Raised by Python code during conversion: passed through as the very same object."""

    def __init__(self, original):
        self.original = original

    def check(self, error, name):
        assert error is self.original, (error, self.original)


class InterpreterOverflow:
    """An int beyond the C long: the interpreter's OverflowError, with no prefix."""

    def check(self, error, name):
        assert type(error) is OverflowError, error
        assert len(error.args) == 1
        assert not str(error).startswith("argument ")
        assert str(error) != OUT_OF_RANGE


def of_raising(error):
    """The outcome of Python code raising `error` while its argument is converted: a plain
    TypeError is replaced by the prefixed one, anything else passes through."""
    if type(error) is not TypeError:
        return Same(error)
    try:
        text = str(error)
    except ValueError:
        return Prefixed(UNPRINTABLE_TYPE_ERROR, error.__cause__, error, unraisable=True)
    text = text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    return Prefixed(text, error.__cause__, error)


def refused(type_name):
    """The outcome for an object that is not a sequence at all."""
    return Prefixed(not_a_sequence(type_name))


def interpreter_outcome(function, value):
    """What the module reports where the interpreter refuses `function(value)`."""
    exc_type, text = interpreter_error(function, value)
    return Prefixed(text) if exc_type is TypeError else Exactly(exc_type, text)


LONG_BITS = 8 * array.array("l").itemsize
LONG_MIN, LONG_MAX = -(2 ** (LONG_BITS - 1)), 2 ** (LONG_BITS - 1) - 1


def beyond_range(value):
    """An integer outside 0..255: the module's own OverflowError within the C long, the
    interpreter's beyond it."""
    if LONG_MIN <= value <= LONG_MAX:
        return Exactly(OverflowError, OUT_OF_RANGE)
    return interpreter_outcome(lambda v: array.array("l", [v]), int(value))
