"""decrypt_blob called from many threads at once, and called again from inside its own argument
conversion.

The module never releases the interpreter lock, but converting an argument runs Python code (an
item's __index__, a sequence's __iter__ or __getitem__), and there the interpreter may switch
threads or the code may call decrypt_blob itself. Every call, inner and outer, must give its own
correct answer, and an exception one call raises or handles must not turn up in another's.
"""

import operator
import os
import subprocess
import sys
import threading

import pytest

from testkit import reference
from testkit.hostile import IndexLike
from testkit.messages import (
    DECRYPT_FAIL,
    INVALID_IV,
    MISSING_IV,
    OUT_OF_RANGE,
    STR_REFUSAL,
    prefixed,
)
from testkit.outcomes import as_outcome, chain, check_exception, interpreter_text, outcome
from zemo_core import decrypt_blob

FLOAT_TEXT = interpreter_text(operator.index, 2.5)


def raised(exc_type, message):
    return (exc_type, (message,))


class IterHook:
    """A sequence whose __iter__ runs `hook` before iteration starts."""

    def __init__(self, data, hook):
        self.data, self.hook = bytes(data), hook

    def __len__(self):
        return len(self.data)

    def __getitem__(self, index):
        return self.data[index]

    def __iter__(self):
        self.hook()
        return iter(self.data)


class GetItemHook:
    """A sequence served by __getitem__ alone, which runs `hook` when item `at` is fetched."""

    def __init__(self, data, hook, at=3):
        self.data, self.hook, self.at = bytes(data), hook, at

    def __len__(self):
        return len(self.data)

    def __getitem__(self, index):
        if index == self.at:
            self.hook()
        return self.data[index]


# Where the re-entrant code runs: (id, parameter, how the argument is built around the hook).
PLACES = [
    ("ciphertext __iter__", "ciphertext", IterHook),
    ("ciphertext __getitem__", "ciphertext", GetItemHook),
    ("ciphertext item __index__", "ciphertext", lambda data, hook: items_with_hook(data, hook)),
    ("iv __iter__", "iv", IterHook),
    ("iv __getitem__", "iv", GetItemHook),
    ("iv item __index__", "iv", lambda data, hook: items_with_hook(data, hook)),
]


def items_with_hook(data, hook, at=5):
    return [IndexLike(b, hook=hook if i == at else None) for i, b in enumerate(data)]


def arguments_with_hook(place, ciphertext, iv, hook):
    _, parameter, wrap = place
    if parameter == "ciphertext":
        return wrap(ciphertext, hook), iv
    return ciphertext, wrap(iv, hook)


def place_params():
    return [pytest.param(place, id=place[0]) for place in PLACES]


@pytest.fixture
def blobs(encrypt, key):
    """Two blobs under one IV: the outer call's and the inner calls'."""
    outer_plain = bytes(range(7, 107))
    inner_plain = b"inner call's own plaintext"
    outer_ct, iv = encrypt(outer_plain)
    inner_ct, _ = encrypt(inner_plain, iv)
    return {
        "outer": (outer_ct, iv, outer_plain),
        "inner": (inner_ct, iv, inner_plain),
        "key": key,
    }


def inner_calls(blobs):
    """(id, call made from inside the outer conversion, its expected outcome)."""
    inner_ct, iv, inner_plain = blobs["inner"]
    return [
        ("succeeds", lambda: decrypt_blob(inner_ct, iv), inner_plain),
        (
            "succeeds by keyword",
            lambda: decrypt_blob(iv=iv, ciphertext=list(inner_ct)),
            inner_plain,
        ),
        ("Invalid IV", lambda: decrypt_blob(inner_ct, iv[:15]), raised(RuntimeError, INVALID_IV)),
        (
            "Decrypt fail",
            lambda: decrypt_blob(inner_ct[:-1], iv),
            raised(RuntimeError, DECRYPT_FAIL),
        ),
        ("binding fails", lambda: decrypt_blob(inner_ct), raised(TypeError, MISSING_IV)),
        (
            "conversion fails",
            lambda: decrypt_blob("text", iv),
            raised(TypeError, prefixed("ciphertext", STR_REFUSAL)),
        ),
        ("item out of range", lambda: decrypt_blob([256], iv), raised(OverflowError, OUT_OF_RANGE)),
    ]


