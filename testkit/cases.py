"""The case tables: the tests parametrise over them, the soak repeats every row at length.

Rows hold no pytest objects, so that code outside pytest can use them; a test wraps them in
pytest.param itself. Where a row's objects are hostile (they run Python code, they hold an
exception to raise), the row is a function that makes them fresh, with their expected outcome.
"""

import array
import operator
import os
import sys

from testkit import hostile
from testkit.messages import FAILED_TYPE_NAME, MISSING_IV, OUT_OF_RANGE, STR_REFUSAL
from testkit.outcomes import (
    Exactly,
    InterpreterOverflow,
    Prefixed,
    Same,
    interpreter_text,
    refused,
)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PADDING_BLOCKS_FILE = os.path.join(ROOT, "tests", "data", "padding_blocks.txt")

# ---------------------------------------------------------------------------------------------
# Binding: (positional args, keyword args, message). The values are a str and None, which
# conversion would refuse with messages of its own: seeing the binding message proves binding is
# decided first.

S = "not bytes"
N = None

BINDING_FAILURES = [
    ((), {}, "decrypt_blob() missing 2 required positional arguments: 'ciphertext' and 'iv'"),
    ((S,), {}, MISSING_IV),
    ((), {"ciphertext": S}, MISSING_IV),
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
        {hostile.KeywordShownAs("bogus"): S},
        "decrypt_blob() got an unexpected keyword argument 'shown'",
    ),
]

# The ways to pass one (ciphertext, iv) pair: name -> (positional args, keyword args).
CALL_SHAPES = [
    ("positional", lambda ct, iv: ((ct, iv), {})),
    ("keywords", lambda ct, iv: ((), {"ciphertext": ct, "iv": iv})),
    ("keywords reversed", lambda ct, iv: ((), {"iv": iv, "ciphertext": ct})),
    ("positional and keyword", lambda ct, iv: ((ct,), {"iv": iv})),
    ("unpacked", lambda ct, iv: ((*[ct, iv],), {**{}})),
    # Keywords match by their text, so a str subclass with that text binds too.
    (
        "str subclass keywords",
        lambda ct, iv: (
            (),
            {hostile.KeywordShownAs("ciphertext"): ct, hostile.KeywordShownAs("iv"): iv},
        ),
    ),
]

# ---------------------------------------------------------------------------------------------
# Conversion. A failure row makes (value, expected outcome) for either parameter.


def _same(error, wrap):
    return wrap(error), Same(error)


def _index_item(error):
    return [hostile.IndexLike(error)]


def _odd_qualname(getter):
    return hostile.odd_qualname(getter), refused(FAILED_TYPE_NAME)


def _replaced(error, wrap, cause=None):
    """A plain TypeError: replaced by the prefixed one, which takes over its cause."""
    if cause is not None:
        error.__cause__ = cause
    return wrap(error), Prefixed(str(error), cause=cause, original=error)


def _index_text(value):
    return Prefixed(interpreter_text(operator.index, value))


