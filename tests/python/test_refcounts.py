"""Every path through decrypt_blob, failing or not, leaves the reference counts of its arguments,
of the items of list arguments, and of the exceptions met on the way as they were."""

import gc
import sys

import pytest

from zemo_core import decrypt_blob

IV = bytes(range(16))


class Byte(int):
    """A distinct object per item, so its count belongs to this test alone."""


class Index:
    """Not an int, but has __index__: converted through its result."""

    def __init__(self, result):
        self.result = result

    def __index__(self):
        return self.result


class FailingIteration:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == 1:
            raise self.error
        return Byte(index)


class LengthRaises:
    def __init__(self, data):
        self.data, self.error = data, ValueError("no length")

    def __len__(self):
        raise self.error

    def __getitem__(self, index):
        return self.data[index]


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class UnprintableKey(str):
    def __str__(self):
        raise ValueError("no text")


class LengthInterrupted(LengthRaises):
    def __init__(self, data):
        self.data, self.error = data, KeyboardInterrupt("from __len__")


class QualnameFromGetter(type):
    """A metaclass whose classes answer __qualname__ by calling their `getter`."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            return type.__getattribute__(cls, "getter")()
        return super().__getattribute__(name)


class Text(str):
    """A str of this test's own."""


def with_odd_qualname(getter):
    """Not a sequence, and its type's name is not usable text: the message's fallback path."""

    class OddName(metaclass=QualnameFromGetter):
        pass

    OddName.getter = staticmethod(getter)
    return OddName()


def raiser(error):
    def getter():
        raise error

    return getter


def fresh_items(data):
    return [Byte(b) for b in data]


def index_items(data):
    return [Index(b) for b in data]


def cases(blob, blob_iv):
    """(id, positional args, keyword args, extra objects to watch, expected exception)."""
    caused = TypeError("caused")
    caused.__cause__ = KeyError("cause")
    unprintable = TypeError(Unprintable())
    key = UnprintableKey("bogus")


    no_name, not_text, unencodable = RuntimeError("no name"), Byte(42), Text("\ud800")
    # Out of range, and an object of its own (ints up to 256 are shared), so that a reference
    # to the __index__ result kept by the conversion shows in its count.
    large_index = int("1000")
    return [
        ("success", (blob, blob_iv), {}, (), None),
        ("success, list items", (fresh_items(blob), fresh_items(blob_iv)), {}, (), None),
        ("success, keywords", (), {"iv": bytearray(blob_iv), "ciphertext": blob}, (), None),
        ("success, __len__ raises", (LengthRaises(blob), blob_iv), {}, (), None),
        ("success, __index__ items", (index_items(blob), index_items(blob_iv)), {}, (), None),
        (
            "__index__ out of range",
            ([Index(1), Index(large_index)], blob_iv),
            {},
            (large_index,),
            OverflowError,
        ),
        ("too many positional", (blob, blob_iv, [Byte(1)]), {}, (), TypeError),
        ("missing", (fresh_items(b"ab"),), {}, (), TypeError),
        ("multiple values", (blob,), {"ciphertext": blob}, (), TypeError),
        ("unexpected keyword", (blob, blob_iv), {"key": fresh_items(b"k")}, (), TypeError),
        ("unprintable keyword", (blob, blob_iv), {key: fresh_items(b"k")}, (key,), TypeError),
        ("__len__ interrupted", (LengthInterrupted(blob), blob_iv), {}, (), KeyboardInterrupt),
        ("str", ("a str", blob_iv), {}, (), TypeError),
        ("not a sequence", (10 ** 40, blob_iv), {}, (), TypeError),
        (
            "__qualname__ raises",
            (with_odd_qualname(raiser(no_name)), blob_iv),
            {},
            (no_name,),
            TypeError,
        ),
        (
            "__qualname__ not a str",
            (),
            {"iv": blob_iv, "ciphertext": with_odd_qualname(lambda: not_text)},
            (not_text,),
            TypeError,
        ),
        (
            "__qualname__ not UTF-8",
            (with_odd_qualname(lambda: unencodable), fresh_items(blob_iv)),
            {},
            (unencodable,),
            TypeError,
        ),
        ("item out of range", (fresh_items(b"ab") + [Byte(300)], blob_iv), {}, (), OverflowError),
        ("item beyond C long", ([Byte(1), 2 ** 100], blob_iv), {}, (), OverflowError),
        ("float item", ([Byte(1), 1.5], blob_iv), {}, (), TypeError),
        (
            "iteration raises ValueError",
            (FailingIteration(ValueError("x")), IV),
            {},
            (),
            ValueError,
        ),
        (
            "iteration raises TypeError with cause",
            (FailingIteration(caused), IV),
            {},
            (caused.__cause__,),
            TypeError,
        ),
        ("unprintable TypeError", (FailingIteration(unprintable), IV), {}, (), TypeError),
        ("iv fails", (fresh_items(blob), fresh_items(b"ab") + [Byte(-1)]), {}, (), OverflowError),
        ("invalid IV", (fresh_items(blob), fresh_items(b"short")), {}, (), RuntimeError),
        ("decrypt fail, partial block", (fresh_items(blob[:-1]), blob_iv), {}, (), RuntimeError),
        ("decrypt fail, bad padding", (bytearray(32), fresh_items(IV)), {}, (), RuntimeError),
    ]


def watched(args, kwargs, extra):
    objects = list(args) + list(kwargs.values()) + list(extra)
    for value in list(objects):
        if isinstance(value, list):
            objects += value
        if hasattr(value, "error"):
            objects.append(value.error)
    return objects


def call(args, kwargs, expected, objects):
    try:
        decrypt_blob(*args, **kwargs)
    except BaseException as error:
        assert type(error) is expected, error
    else:
        assert expected is None
    # An exception kept by the test's own objects holds the traceback of its last raise, and
    # that holds frames and their locals: not the module's references, so they are dropped.
    for value in objects:
        if isinstance(value, BaseException):
            value.__traceback__ = None


def counts(objects):
    gc.collect()
    return [sys.getrefcount(value) for value in objects]


CASE_IDS = [case[0] for case in cases(bytes(32), IV)]


@pytest.mark.parametrize("index", range(len(CASE_IDS)), ids=CASE_IDS)
def test_reference_counts_are_unchanged(monkeypatch, encrypt, index):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    blob, blob_iv = encrypt(b"counted references " * 3)
    _, args, kwargs, extra, expected = cases(blob, blob_iv)[index]
    objects = watched(args, kwargs, extra)
    call(args, kwargs, expected, objects)  # a first call may create things that live on
    before = counts(objects)
    for _ in range(3):
        call(args, kwargs, expected, objects)
    assert counts(objects) == before
