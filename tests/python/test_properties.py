"""decrypt_blob on arbitrary arguments, against a model of its rules, with hypothesis.

Each example draws the bytes an argument stands for (random, a real blob, a damaged one, one
whose last block decrypts to chosen padding), then an object that carries them: bytes-like
objects, lists and tuples of int-like items, sequences and iterators written in Python, or
something that must be refused. Every object is built together with its expected outcome: the
bytes it converts to, or the exact exception its conversion raises. The call must then:
- fail with the ciphertext's exception if it has one, without looking at iv at all; else with
  the iv's; else give what the reference decryptor gives for the two byte strings;
- prefix "argument '<name>': " to exactly TypeError (never to a subclass), pass every other
  exception through as the same object, report a TypeError that cannot be printed through
  sys.unraisablehook;
- leave the reference count of every object the example made as it was.

HYPOTHESIS_PROFILE=long selects runs of 1000 examples that keep their failures in a database
under build/; make fuzz-ci and make fuzz repeat such runs for the time they are given.
"""

import array
import gc
import operator
import os
import sys

from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.configuration import set_hypothesis_home_dir
from hypothesis.database import DirectoryBasedExampleDatabase

from testkit import reference
from testkit.hostile import (
    Halt,
    IndexLike,
    Interrupt,
    OddInt,
    Outer,
    TypeErrorSubclass,
    Unprintable,
    odd_qualname,
    raise_,
)
from testkit.messages import FAILED_TYPE_NAME, OUT_OF_RANGE, STR_REFUSAL
from testkit.outcomes import (
    LONG_MAX,
    LONG_MIN,
    Exactly,
    Prefixed,
    Returns,
    Same,
    beyond_range,
    describe,
    interpreter_outcome,
    of_raising,
    refused,
)
from zemo_core import decrypt_blob

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Hypothesis keeps caches in its home folder, by default in the working directory (here, the
# test folder): build/ is where generated files belong.
HYPOTHESIS_HOME = os.path.join(ROOT, "build", "hypothesis")
set_hypothesis_home_dir(HYPOTHESIS_HOME)

# The machine is shared and noisy: no deadline. The quick profile runs on every interpreter
# with `make test`; the long one is for `make fuzz`, many runs of it in a row.
NOISY_MACHINE = dict(
    deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large]
)
settings.register_profile("quick", max_examples=200, database=None, **NOISY_MACHINE)
# Under Valgrind every example costs fifty times as much; the property itself is run in full
# natively, on every interpreter, and at length by the fuzzing targets.
settings.register_profile("memcheck", max_examples=40, database=None, **NOISY_MACHINE)
settings.register_profile(
    "long",
    max_examples=1000,
    database=DirectoryBasedExampleDatabase(os.path.join(HYPOTHESIS_HOME, "examples")),
    print_blob=True,
    **NOISY_MACHINE,
)
PROFILE = settings.get_profile(os.environ.get("HYPOTHESIS_PROFILE", "quick"))

# ---------------------------------------------------------------------------------------------
# Objects the conversion runs Python code of. Each records what was called in its argument's
# log, so that a test can tell whether an argument was looked at.


class Shown:
    """A readable repr for a falsifying example."""

    def __repr__(self):
        fields = ", ".join(
            "{}={!r}".format(k, v) for k, v in sorted(vars(self).items()) if k != "log"
        )
        return "{}({})".format(type(self).__name__, fields)


class ItemSequence(Shown):
    """The old sequence protocol: __getitem__ serves `items`, then raises `error` or ends."""

    def __init__(self, items, error, log):
        self.items, self.error, self.log = items, error, log

    def __getitem__(self, index):
        self.log.append("__getitem__")
        if index < len(self.items):
            return self.items[index]
        if self.error is not None:
            raise self.error
        raise IndexError(index)


class Sized:
    """__len__ reports `length` or raises it: only a hint, whatever it says."""

    length = 0

    def __len__(self):
        self.log.append("__len__")
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


