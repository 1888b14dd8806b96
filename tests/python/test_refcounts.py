"""Every path through decrypt_blob, failing or not, leaves the reference counts of its arguments,
of the items of list arguments, and of the exceptions met on the way as they were."""

import gc
import sys

import pytest

from testkit.hostile import (
    FailingIteration,
    IndexLike,
    OddInt,
    Sequence,
    Unprintable,
    odd_qualname,
    raise_,
)
from zemo_core import decrypt_blob

IV = bytes(range(16))


class Text(str):
    """A str of this test's own."""


class UnprintableKey(str):
    def __str__(self):
        raise ValueError("no text")


def fresh_items(data):
    """A distinct object per item, so its count belongs to this test alone."""
    return [OddInt(b) for b in data]


def index_items(data):
    return [IndexLike(b) for b in data]


def cases(blob, blob_iv):
    """(id, positional args, keyword args, extra objects to watch, expected exception)."""
    caused = TypeError("caused")
    caused.__cause__ = KeyError("cause")
    unprintable = TypeError(Unprintable())
    no_name, not_text, unencodable = RuntimeError("no name"), OddInt(42), Text("\ud800")
    # Out of range, and an object of its own (ints up to 256 are shared), so that a reference
    # to the __index__ result kept by the conversion shows in its count.
    large_index = int("1000")
    key = UnprintableKey("bogus")
    return [
        ("success", (blob, blob_iv), {}, (), None),
        ("success, list items", (fresh_items(blob), fresh_items(blob_iv)), {}, (), None),
        ("success, keywords", (), {"iv": bytearray(blob_iv), "ciphertext": blob}, (), None),
        ("success, __len__ raises", (Sequence(blob, ValueError("len")), blob_iv), {}, (), None),
        ("success, __index__ items", (index_items(blob), index_items(blob_iv)), {}, (), None),
        (
            "__index__ out of range",
            ([IndexLike(1), IndexLike(large_index)], blob_iv),
            {},
            (large_index,),
            OverflowError,
        ),
        ("too many positional", (blob, blob_iv, [OddInt(1)]), {}, (), TypeError),
        ("missing", (fresh_items(b"ab"),), {}, (), TypeError),
        ("multiple values", (blob,), {"ciphertext": blob}, (), TypeError),
        ("unexpected keyword", (blob, blob_iv), {"key": fresh_items(b"k")}, (), TypeError),
        ("unprintable keyword", (blob, blob_iv), {key: fresh_items(b"k")}, (key,), TypeError),
        (
            "__len__ interrupted",
            (Sequence(blob, KeyboardInterrupt("len")), blob_iv),
            {},
            (),
            KeyboardInterrupt,
        ),
        ("str", ("a str", blob_iv), {}, (), TypeError),
        ("not a sequence", (10 ** 40, blob_iv), {}, (), TypeError),
        (
            "__qualname__ raises",
            (odd_qualname(lambda: raise_(no_name)), blob_iv),
            {},
            (no_name,),
            TypeError,
        ),
        (
            "__qualname__ not a str",
            (),
            {"iv": blob_iv, "ciphertext": odd_qualname(lambda: not_text)},
            (not_text,),
            TypeError,
        ),
        (
            "__qualname__ not UTF-8",
            (odd_qualname(lambda: unencodable), fresh_items(blob_iv)),
            {},
            (unencodable,),
            TypeError,
        ),
        (
            "item out of range",
            (fresh_items(b"ab") + [OddInt(300)], blob_iv),
            {},
            (),
            OverflowError,
        ),
        ("item beyond C long", ([OddInt(1), 2 ** 100], blob_iv), {}, (), OverflowError),
        ("float item", ([OddInt(1), 1.5], blob_iv), {}, (), TypeError),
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
        ("iv fails", (fresh_items(blob), fresh_items(b"ab") + [OddInt(-1)]), {}, (), OverflowError),
        ("invalid IV", (fresh_items(blob), fresh_items(b"short")), {}, (), RuntimeError),
        ("decrypt fail, partial block", (fresh_items(blob[:-1]), blob_iv), {}, (), RuntimeError),
        ("decrypt fail, bad padding", (bytearray(32), fresh_items(IV)), {}, (), RuntimeError),
    ]


def watched(args, kwargs, extra):
    objects = list(args) + list(kwargs.values()) + list(extra)
    for value in list(objects):
        if isinstance(value, list):
            objects += value
        # The exception a hostile argument raises.
        attributes = getattr(value, "__dict__", {}).values()
        objects += [v for v in attributes if isinstance(v, BaseException)]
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
