"""Turning ciphertext and iv into bytes: what is accepted, and how each refusal is reported.

Every failure case runs for both parameters. As ciphertext it runs with an iv that records any
use, since a failed ciphertext must end the call before iv is looked at.
"""

import sys

import pytest

from testkit.cases import CONVERSION_FAILURES, FORMS
from testkit.hostile import FailingIteration, IndexLike, OddInt, Sequence, Unprintable
from testkit.messages import DECRYPT_FAIL, INVALID_IV, UNPRINTABLE_TYPE_ERROR
from testkit.outcomes import Prefixed, check_exception
from zemo_core import decrypt_blob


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


FAILURES = [pytest.param(make, id=name) for name, make in CONVERSION_FAILURES]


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
    Prefixed(UNPRINTABLE_TYPE_ERROR, original=original).check(caught.value, name)
    assert len(reports) == 1
    assert type(reports[0].exc_value) is ValueError
    assert reports[0].exc_value.args == ("no text",)
    assert reports[0].object is original


@pytest.mark.parametrize("form", [pytest.param(form, id=name) for name, form in FORMS])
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
    check_exception(caught.value, RuntimeError, DECRYPT_FAIL)
    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(bytes(16), empty)
    check_exception(caught.value, RuntimeError, INVALID_IV)