class SizedItemSequence(Sized, ItemSequence):
    pass


class Iterator:
    """Yields its owner's items, then raises the owner's error or stops."""

    def __init__(self, owner):
        self.owner, self.position = owner, 0

    def __iter__(self):
        return self

    def __next__(self):
        owner = self.owner
        owner.log.append("__next__")
        if self.position < len(owner.items):
            self.position += 1
            return owner.items[self.position - 1]
        if owner.error is not None:
            raise owner.error
        raise StopIteration


class IteratedSequence(Shown):
    """A sequence iterated through __iter__, which may also raise or return a non-iterator."""

    def __init__(self, items, error, log, iter_result=None):
        self.items, self.error, self.log, self.iter_result = items, error, log, iter_result

    def __getitem__(self, index):
        raise AssertionError("__getitem__ used although __iter__ exists")

    def __iter__(self):
        self.log.append("__iter__")
        if isinstance(self.iter_result, BaseException):
            raise self.iter_result
        if self.iter_result is not None:
            return self.iter_result
        return Iterator(self)


class SizedIteratedSequence(Sized, IteratedSequence):
    pass


class IteratedBytes(bytes):
    """Holds one buffer but iterates other items: conversion goes by iteration alone."""

    def __iter__(self):
        return iter(self.items)


class IteratedList(list):
    def __iter__(self):
        return iter(self.items)


class LoggedIteration:
    """__iter__ and __len__ that record each call: they must not be reached."""

    def __iter__(self):
        self.log.append("__iter__")
        return iter([1])

    def __len__(self):
        self.log.append("__len__")
        return 1


class LoggedStr(LoggedIteration, str):
    """Refused as a str before anything of it runs."""

    def __getitem__(self, index):
        self.log.append("__getitem__")
        return 1


class Iterable(LoggedIteration):
    """Iterable, but not a sequence: refused without being iterated."""

    def __init__(self, log):
        self.log = log


class Plain:
    pass


class MappingWithItems(dict):
    """A dict never counts as a sequence, whatever methods its subclass adds."""

    def __getitem__(self, index):
        return 1


# ---------------------------------------------------------------------------------------------
# Expected outcomes.


class Converts:
    def __init__(self, data):
        self.data = bytes(data)


def walk(items, end=None):
    """What iterating `items` (item, outcome) and then `end` gives: bytes or the first failure."""
    data = bytearray()
    for _, outcome in items:
        if not isinstance(outcome, int):
            return outcome
        data.append(outcome)
    if end is not None:
        return of_raising(end)
    return Converts(data)


# ---------------------------------------------------------------------------------------------
# Strategies.

# Text for exception messages, lone surrogates included: they show as U+FFFD in a prefix.
MESSAGE_CHARS = list("ab z09'\"\\") + ["\xe9", "\u20ac", "\U0001f600", "\ud800", "\udfff"]
messages = st.text(alphabet=st.sampled_from(MESSAGE_CHARS), max_size=6)


def with_cause(error, cause):
    error.__cause__ = cause
    return error


def with_context(error, context):
    error.__context__ = context
    return error


# Fresh exceptions for Python code to raise while it is converted, by kind: a plain TypeError is
# replaced (four ways to build one), everything else passes through.
ERROR_KINDS = {
    "ValueError": lambda draw: ValueError(draw(messages)),
    "KeyError": lambda draw: KeyError(draw(messages)),
    "TypeError": lambda draw: TypeError(*draw(st.lists(messages, max_size=2))),
    "TypeError with cause": lambda draw: with_cause(
        TypeError(draw(messages)), ValueError(draw(messages))
    ),
    "TypeError with context": lambda draw: with_context(
        TypeError(draw(messages)), KeyError(draw(messages))
    ),
    "unprintable TypeError": lambda draw: TypeError(Unprintable()),
    "TypeError subclass": lambda draw: TypeErrorSubclass(draw(messages)),
    "TypeError subclass with cause": lambda draw: with_cause(
        TypeErrorSubclass(draw(messages)), OSError(draw(messages))
    ),
    "KeyboardInterrupt subclass": lambda draw: Interrupt(draw(messages)),
    "BaseException subclass": lambda draw: Halt(draw(messages)),
}