CONVERSION_FAILURES = [
    ("str", lambda: ("abc", Prefixed(STR_REFUSAL))),
    ("empty str", lambda: ("", Prefixed(STR_REFUSAL))),
    ("str subclass", lambda: (hostile.StrSubclass("\x01\x02"), Prefixed(STR_REFUSAL))),
    ("int", lambda: (5, refused("int"))),
    ("None", lambda: (None, refused("NoneType"))),
    ("dict", lambda: ({0: 1}, refused("dict"))),
    ("set", lambda: ({1, 2}, refused("set"))),
    ("float", lambda: (1.5, refused("float"))),
    ("generator", lambda: ((b for b in b"ab"), refused("generator"))),
    ("nested class", lambda: (hostile.Outer.Inner(), refused("Outer.Inner"))),
    ("qualname raises", lambda: _odd_qualname(lambda: hostile.raise_(RuntimeError("x")))),
    ("qualname not str", lambda: _odd_qualname(lambda: 42)),
    ("qualname not UTF-8", lambda: _odd_qualname(lambda: "\ud800")),
    ("item 256", lambda: ([0, 256], Exactly(OverflowError, OUT_OF_RANGE))),
    ("item -1", lambda: ([-1], Exactly(OverflowError, OUT_OF_RANGE))),
    ("item 2**31-1", lambda: ([2 ** 31 - 1], Exactly(OverflowError, OUT_OF_RANGE))),
    ("item -2**31", lambda: ([-(2 ** 31)], Exactly(OverflowError, OUT_OF_RANGE))),
    ("item 2**64", lambda: ([2 ** 64], InterpreterOverflow())),
    ("item -2**64", lambda: ([1, -(2 ** 64)], InterpreterOverflow())),
    ("item 10**30 via __index__", lambda: ([hostile.IndexLike(10 ** 30)], InterpreterOverflow())),
    ("int subclass 300", lambda: ([hostile.OddInt(300)], Exactly(OverflowError, OUT_OF_RANGE))),
    ("__index__ 256", lambda: ([hostile.IndexLike(256)], Exactly(OverflowError, OUT_OF_RANGE))),
    ("float item", lambda: ([1, 2.0], _index_text(2.0))),
    ("str item", lambda: (["a"], _index_text("a"))),
    ("bytes item", lambda: ([b"a"], _index_text(b"a"))),
    ("tuple of floats", lambda: ((0.0,), _index_text(0.0))),
    (
        "__index__ returns str",
        lambda: ([hostile.IndexLike("7")], _index_text(hostile.IndexLike("7"))),
    ),
    ("__index__ raises ValueError", lambda: _same(ValueError("index"), _index_item)),
    (
        "__index__ raises TypeError subclass",
        lambda: _same(hostile.TypeErrorSubclass("index"), _index_item),
    ),
    ("__index__ raises TypeError", lambda: _replaced(TypeError("plain"), _index_item)),
    ("iteration raises ValueError", lambda: _same(ValueError("it"), hostile.FailingIteration)),
    (
        "iteration raises TypeError subclass",
        lambda: _same(hostile.TypeErrorSubclass("it"), hostile.FailingIteration),
    ),
    (
        "iteration raises BaseException",
        lambda: _same(hostile.Halt("stop"), hostile.FailingIteration),
    ),
    (
        "iteration raises TypeError",
        lambda: _replaced(TypeError("iteration"), hostile.FailingIteration),
    ),
    (
        "iteration raises TypeError with a cause",
        lambda: _replaced(
            TypeError("caused"), hostile.FailingIteration, cause=KeyError("the cause")
        ),
    ),
    (
        "iteration raises TypeError with lone surrogate",
        lambda: (
            hostile.FailingIteration(TypeError("bad \ud800 text")),
            Prefixed("bad \ufffd\ufffd\ufffd text"),
        ),
    ),
    ("__iter__ raises KeyError", lambda: _same(KeyError("iter"), hostile.FailingIter)),
    (
        "__iter__ returns a non-iterator",
        lambda: (
            hostile.FailingIter(5),
            Prefixed(interpreter_text(iter, hostile.FailingIter(5))),
        ),
    ),
]

# What a sequence's __len__ may report: only a capacity hint, whatever it is.
LYING_LENGTHS = [
    ("raises ValueError", lambda: ValueError("no length")),
    ("raises TypeError subclass", lambda: hostile.TypeErrorSubclass("no length")),
    ("sys.maxsize", lambda: sys.maxsize),
    ("2**40", lambda: 2 ** 40),
    ("beyond Py_ssize_t", lambda: 2 ** 64),
    ("negative", lambda: -1),
    ("not an int", lambda: "16"),
    ("short", lambda: 0),
]

# The forms the same bytes can take: name -> function of the bytes. Every one converts to them.
FORMS = [
    ("bytes", bytes),
    ("bytearray", bytearray),
    ("memoryview", memoryview),
    ("list", list),
    ("tuple", tuple),
    ("array", lambda data: array.array("B", data)),
    ("__getitem__ only", hostile.Sequence),
    ("int subclass items", lambda data: [hostile.OddInt(b) for b in data]),
    ("__index__ items", lambda data: [hostile.IndexLike(b) for b in data]),
    ("memoryview slice", lambda data: memoryview(bytearray(b"##" + data + b"##"))[2:-2]),
] + [
    (
        "__len__ " + name,
        lambda data, length=length: hostile.Sequence(data, length()),
    )
    for name, length in LYING_LENGTHS
]

# ---------------------------------------------------------------------------------------------
# The cipher's rules.

# IV lengths other than 16: "Invalid IV", whatever the ciphertext.
WRONG_IV_LENGTHS = [0, 1, 15, 17, 32, 4096]
# Ciphertext lengths that are not a positive number of whole blocks: "Decrypt fail".
NOT_WHOLE_BLOCKS = [0, 1, 15, 17, 31, 33, 47]


def padding_blocks():
    """(name, last block, bytes of it left after unpadding or None where the blob fails), from
    the table the C++ tests of the unpadding read as well."""
    rows = []
    with open(PADDING_BLOCKS_FILE) as table:
        for line in table:
            if not line.strip() or line.startswith("#"):
                continue
            block_hex, pad, name = line.split(None, 2)
            block = bytes.fromhex(block_hex)
            assert len(block) == 16, line
            remains = None if pad == "-" else block[: 16 - int(pad)]
            rows.append((name.strip(), block, remains))
    assert rows, PADDING_BLOCKS_FILE
    return rows


PADDING_BLOCKS = padding_blocks()
