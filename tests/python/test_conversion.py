"""Turning ciphertext and iv into bytes: what is accepted, and how each refusal is reported.

Every failure case runs for both parameters. As ciphertext it runs with an iv that records any
use, since a failed ciphertext must end the call before iv is looked at.
"""

import array
import operator
import sys

import pytest

from helpers import chain, check_exception
from zemo_core import decrypt_blob

STR_REFUSAL = "a str cannot be extracted into a byte vector"
OUT_OF_RANGE = "out of range integral type conversion attempted"


def interpreter_text(function, value):
    """The interpreter's own TypeError message for `function(value)`."""
    with pytest.raises(TypeError) as caught:
        function(value)
    return str(caught.value)


class Outer:
    class Inner:
        pass


class StrSubclass(str):
    pass


def instance_with_qualname(getter):
    """An instance of a class whose type reports __qualname__ through `getter`."""

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                return getter(cls)
            return super().__getattribute__(name)

    return Meta("Odd", (), {})()


def _raise(error):
    raise error


class Sequence:
    """A sequence served by __getitem__ alone (the old protocol), with a configurable __len__."""

    def __init__(self, data, length=None):
        self.data = list(data)
        self.length = length

    def __len__(self):
        if self.length is None:
            return len(self.data)
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        return self.data[index]


class FailingIteration(Sequence):
    """Yields its items, then raises `error` from the iterator."""

    def __init__(self, error, data=b"\x01\x02"):
        super().__init__(data)
        self.error = error

    def __iter__(self):
        for item in self.data:
            yield item
        raise self.error


class FailingIter(Sequence):
    """__iter__ itself fails, or returns something that is not an iterator."""

    def __init__(self, result):
        super().__init__(b"")
        self.result = result

    def __iter__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class IndexLike:
    def __init__(self, result):
        self.result = result

    def __index__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class OddInt(int):
    """Converts by its value; an __index__ call would surface as the AssertionError."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass was called")


class TypeErrorSubclass(TypeError):
    pass


class Interrupt(BaseException):
    pass


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class Spy:
    """An iv that records every look at it."""

    def __init__(self):
        self.looks = []

    def __len__(self):
        self.looks.append("__len__")
        return 16

    def __getitem__(self, index):
        self.looks.append("__getitem__")
        return 0

    def __iter__(self):
        self.looks.append("__iter__")
        return iter(bytes(16))


class Prefixed:
    """A fresh TypeError "argument '{name}': {text}" that stands in for `original`."""

    def __init__(self, text, cause=None, original=None):
        self.text, self.cause, self.original = text, cause, original

    def check(self, error, name):
        check_exception(error, TypeError, "argument '{}': {}".format(name, self.text))
        assert error.__cause__ is self.cause
        assert error.__context__ is None
        assert error.__suppress_context__
        if self.original is not None:
            assert all(e is not self.original for e in chain(error))


class Exactly:
    def __init__(self, exc_type, message):
        self.exc_type, self.message = exc_type, message

    def check(self, error, name):
        check_exception(error, self.exc_type, self.message)


class Same:
    """The exception raised by Python code during conversion, passed through as it is."""

    def __init__(self, original):
        self.original = original

    def check(self, error, name):
        assert error is self.original


class InterpreterOverflow:
    """An int beyond the C long: the interpreter's OverflowError, with no prefix."""

    def check(self, error, name):
        assert type(error) is OverflowError
        assert len(error.args) == 1
        assert not str(error).startswith("argument ")
        assert str(error) != OUT_OF_RANGE


def not_a_sequence(type_name):
    return Prefixed("'{}' object cannot be converted to 'Sequence'".format(type_name))


def same(error, wrap):
    return wrap(error), Same(error)


def index_item(error):
    return [IndexLike(error)]


def odd_qualname(getter):
    return instance_with_qualname(getter), not_a_sequence("<failed to extract type name>")


def replaced(error, wrap, cause=None):
    """A plain TypeError: replaced by the prefixed one, which takes over its cause."""
    if cause is not None:
        error.__cause__ = cause
    return wrap(error), Prefixed(str(error), cause=cause, original=error)


def case(name, make):
    return pytest.param(make, id=name)