beyond_long = st.one_of(st.integers(min_value=LONG_MAX + 1), st.integers(max_value=LONG_MIN - 1))


def own(value):
    """An equal object that this test alone holds. A value hypothesis drew is also kept in
    hypothesis's own records of the examples (one all-zero 16-byte value was held some 1270
    times), and `bytes(b)`, `int(i)` hand back the very object: watched as it is, its count
    would be hypothesis's as much as ours. The built-in types drawn here are copied; other
    objects are made afresh by the strategies already."""
    if type(value) is bytes:
        return bytes(bytearray(value))
    if type(value) is int:
        return -(-value)
    if type(value) is float:
        return float.fromhex(value.hex())
    if type(value) is complex:
        return complex(own(value.real), own(value.imag))
    return value


def shared(value):
    """Objects whose reference count the rest of the interpreter moves as well: singletons,
    cached small ints and bytes, and any str, which may be interned (a message "text" is the
    interpreter's own "text")."""
    if value is None or type(value) is bool or isinstance(value, type):
        return True
    if type(value) is int:
        return -5 <= value <= 256
    if type(value) is str:
        return True
    if type(value) in (bytes, tuple):
        return len(value) < 2
    return False


class Argument:
    """One argument under construction: the object, its expected outcome, and what to watch."""

    def __init__(self):
        self.log = []
        self.watched = []
        self.value = None
        self.expected = None
        self.untouched = False  # nothing of it may run, whatever the other argument does

    def __repr__(self):
        return "Argument({!r}, expected {})".format(self.value, describe(self.expected))

    def watch(self, *values):
        for value in values:
            if not shared(value) and all(value is not w for w in self.watched):
                self.watched.append(value)

    def error(self, draw):
        error = ERROR_KINDS[draw(st.sampled_from(sorted(ERROR_KINDS)))](draw)
        self.watch(error, error.__cause__, error.__context__, *error.args)
        return error

    def good_item(self, draw, byte):
        kinds = ["int", "int subclass", "__index__"] + (["bool"] if byte < 2 else [])
        kind = draw(st.sampled_from(kinds))
        if kind == "int":
            item = byte
        elif kind == "bool":
            item = bool(byte)
        elif kind == "int subclass":
            item = OddInt(byte)
        else:
            item = IndexLike(byte, self.log)
        self.watch(item)
        return item, byte

    def bad_item(self, draw, kind=None):
        """An item that fails to convert; `kind` "__index__ raises" for one that raises."""
        out_of_range = st.one_of(st.integers(256, LONG_MAX), st.integers(LONG_MIN, -1))
        if kind is None:
            kind = draw(
                st.sampled_from(
                    ["out of range", "beyond long", "not integral", "int subclass", "__index__"]
                )
            )
        if kind == "out of range":
            item = own(draw(out_of_range))
            outcome = Exactly(OverflowError, OUT_OF_RANGE)
        elif kind == "beyond long":
            item = own(draw(beyond_long))
            outcome = beyond_range(item)
        elif kind == "not integral":
            item = own(
                draw(
                    st.one_of(
                        st.floats(),
                        messages,
                        st.binary(max_size=2),
                        st.none(),
                        st.builds(list),
                        st.builds(Plain),
                    )
                )
            )
            outcome = interpreter_outcome(operator.index, item)
        elif kind == "int subclass":
            value = draw(st.one_of(out_of_range, beyond_long))
            item = OddInt(value)
            outcome = beyond_range(value)
        else:
            if kind == "__index__ raises":
                result = self.error(draw)
            else:
                odd = [messages, st.floats(), st.none(), st.builds(Plain)]
                result = own(draw(st.one_of(out_of_range, beyond_long, *odd)))
            item = IndexLike(result, self.log)
            if isinstance(result, BaseException):
                outcome = of_raising(result)
            elif type(result) is not int:
                outcome = interpreter_outcome(operator.index, IndexLike(result, []))
            else:
                outcome = beyond_range(result)
            self.watch(result)
        self.watch(item)
        return item, outcome

    def items(self, draw, payload, bad=None):
        """Items for `payload`; with `bad`, one item that fails is inserted somewhere."""
        items = [self.good_item(draw, byte) for byte in payload]
        if bad is not None:
            kind = "__index__ raises" if bad == "__index__ raises" else None
            items.insert(draw(st.integers(0, len(items))), self.bad_item(draw, kind))
            # What follows the first failure must never be reached.
            for _ in range(draw(st.integers(0, 2))):
                items.append(self.bad_item(draw))
        return items

    def length(self, draw, count):
        lies = [0, 1, 2 ** 40, sys.maxsize, 2 ** 64, -1, "16"]
        choice = draw(st.sampled_from(["true", "more", "error"] + lies))
        if choice == "true":
            return count
        if choice == "more":
            return count + 7
        if choice == "error":
            return self.error(draw)
        return choice


