"""Matching a call's positional and keyword arguments to (ciphertext, iv).

The argument values in the failure table are a str and None, which conversion would refuse
with messages of its own: seeing the binding message proves binding is decided first.
"""

import pytest

from testkit.cases import BINDING_FAILURES, CALL_SHAPES, N, S
from testkit.messages import DECRYPT_FAIL, INVALID_IV
from testkit.outcomes import check_exception
from zemo_core import decrypt_blob


class UnprintableKeyword(str):
    def __str__(self):
        raise ValueError("keyword without a text")


@pytest.mark.parametrize("args, kwargs, message", BINDING_FAILURES)
def test_binding_failures(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        decrypt_blob(*args, **kwargs)
    error = check_exception(caught.value, TypeError, message)
    assert error.__cause__ is None
    assert error.__context__ is None


def test_unprintable_keyword_is_reported_as_unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    key = UnprintableKeyword("bogus")
    with pytest.raises(TypeError) as caught:
        decrypt_blob(S, N, **{key: S})
    check_exception(
        caught.value,
        TypeError,
        "decrypt_blob() got an unexpected keyword argument "
        "'<unprintable {}.UnprintableKeyword object>'".format(__name__),
    )
    assert len(reports) == 1
    assert type(reports[0].exc_value) is ValueError
    assert reports[0].exc_value.args == ("keyword without a text",)
    assert reports[0].object is key


def test_every_call_shape_binds_the_same(encrypt):
    plaintext = b"bound by position or by keyword"
    ciphertext, iv = encrypt(plaintext)
    for name, shape in CALL_SHAPES:
        args, kwargs = shape(ciphertext, iv)
        assert decrypt_blob(*args, **kwargs) == plaintext, name


def test_keyword_order_does_not_swap_arguments(encrypt):
    # Given by keyword in reverse order, iv must still be taken as the IV: a 15-byte iv fails
    # as an IV, and a 15-byte ciphertext as a blob.
    ciphertext, iv = encrypt(b"x" * 20)
    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(iv=iv[:15], ciphertext=ciphertext)
    check_exception(caught.value, RuntimeError, INVALID_IV)
    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(iv=iv, ciphertext=ciphertext[:15])
    check_exception(caught.value, RuntimeError, DECRYPT_FAIL)