FAILURES = [
    case("str", lambda: ("abc", Prefixed(STR_REFUSAL))),
    case("empty str", lambda: ("", Prefixed(STR_REFUSAL))),
    case("str subclass", lambda: (StrSubclass("\x01\x02"), Prefixed(STR_REFUSAL))),
    case("int", lambda: (5, not_a_sequence("int"))),
    case("None", lambda: (None, not_a_sequence("NoneType"))),
    case("dict", lambda: ({0: 1}, not_a_sequence("dict"))),
    case("set", lambda: ({1, 2}, not_a_sequence("set"))),
    case("float", lambda: (1.5, not_a_sequence("float"))),
    case("generator", lambda: ((b for b in b"ab"), not_a_sequence("generator"))),
    case("nested class", lambda: (Outer.Inner(), not_a_sequence("Outer.Inner"))),
    case("qualname raises", lambda: odd_qualname(lambda cls: _raise(RuntimeError("x")))),
    case("qualname not str", lambda: odd_qualname(lambda cls: 42)),
    case("qualname not UTF-8", lambda: odd_qualname(lambda cls: "\ud800")),
    case("item 256", lambda: ([0, 256], Exactly(OverflowError, OUT_OF_RANGE))),
    case("item -1", lambda: ([-1], Exactly(OverflowError, OUT_OF_RANGE))),
    case("item 2**31-1", lambda: ([2 ** 31 - 1], Exactly(OverflowError, OUT_OF_RANGE))),
    case("item -2**31", lambda: ([-(2 ** 31)], Exactly(OverflowError, OUT_OF_RANGE))),
    case("item 2**64", lambda: ([2 ** 64], InterpreterOverflow())),
    case("item -2**64", lambda: ([1, -(2 ** 64)], InterpreterOverflow())),
    case("item 10**30 via __index__", lambda: ([IndexLike(10 ** 30)], InterpreterOverflow())),
    case("int subclass 300", lambda: ([OddInt(300)], Exactly(OverflowError, OUT_OF_RANGE))),
    case("__index__ 256", lambda: ([IndexLike(256)], Exactly(OverflowError, OUT_OF_RANGE))),
    case("float item", lambda: ([1, 2.0], Prefixed(interpreter_text(operator.index, 2.0)))),
    case("str item", lambda: (["a"], Prefixed(interpreter_text(operator.index, "a")))),
    case("bytes item", lambda: ([b"a"], Prefixed(interpreter_text(operator.index, b"a")))),
    case("tuple of floats", lambda: ((0.0,), Prefixed(interpreter_text(operator.index, 0.0)))),
    case(
        "__index__ returns str",
        lambda: ([IndexLike("7")], Prefixed(interpreter_text(operator.index, IndexLike("7")))),
    ),
    case("__index__ raises ValueError", lambda: same(ValueError("index"), index_item)),
    case(
        "__index__ raises TypeError subclass",
        lambda: same(TypeErrorSubclass("index"), index_item),
    ),
    case("__index__ raises TypeError", lambda: replaced(TypeError("plain"), index_item)),
    case("iteration raises ValueError", lambda: same(ValueError("it"), FailingIteration)),
    case(
        "iteration raises TypeError subclass",
        lambda: same(TypeErrorSubclass("it"), FailingIteration),
    ),
    case("iteration raises BaseException", lambda: same(Interrupt("stop"), FailingIteration)),
    case("iteration raises TypeError", lambda: replaced(TypeError("iteration"), FailingIteration)),
    case(
        "iteration raises TypeError with a cause",
        lambda: replaced(TypeError("caused"), FailingIteration, cause=KeyError("the cause")),
    ),
    case(
        "iteration raises TypeError with lone surrogate",
        lambda: (
            FailingIteration(TypeError("bad \ud800 text")),
            Prefixed("bad \ufffd\ufffd\ufffd text"),
        ),
    ),
    case("__iter__ raises KeyError", lambda: same(KeyError("iter"), FailingIter)),
    case(
        "__iter__ returns a non-iterator",
        lambda: (FailingIter(5), Prefixed(interpreter_text(iter, FailingIter(5)))),
    ),
]