# The forms an argument takes, and the ways each can fail.
FAILURES = {
    "buffer": [],
    "list": ["bad item", "__index__ raises"],
    "tuple": ["bad item", "__index__ raises"],
    "old protocol": ["bad item", "__index__ raises", "__getitem__ raises"],
    "iterated": ["bad item", "__index__ raises", "__next__ raises", "__iter__ raises"]
    + ["non-iterator"],
    "iterated builtin": ["bad item", "__index__ raises"],
    "not a sequence": ["refused"],
    "str": ["refused"],
}
CARRIERS = [form for form in FAILURES if "refused" not in FAILURES[form]]
# Each way of failing about equally often, whatever the number of forms that allow it.
HOW_TO_FAIL = sorted({failure for failures in FAILURES.values() for failure in failures})


@st.composite
def arguments(draw, payload):
    """An object that stands for `payload` (or fails on the way), with its expected outcome."""
    arg = Argument()
    # One argument in three fails; so a good share of pairs still reaches the cipher.
    failure = None
    if draw(st.integers(0, 2)) == 2:
        failure = draw(st.sampled_from(HOW_TO_FAIL))
        form = draw(st.sampled_from([form for form in FAILURES if failure in FAILURES[form]]))
    else:
        form = draw(st.sampled_from(CARRIERS))
    items = inner = None
    if form not in ("buffer", "not a sequence", "str"):
        bad = failure if failure in ("bad item", "__index__ raises") else None
        items = arg.items(draw, payload, bad)
        inner = [item for item, _ in items]
    end = arg.error(draw) if failure in ("__getitem__ raises", "__next__ raises") else None
    if form == "buffer":
        make = draw(
            st.sampled_from(
                [
                    bytes,
                    bytearray,
                    memoryview,
                    lambda data: memoryview(b"##" + data + b"##")[2:-2],
                    lambda data: array.array("B", data),
                ]
            )
        )
        arg.value, arg.expected = make(own(payload)), Converts(payload)
    elif form in ("list", "tuple"):
        make = list if form == "list" else tuple
        arg.value, arg.expected = make(item for item, _ in items), walk(items)
    elif form == "old protocol":
        if draw(st.booleans()):
            arg.value = SizedItemSequence(inner, end, arg.log)
            arg.value.length = arg.length(draw, len(inner))
        else:
            arg.value = ItemSequence(inner, end, arg.log)
        arg.watch(inner)
        arg.expected = walk(items, end)
    elif form == "iterated":
        iter_result = None
        if failure == "__iter__ raises":
            iter_result = arg.error(draw)
        elif failure == "non-iterator":
            # Made per example: one list or instance in the strategy would be every example's.
            iter_result = draw(
                st.one_of(st.just(5), st.just("text"), st.builds(lambda: [1]), st.builds(Plain))
            )
        if draw(st.booleans()):
            arg.value = SizedIteratedSequence(inner, end, arg.log, iter_result)
            arg.value.length = arg.length(draw, len(inner))
        else:
            arg.value = IteratedSequence(inner, end, arg.log, iter_result)
        arg.watch(inner, iter_result)
        if iter_result is None:
            arg.expected = walk(items, end)
        elif failure == "__iter__ raises":
            arg.expected = of_raising(iter_result)
        else:
            arg.expected = interpreter_outcome(iter, IteratedSequence([], None, [], iter_result))
    elif form == "iterated builtin":
        # A bytes or list subclass whose own contents differ from what it iterates.
        if draw(st.booleans()):
            arg.value = IteratedBytes(bytes(b ^ 0x5A for b in payload) + b"\xff")
        else:
            arg.value = IteratedList([300, "not this"] + inner)
        arg.value.items = inner
        arg.watch(inner)
        arg.expected = walk(items)
    elif form == "str":
        if draw(st.booleans()):
            arg.value = draw(messages)
        else:
            arg.value = LoggedStr(draw(messages))
            arg.value.log = arg.log
        arg.expected, arg.untouched = Prefixed(STR_REFUSAL), True
    else:
        arg.value, type_name = draw(
            st.one_of(
                st.one_of(
                    st.none(),
                    st.integers(),
                    st.floats(),
                    st.complex_numbers(max_magnitude=1e6),
                    st.dictionaries(st.integers(0, 3), st.integers(0, 3), max_size=2),
                    st.sets(st.integers(0, 3), max_size=2),
                    st.frozensets(st.integers(0, 3), max_size=2),
                    st.builds(Plain),
                    st.builds(Outer.Inner),
                    st.builds(MappingWithItems),
                    st.builds(lambda: iter([1, 2])),
                    st.builds(lambda: (b for b in b"ab")),
                    st.sampled_from([int, Plain]),
                    st.builds(Iterable, st.just(arg.log)),
                ).map(lambda value: (own(value), type(value).__qualname__)),
                st.sampled_from(
                    [
                        lambda: raise_(RuntimeError("no name")),
                        lambda: 42,
                        lambda: "\ud800",
                    ]
                ).map(lambda getter: (odd_qualname(getter), FAILED_TYPE_NAME)),
            )
        )
        arg.expected, arg.untouched = refused(type_name), True
    # A failing length hint is dropped, except an interrupt (not an Exception): that ends the
    # call before anything is iterated.
    if isinstance(arg.value, Sized) and isinstance(arg.value.length, BaseException):
        if not isinstance(arg.value.length, Exception):
            arg.expected = Same(arg.value.length)
    arg.watch(arg.value)
    return arg