# The table's names, for parametrising: building it calls nothing.
INNER_IDS = [name for name, _, _ in inner_calls({"inner": (b"", b"", b"")})]


def call_by_id(blobs, inner_id):
    for name, call, expected in inner_calls(blobs):
        if name == inner_id:
            return call, expected
    raise KeyError(inner_id)


class Recorder:
    """A hook that makes one inner call, handling whatever it raises, and keeps the outcome."""

    def __init__(self, call):
        self.call, self.outcomes, self.errors = call, [], []

    def __call__(self):
        try:
            self.outcomes.append(self.call())
        except Exception as error:
            self.errors.append(error)
            self.outcomes.append((type(error), error.args))


def run_threads(body):
    """body(index, round_, problems) for ROUNDS rounds on each of THREADS threads, started at
    once; every thread must finish, with no problem reported."""
    barrier = threading.Barrier(THREADS)
    problems, finished = [], []

    def worker(index):
        try:
            barrier.wait()
            for round_ in range(ROUNDS):
                body(index, round_, problems)
            finished.append(index)
        except BaseException as error:  # reported below, not lost in the thread
            problems.append((index, "raised", repr(error)))

    threads = [threading.Thread(target=worker, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []
    assert sorted(finished) == list(range(THREADS))


@pytest.mark.parametrize("inner_id", INNER_IDS)
@pytest.mark.parametrize("place", place_params())
def test_inner_call_during_conversion(blobs, place, inner_id):
    outer_ct, iv, outer_plain = blobs["outer"]
    call, expected = call_by_id(blobs, inner_id)
    hook = Recorder(call)
    assert decrypt_blob(*arguments_with_hook(place, outer_ct, iv, hook)) == outer_plain
    assert hook.outcomes == [expected]
    for error in hook.errors:
        # Raised inside the hook, where nothing was being handled.
        assert error.__context__ is None


def python_stand_in(hook, message):
    """What Python itself does for a call that runs `hook` while converting its arguments and
    then fails: the same shape in pure Python, as the oracle for __context__."""
    hook()
    raise RuntimeError(message)


@pytest.mark.parametrize("inside_except", [False, True], ids=["plain", "inside except"])
@pytest.mark.parametrize("inner_id", ["Invalid IV", "Decrypt fail", "binding fails"])
@pytest.mark.parametrize("place", place_params())
def test_outer_failure_keeps_its_own_context(blobs, place, inner_id, inside_except):
    """An exception is chained to the one being handled where it is raised. The inner failure was
    handled, and its handler ended, inside the hook: by the time the outer call raises, the only
    exception being handled is the outer caller's own, if any. So the outer exception's context
    is the caller's handled exception or nothing, never the inner one."""
    outer_ct, iv, _ = blobs["outer"]
    call, _ = call_by_id(blobs, inner_id)

    def failing_outer(hook):
        ciphertext, bad_iv = arguments_with_hook(place, outer_ct, iv + b"!", hook)
        return decrypt_blob(ciphertext, bad_iv)  # 17 bytes: Invalid IV once converted

    def run(function, hook):
        handled = None
        try:
            if inside_except:
                try:
                    raise LookupError("the caller's own")
                except LookupError as error:
                    handled = error
                    function(hook)
            else:
                function(hook)
        except RuntimeError as error:
            return error, handled
        raise AssertionError("no RuntimeError")

    hook = Recorder(call)
    error, handled = run(failing_outer, hook)
    check_exception(error, RuntimeError, INVALID_IV)
    assert len(hook.errors) == 1
    inner_error = hook.errors[0]
    assert all(e is not inner_error for e in chain(error))

    twin, twin_handled = run(lambda h: python_stand_in(h, INVALID_IV), Recorder(call))
    if inside_except:
        assert twin.__context__ is twin_handled
        assert error.__context__ is handled
    else:
        assert twin.__context__ is None
        assert error.__context__ is None
    assert error.__cause__ is None and not error.__suppress_context__


class Escapes:
    """A hook whose inner call's failure is not handled: it leaves the hook."""

    def __init__(self, call):
        self.call = call
        self.raised = None

    def __call__(self):
        try:
            self.call()
        except BaseException as error:
            self.raised = error
            raise


@pytest.mark.parametrize("inside_except", [False, True], ids=["plain", "inside except"])
@pytest.mark.parametrize("inner_id", ["Invalid IV", "Decrypt fail", "item out of range"])
@pytest.mark.parametrize("place", place_params())
def test_inner_failure_left_unhandled_is_the_outer_failure(blobs, place, inner_id, inside_except):
    """Not a plain TypeError, so it passes through the outer conversion unchanged: the very object
    the inner call raised, chained as Python chains any exception raised while the caller is
    handling another."""
    outer_ct, iv, _ = blobs["outer"]
    call, expected = call_by_id(blobs, inner_id)
    hook = Escapes(call)
    arguments = arguments_with_hook(place, outer_ct, iv, hook)
    handled = None
    with pytest.raises(Exception) as caught:
        if inside_except:
            try:
                raise LookupError("the caller's own")
            except LookupError as error:
                handled = error
                decrypt_blob(*arguments)
        else:
            decrypt_blob(*arguments)
    assert caught.value is hook.raised
    assert (type(caught.value), caught.value.args) == expected
    assert caught.value.__context__ is handled


@pytest.mark.parametrize(
    "inner_id, inner_text",
    [
        ("binding fails", MISSING_IV),
        ("conversion fails", prefixed("ciphertext", STR_REFUSAL)),
    ],
)
@pytest.mark.parametrize("place", place_params())
def test_inner_type_error_left_unhandled_is_wrapped(blobs, place, inner_id, inner_text):
    """A plain TypeError from the inner call is a conversion failure of the outer argument like
    any other: replaced by the outer's prefixed TypeError, the inner one found nowhere in it."""
    outer_ct, iv, _ = blobs["outer"]
    call, _ = call_by_id(blobs, inner_id)
    hook = Escapes(call)
    with pytest.raises(TypeError) as caught:
        decrypt_blob(*arguments_with_hook(place, outer_ct, iv, hook))
    error = caught.value
    check_exception(error, TypeError, prefixed(place[1], inner_text))
    assert error.__cause__ is None and error.__suppress_context__
    assert all(e is not hook.raised for e in chain(error))


@pytest.mark.parametrize("place", place_params())
def test_exception_raised_while_handling_the_inner_one_keeps_it_as_context(blobs, place):
    """The other side of the same rule: code that raises while it handles the inner failure
    chains to it, and the outer call passes that exception on with its context intact."""
    outer_ct, iv, _ = blobs["outer"]
    inner_ct, _, _ = blobs["inner"]
    seen = {}

    def hook():
        try:
            decrypt_blob(inner_ct[:-1], iv)
        except RuntimeError as error:
            seen["inner"] = error
            raise ValueError("conversion gave up")

    with pytest.raises(ValueError) as caught:
        decrypt_blob(*arguments_with_hook(place, outer_ct, iv, hook))
    check_exception(caught.value, ValueError, "conversion gave up")
    assert caught.value.__context__ is seen["inner"]
    check_exception(seen["inner"], RuntimeError, DECRYPT_FAIL)
    assert seen["inner"].__context__ is None


def test_nested_reentry(blobs):
    """Three calls deep: each level's iv converts by running the next level's call."""
    outer_ct, iv, outer_plain = blobs["outer"]
    inner_ct, _, inner_plain = blobs["inner"]
    results = []

    def innermost():
        results.append(outcome(decrypt_blob, inner_ct, iv[:-1]))

    def middle():
        results.append(outcome(decrypt_blob, inner_ct, IterHook(iv, innermost)))

    assert decrypt_blob(outer_ct, GetItemHook(iv, middle)) == outer_plain
    assert results == [raised(RuntimeError, INVALID_IV), inner_plain]


def test_ciphertext_bytearray_rewritten_by_a_reentrant_call(blobs):
    """The ciphertext is converted before iv: what a re-entrant call does to the bytearray while
    iv converts is seen by the inner calls but not by the outer one."""
    outer_ct, iv, outer_plain = blobs["outer"]
    inner_ct, _, inner_plain = blobs["inner"]
    victim = bytearray(outer_ct)
    seen = []

    def hook():
        seen.append(outcome(decrypt_blob, victim, iv))
        victim[:] = inner_ct  # shorter: the buffer the outer call read from is given up
        seen.append(outcome(decrypt_blob, victim, iv))
        victim.extend(bytes(4096))
        seen.append(outcome(decrypt_blob, victim, iv))

    assert decrypt_blob(victim, IterHook(iv, hook)) == outer_plain
    assert seen == [
        outer_plain,
        inner_plain,
        as_outcome(reference.decrypt(blobs["key"], victim, iv)),
    ]
    assert victim == inner_ct + bytes(4096)


def test_iv_bytearray_rewritten_during_ciphertext_conversion(blobs):
    """iv is converted after the ciphertext, so it is taken as a re-entrant call left it."""
    outer_ct, iv, outer_plain = blobs["outer"]
    inner_ct, _, inner_plain = blobs["inner"]
    wrong = bytes(16)
    victim = bytearray(wrong)
    seen = []

    def hook():
        seen.append(outcome(decrypt_blob, inner_ct, victim))
        victim[:] = iv
        seen.append(outcome(decrypt_blob, inner_ct, victim))

    assert decrypt_blob(items_with_hook(outer_ct, hook), victim) == outer_plain
    assert seen == [as_outcome(reference.decrypt(blobs["key"], inner_ct, wrong)), inner_plain]

    # And shortened: the outer call sees a 15-byte iv.
    def shorten():
        del victim[0]

    with pytest.raises(RuntimeError) as caught:
        decrypt_blob(IterHook(outer_ct, shorten), victim)
    check_exception(caught.value, RuntimeError, INVALID_IV)


# The call's keyword dictionary can be the caller's own dict (CPython 3.8 passes `f(**d)`'s d
# straight through), so code that runs during conversion can empty it and free an argument
# while the call still uses it. Run in a child: the failure may be a crash.
KEYWORD_DICT_CHILD = r"""
import sys
from zemo_core import decrypt_blob
ciphertext, iv, plaintext = (bytes.fromhex(a) for a in sys.argv[1:4])
when = sys.argv[4]
fillers = []
for attempt in range(50):
    arguments = {}

    class Meddling:
        def __len__(self):
            if when == "__len__":
                arguments.clear()
            return 16

        def __getitem__(self, index):
            return iv[index]

        def __iter__(self):
            if when == "__iter__":
                arguments.clear()
                # Fresh objects of the freed one's size, kept, so that stale reads see other bytes.
                fillers.extend(bytes(len(ciphertext)) for _ in range(64))
            return iter(iv)

    # The dict holds the only reference to each argument.
    if when == "__iter__":
        arguments["ciphertext"] = bytes(bytearray(ciphertext))  # a copy, not `ciphertext` again
    else:
        arguments["ciphertext"] = list(ciphertext)
    arguments["iv"] = Meddling()
    result = decrypt_blob(**arguments)
    if result != plaintext:
        sys.exit("attempt %d: wrong plaintext %r" % (attempt, result[:16]))
print("ok")
"""


@pytest.mark.parametrize(
    "when",
    [
        pytest.param("__iter__", id="bytes ciphertext freed while iv converts"),
        pytest.param("__len__", id="iv object freed by its own __len__"),
    ],
)
def test_keyword_dict_emptied_during_conversion(encrypt, when):
    plaintext = b"k" * 150
    ciphertext, iv = encrypt(plaintext)
    child = subprocess.run(
        [
            sys.executable,
            "-c",
            KEYWORD_DICT_CHILD,
            ciphertext.hex(),
            iv.hex(),
            plaintext.hex(),
            when,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert (child.returncode, child.stdout.strip()) == (0, "ok"), child.stderr[-2000:]


THREADS = 16
ROUNDS = 25


@pytest.fixture
def frequent_switches():
    """Thread switches as often as the interpreter allows, so that they land inside conversions."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def thread_cases(encrypt, key, index):
    """One thread's calls and their expected outcomes: its own blobs, sizes varied by thread."""
    cases = []
    for size in (index, 16 + 7 * index, 100 + 53 * index):
        plaintext = bytes((index * 31 + i) % 256 for i in range(size))
        ciphertext, iv = encrypt(plaintext)
        cases += [
            ((ciphertext, iv), {}, plaintext),
            ((bytearray(ciphertext),), {"iv": list(iv)}, plaintext),
            # Python code per item: switches to other threads mid-conversion.
            (([IndexLike(b) for b in ciphertext], iv), {}, plaintext),
            ((ciphertext, iv[:15]), {}, raised(RuntimeError, INVALID_IV)),
            ((ciphertext[:-1], iv), {}, raised(RuntimeError, DECRYPT_FAIL)),
        ]
    ciphertext, iv = cases[0][0]
    wrong_iv = bytes([iv[0] ^ 1]) + iv[1:]
    cases += [
        ((ciphertext, wrong_iv), {}, as_outcome(reference.decrypt(key, ciphertext, wrong_iv))),
        ((ciphertext,), {}, raised(TypeError, MISSING_IV)),
        (
            ([IndexLike(1)] * 40 + [2.5], iv),
            {},
            raised(TypeError, prefixed("ciphertext", FLOAT_TEXT)),
        ),
        (
            (ciphertext, [IndexLike(0)] * 15 + [IndexLike(300)]),
            {},
            raised(OverflowError, OUT_OF_RANGE),
        ),
    ]
    return cases


def test_threads_calling_at_once(encrypt, key, frequent_switches):
    all_cases = [thread_cases(encrypt, key, index) for index in range(THREADS)]

    def calls(index, round_, problems):
        for number, (args, kwargs, expected) in enumerate(all_cases[index]):
            got = outcome(decrypt_blob, *args, **kwargs)
            if got != expected:
                problems.append((index, round_, number, got))
        # A failure raised while this thread handles an exception chains to this thread's own,
        # whatever the others are handling meanwhile.
        try:
            raise LookupError(index)
        except LookupError as handled:
            try:
                decrypt_blob([IndexLike(0)] * 32, bytes(3))
            except RuntimeError as error:
                if error.__context__ is not handled:
                    problems.append((index, round_, "context", error.__context__))

    run_threads(calls)


def test_threads_reentering_at_once(blobs, frequent_switches):
    """Every thread's outer calls run inner calls from their hooks, while the others do the same."""
    outer_ct, iv, outer_plain = blobs["outer"]
    inner = inner_calls(blobs)

    def calls(index, round_, problems):
        place = PLACES[(index + round_) % len(PLACES)]
        name, call, expected = inner[(index * 3 + round_) % len(inner)]
        hook = Recorder(call)
        got = outcome(decrypt_blob, *arguments_with_hook(place, outer_ct, iv, hook))
        if got != outer_plain or hook.outcomes != [expected]:
            problems.append((index, round_, place[0], name, got, hook.outcomes))

    run_threads(calls)