@pytest.mark.parametrize("make", FAILURES)
def test_ciphertext_failure_ends_the_call_before_iv(make):
    value, expected = make()
    iv = Spy()
    with pytest.raises(BaseException) as caught:
        decrypt_blob(value, iv)
    expected.check(caught.value, "ciphertext")
    assert iv.looks == []


@pytest.mark.parametrize("make", FAILURES)
def test_iv_failure(make):
    value, expected = make()
    with pytest.raises(BaseException) as caught:
        decrypt_blob(bytes(16), value)
    expected.check(caught.value, "iv")


@pytest.mark.parametrize("name", ["ciphertext", "iv"])
def test_unprintable_type_error(monkeypatch, name):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    original = TypeError(Unprintable())
    arguments = {"ciphertext": bytes(16), "iv": bytes(16), name: FailingIteration(original)}
    with pytest.raises(TypeError) as caught:
        decrypt_blob(**arguments)
    Prefixed("<unprintable builtins.TypeError object>", original=original).check(caught.value, name)
    assert len(reports) == 1
    assert type(reports[0].exc_value) is ValueError
    assert reports[0].exc_value.args == ("no text",)
    assert reports[0].object is original


# What a sequence's __len__ may report: only a capacity hint, whatever it is.
LYING_LENGTHS = [
    ("raises ValueError", ValueError("no length")),
    ("raises TypeError subclass", TypeErrorSubclass("no length")),
    ("sys.maxsize", sys.maxsize),
    ("2**40", 2 ** 40),
    ("beyond Py_ssize_t", 2 ** 64),
    ("negative", -1),
    ("not an int", "16"),
    ("short", 0),
]

# The forms the same bytes can take. Every one is iterated item by item.
FORMS = [
    pytest.param(bytes, id="bytes"),
    pytest.param(bytearray, id="bytearray"),
    pytest.param(memoryview, id="memoryview"),
    pytest.param(list, id="list"),
    pytest.param(tuple, id="tuple"),
    pytest.param(lambda data: array.array("B", data), id="array"),
    pytest.param(Sequence, id="__getitem__ only"),
    pytest.param(lambda data: [OddInt(b) for b in data], id="int subclass items"),
    pytest.param(lambda data: [IndexLike(b) for b in data], id="__index__ items"),
    pytest.param(
        lambda data: memoryview(bytearray(b"##" + data + b"##"))[2:-2], id="memoryview slice"
    ),
] + [
    pytest.param(lambda data, length=length: Sequence(data, length), id="__len__ " + name)
    for name, length in LYING_LENGTHS
]


@pytest.mark.parametrize("form", FORMS)
def test_every_form_converts_to_the_same_bytes(encrypt, form):
    plaintext = bytes(range(40))
    ciphertext, iv = encrypt(plaintext)
    assert decrypt_blob(form(ciphertext), form(iv)) == plaintext


@pytest.mark.parametrize(
    "iv, as_bytes",
    [
        pytest.param(range(16), bytes(range(16)), id="range"),
        pytest.param(range(240, 256), bytes(range(240, 256)), id="range up to 255"),
        pytest.param([True, False] * 8, b"\x01\x00" * 8, id="bools"),
        pytest.param([OddInt(7)] * 16, b"\x07" * 16, id="int subclass"),
        pytest.param(tuple(IndexLike(9) for _ in range(16)), b"\x09" * 16, id="__index__"),
    ],
)
def test_iv_taken_by_item_values(encrypt, iv, as_bytes):
    plaintext = b"IV items converted by value"
    ciphertext, _ = encrypt(plaintext, as_bytes)
    assert decrypt_blob(ciphertext, iv) == plaintext


@pytest.mark.parametrize(
    "empty",
    [b"", bytearray(), memoryview(b""), [], (), range(0), Sequence([])],
    ids=["bytes", "bytearray", "memoryview", "list", "tuple", "range", "__getitem__ only"],
)
def test_empty_arguments_reach_the_cipher(empty):
    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(empty, bytes(16))
    check_exception(caught.value, RuntimeError, "Decrypt fail")
    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(bytes(16), empty)
    check_exception(caught.value, RuntimeError, "Invalid IV")