def iv_payloads():
    lengths = st.sampled_from([16] * 6 + [0, 1, 8, 15, 17, 32])
    return lengths.flatmap(lambda n: st.binary(min_size=n, max_size=n))


def damaged(blob_and_damage):
    blob, position, mask = blob_and_damage
    data = bytearray(blob)
    data[position % len(data)] ^= mask
    return bytes(data)


@st.composite
def padded_last_block(draw):
    """A block ending in valid padding, or in padding with one flaw."""
    pad = draw(st.integers(1, 16))
    block = bytearray(draw(st.binary(min_size=16 - pad, max_size=16 - pad)) + bytes([pad]) * pad)
    flaw = draw(st.sampled_from(["none", "last byte", "pad byte"]))
    if flaw == "last byte":
        block[15] = draw(st.sampled_from([0, 17, 0x80, 0xFF]))
    elif flaw == "pad byte" and pad > 1:
        block[draw(st.integers(16 - pad, 14))] ^= draw(st.integers(1, 255))
    return bytes(block)


def ciphertext_payloads(key, iv):
    chain_iv = (bytes(iv) + bytes(16))[:16]
    blobs = st.binary(max_size=48).map(lambda text: reference.encrypt(key, text, chain_iv))
    crafted = st.tuples(st.integers(0, 2), padded_last_block()).map(
        lambda t: reference.encrypt_raw(key, bytes(16 * t[0]) + t[1], chain_iv)
    )
    return st.one_of(
        st.binary(max_size=64),
        blobs,
        blobs,
        st.tuples(blobs, st.integers(0, 10 ** 6), st.integers(1, 255)).map(damaged),
        st.tuples(blobs, st.integers(1, 17)).map(lambda t: t[0][: -t[1]]),
        crafted,
    )


