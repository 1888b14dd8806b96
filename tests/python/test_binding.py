"""Matching a call's positional and keyword arguments to (ciphertext, iv).

The argument values in the failure table are a str and None, which conversion would refuse
with messages of its own: seeing the binding message proves binding is decided first.
"""

import pytest

from helpers import check_exception
from zemo_core import decrypt_blob

S = "not bytes"
N = None


class KeywordShownAs(str):
    """A keyword whose str() differs from its text: the message shows str()."""

    def __str__(self):
        return "shown"


class UnprintableKeyword(str):
    def __str__(self):
        raise ValueError("keyword without a text")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "decrypt_blob() missing 2 required positional arguments: 'ciphertext' and 'iv'"),
        ((S,), {}, "decrypt_blob() missing 1 required positional argument: 'iv'"),
        ((), {"ciphertext": S}, "decrypt_blob() missing 1 required positional argument: 'iv'"),
        # The kind stays "positional" although both may be given by keyword.
        ((), {"iv": S}, "decrypt_blob() missing 1 required positional argument: 'ciphertext'"),
        ((S, N, S), {}, "decrypt_blob() takes 2 positional arguments but 3 were given"),
        ((S, N, S, N), {}, "decrypt_blob() takes 2 positional arguments but 4 were given"),
        # Too many positional arguments is decided before any keyword is looked at.
        ((S, N, S), {"x": S}, "decrypt_blob() takes 2 positional arguments but 3 were given"),
        ((S, N, S), {"iv": S}, "decrypt_blob() takes 2 positional arguments but 3 were given"),
        ((S,), {"ciphertext": N}, "decrypt_blob() got multiple values for argument 'ciphertext'"),
        ((S, N), {"iv": N}, "decrypt_blob() got multiple values for argument 'iv'"),
        ((S, N), {"key": S}, "decrypt_blob() got an unexpected keyword argument 'key'"),
        (
            (),
            {"ciphertext": S, "iv": N, "extra": S},
            "decrypt_blob() got an unexpected keyword argument 'extra'",
        ),
        # The first offending keyword in the caller's order decides.
        ((S,), {"x": S, "ciphertext": N}, "decrypt_blob() got an unexpected keyword argument 'x'"),
        (
            (S,),
            {"ciphertext": N, "x": S},
            "decrypt_blob() got multiple values for argument 'ciphertext'",
        ),
        # An unexpected keyword beats the missing argument that would follow.
        ((), {"cipher": S}, "decrypt_blob() got an unexpected keyword argument 'cipher'"),
        ((), {"Iv": S, "ciphertext": S}, "decrypt_blob() got an unexpected keyword argument 'Iv'"),
        # A keyword that does not encode to UTF-8 shows each surrogate as three U+FFFD.
        (
            (S, N),
            {"\ud800": S},
            "decrypt_blob() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
        ),
        (
            (S, N),
            {"a\udfffb": S},
            "decrypt_blob() got an unexpected keyword argument 'a\ufffd\ufffd\ufffdb'",
        ),
        (
            (S, N),
            {"\u00e9t\u00e9": S},
            "decrypt_blob() got an unexpected keyword argument '\u00e9t\u00e9'",
        ),
        (
            (S, N),
            {KeywordShownAs("bogus"): S},
            "decrypt_blob() got an unexpected keyword argument 'shown'",
        ),
    ],
)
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
    calls = [
        lambda: decrypt_blob(ciphertext, iv),
        lambda: decrypt_blob(ciphertext=ciphertext, iv=iv),
        lambda: decrypt_blob(iv=iv, ciphertext=ciphertext),
        lambda: decrypt_blob(ciphertext, iv=iv),
        lambda: decrypt_blob(*[ciphertext, iv], **{}),
        # Keywords match by their text, so a str subclass with that text binds too.
        lambda: decrypt_blob(
            **{KeywordShownAs("ciphertext"): ciphertext, KeywordShownAs("iv"): iv}
        ),
    ]
    assert [call() for call in calls] == [plaintext] * len(calls)


def test_keyword_order_does_not_swap_arguments(encrypt):
    # Given by keyword in reverse order, iv must still be taken as the IV: a 15-byte iv fails
    # as an IV, and a 15-byte ciphertext as a blob.
    ciphertext, iv = encrypt(b"x" * 20)
    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(iv=iv[:15], ciphertext=ciphertext)
    check_exception(caught.value, RuntimeError, "Invalid IV")
    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(iv=iv, ciphertext=ciphertext[:15])
    check_exception(caught.value, RuntimeError, "Decrypt fail")