# ---------------------------------------------------------------------------------------------


def call(ciphertext, iv, by_keyword):
    """The result or the exception of one call, and what reached sys.unraisablehook."""
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append(
        (type(report.exc_value), report.exc_value.args, id(report.object))
    )
    try:
        if by_keyword:
            return decrypt_blob(iv=iv, ciphertext=ciphertext), reports
        return decrypt_blob(ciphertext, iv), reports
    except BaseException as error:
        return error, reports
    finally:
        sys.unraisablehook = hook


def summary(expected):
    if isinstance(expected, Same):
        return "passed through " + type(expected.original).__name__
    if isinstance(expected, Exactly):
        return "{} {}".format(expected.exc_type.__name__, expected.message)
    if isinstance(expected, Prefixed) and expected.original is not None:
        return "prefixed, replacing a raised TypeError"
    return type(expected).__name__


def forget_tracebacks(objects):
    """Tracebacks hold frames, and frames the arguments: references of the test, not the
    module's."""
    for value in objects:
        if isinstance(value, BaseException):
            value.__traceback__ = None


def counts(objects):
    return [sys.getrefcount(value) for value in objects]


@settings(PROFILE)
@given(data=st.data())
def test_decrypt_blob_follows_its_rules_for_any_arguments(key, data):
    iv_bytes = data.draw(iv_payloads(), label="iv bytes")
    ciphertext_bytes = data.draw(ciphertext_payloads(key, iv_bytes), label="ciphertext bytes")
    ciphertext = data.draw(arguments(ciphertext_bytes), label="ciphertext")
    iv = data.draw(arguments(iv_bytes), label="iv")
    by_keyword = data.draw(st.booleans(), label="by keyword")

    if not isinstance(ciphertext.expected, Converts):
        name, expected = "ciphertext", ciphertext.expected
    elif not isinstance(iv.expected, Converts):
        name, expected = "iv", iv.expected
    else:
        name = None
        decrypted = reference.decrypt(key, ciphertext.expected.data, iv.expected.data)
        if isinstance(decrypted, Exception):
            expected = Exactly(type(decrypted), decrypted.args[0])
        else:
            expected = Returns(decrypted)
    # Shown by --hypothesis-show-statistics: how often each outcome came up.
    event("{}: {}".format(name or "cipher", summary(expected)))
    watched = ciphertext.watched + iv.watched
    # Showing a falsifying example may have run some of the arguments' methods.
    del ciphertext.log[:], iv.log[:]

    # No collection in between, so that only the call moves the counts.
    collecting = gc.isenabled()
    gc.disable()
    try:
        before = counts(watched)
        result, reports = call(ciphertext.value, iv.value, by_keyword)
        expected.check(result, name)
        unraisable = isinstance(expected, Prefixed) and expected.unraisable
        if unraisable:
            assert reports == [(ValueError, ("no text",), id(expected.original))]
        else:
            assert reports == []
        if name == "ciphertext":
            assert iv.log == [], "iv was looked at after the ciphertext failed"
        for arg in (ciphertext, iv):
            if arg.untouched:
                assert arg.log == []
        forget_tracebacks(watched + [result])
        del result
        after = counts(watched)
        if after != before:
            gc.collect()
            after = counts(watched)
        assert after == before, [
            (type(value).__name__, b, a) for value, b, a in zip(watched, before, after) if a != b
        ]
    finally:
        if collecting:
            gc.enable()
