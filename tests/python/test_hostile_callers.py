"""Callers that fight back: Python code run by the module that frees what the call still uses,
interrupts raised where failures are dropped, memory running out for the result, imports in
subinterpreters, and calls nested through an argument's own code.

A fault here is a crash, so the tests that can crash run in a child interpreter: a crash fails
the test instead of ending pytest.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from testkit.hostile import Halt
from zemo_core import decrypt_blob

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
# Set by the cross-test runs: qemu-user keeps resource limits for itself (a guest's RLIMIT_AS is
# never applied), and its big-endian target's frames are larger than the stack budget below assumes.
UNDER_QEMU = os.environ.get("ZEMO_UNDER_QEMU") == "1"


def run_child(source, *args, **environment):
    """Runs `source` in a fresh interpreter that imports the module under test as this one
    does; gives (exit code, stdout lines, stderr)."""
    env = dict(os.environ, **environment)
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)] + [str(a) for a in args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        cwd=HERE,
        env=env,
    )
    return child.returncode, child.stdout.splitlines(), child.stderr


# ---------------------------------------------------------------------------------------------
# A keyword's own __str__ frees it while the unexpected-keyword message is being built.

KEY_FREED_PRELUDE = """
import gc
import zemo_core

def report(call):
    try:
        call()
    except TypeError as error:
        print(error.args[0])
"""

KEY_FREED = {
    # 3.8 hands `f(**d)` the caller's own dict: emptying it frees the key. (d.clear returns
    # None, so str() fails as well and the message needs the key once more.)
    "caller's dict": """
        class S(str):
            pass
        d = {}
        S.__str__ = d.clear
        d[S("bogus")] = 1
        report(lambda: zemo_core.decrypt_blob(b"", b"", **d))
    """,
    # From 3.9 a mapping is copied into a fresh dict, the key's only holder once its __str__
    # has emptied it.
    "mapping": """
        class S(str):
            def __str__(self):
                for holder in gc.get_referrers(self):
                    if type(holder) is dict:
                        holder.clear()
        class Keys:
            def keys(self):
                return [S("bogus")]
            def __getitem__(self, key):
                return 1
        report(lambda: zemo_core.decrypt_blob(b"", b"", **Keys()))
    """,
}


UNEXPECTED = "decrypt_blob() got an unexpected keyword argument '{}'"


@pytest.mark.parametrize("form", sorted(KEY_FREED))
def test_a_keyword_freed_by_its_own_str_is_still_reported(form):
    # The debug allocator overwrites freed memory, so a use after the free cannot pass unseen.
    code, out, err = run_child(
        KEY_FREED_PRELUDE + textwrap.dedent(KEY_FREED[form]), PYTHONMALLOC="debug"
    )
    assert code == 0, err[-3000:]
    assert out == [UNEXPECTED.format("<unprintable __main__.S object>")]


# ---------------------------------------------------------------------------------------------
# Interrupts raised where the module drops a failure.


INTERRUPTS = [KeyboardInterrupt, SystemExit, GeneratorExit, Halt]


def sized(interrupt):
    class Sized:
        def __len__(self):
            raise interrupt

        def __getitem__(self, index):
            raise AssertionError("iterated after __len__ was interrupted")

    return (Sized(), b""), {}


def raising_attribute(name, interrupt):
    """A metaclass whose classes raise `interrupt` when their attribute `name` is read."""

    class Meta(type):
        def __getattribute__(cls, attribute):
            if attribute == name:
                raise interrupt
            return super().__getattribute__(attribute)

    return Meta


def qualname_of_non_sequence(interrupt):
    return (raising_attribute("__qualname__", interrupt)("Odd", (), {})(), b""), {}


def str_of_raised_type_error(interrupt):
    class Unprintable:
        def __str__(self):
            raise interrupt

    class Raising:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise TypeError(Unprintable())

    return (Raising(), b""), {}


def str_of_keyword(interrupt):
    class Key(str):
        def __str__(self):
            raise interrupt

    return (b"", b""), {Key("bogus"): 1}


def type_of_unprintable_keyword(interrupt):
    class Key(str, metaclass=raising_attribute("__module__", interrupt)):
        def __str__(self):
            raise ValueError("no text")

    return (b"", b""), {Key("bogus"): 1}


PLACES = [
    sized,
    qualname_of_non_sequence,
    str_of_raised_type_error,
    str_of_keyword,
    type_of_unprintable_keyword,
]


@pytest.mark.parametrize("interrupt_type", INTERRUPTS, ids=lambda t: t.__name__)
@pytest.mark.parametrize("place", PLACES, ids=lambda p: p.__name__)
def test_interrupts_pass_through_where_failures_are_dropped(monkeypatch, place, interrupt_type):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    interrupt = interrupt_type("from the caller's code")
    args, kwargs = place(interrupt)
    with pytest.raises(BaseException) as raised:
        decrypt_blob(*args, **kwargs)
    assert raised.value is interrupt
    # Only the unprintable keyword's own ValueError is reported, before its type is read.
    assert [type(r.exc_value) for r in reports] == (
        [ValueError] if place is type_of_unprintable_keyword else []
    )


# ---------------------------------------------------------------------------------------------
# Memory running out for the result.

OUT_OF_MEMORY = """
import gc
import resource
import sys

import zemo_core

sys.path.append(sys.argv[4])  # the project root, for the shared reference encryptor
from testkit import reference

key, iv, kind = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3]
size = 8 << 20
ciphertext = reference.encrypt(key, bytes(size), iv)
argument = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview, "list": list}[kind](
    ciphertext
)
# What the conversion allocates before the result: nothing for bytes, read in place.
held = 0 if kind == "bytes" else len(ciphertext)
gc.collect()

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

# Room for the conversion and half the result.
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + held + size // 2, hard))
try:
    zemo_core.decrypt_blob(argument, iv)
except BaseException as error:
    outcome = type(error).__name__
else:
    outcome = "returned"
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(outcome, hasattr(sys, "last_value"))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(UNDER_ASAN, reason="ASan's shadow memory leaves no address space to limit")
@pytest.mark.skipif(UNDER_QEMU, reason="qemu-user does not apply RLIMIT_AS to the emulated process")
@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview", "list"])
def test_no_memory_for_the_result_is_memory_error(key, kind):
    iv = bytes(range(16))
    # A fixed mmap threshold: every large block is mapped on allocation and unmapped on free,
    # so that the result cannot reuse a large block freed earlier within the limit.
    code, out, err = run_child(
        OUT_OF_MEMORY, key.hex(), iv.hex(), kind, ROOT, MALLOC_MMAP_THRESHOLD_="131072"
    )
    assert code == 0, err[-3000:]
    # Nothing printed, and no sys.last_value that printing would have left.
    assert (out, err) == (["MemoryError False"], "")


# ---------------------------------------------------------------------------------------------
# Imports in subinterpreters.

SUBINTERPRETERS = """
import sys

try:
    import _interpreters as interpreters  # 3.13

    def create(kind):
        return interpreters.create(kind)

    def run(interpreter, code):
        failure = interpreters.run_string(interpreter, code)
        return "ok" if failure is None else failure.type.__name__

except ImportError:
    import _xxsubinterpreters as interpreters

    def create(kind):
        if sys.version_info < (3, 12):
            assert kind == "legacy"
            return interpreters.create()
        return interpreters.create(isolated=kind == "isolated")

    def run(interpreter, code):
        try:
            interpreters.run_string(interpreter, code)
        except interpreters.RunFailedError as failure:
            # "<class 'ImportError'>: message"
            return str(failure).split("'")[1]
        return "ok"

CALL = "import zemo_core; assert zemo_core.decrypt_blob(*{args!r}) == {plaintext!r}"
ciphertext, iv, plaintext = (bytes.fromhex(arg) for arg in sys.argv[1:4])
call = CALL.format(args=(ciphertext, iv), plaintext=plaintext)
alive = []
for step in sys.argv[4:]:
    if step == "main":
        try:
            exec(call)
            print("main: ok")
        except ImportError as error:
            print("main: ImportError", error)
        continue
    kind, _, keep = step.partition("+")
    interpreter = create(kind)
    print("{}: {}".format(kind, run(interpreter, call)))
    if keep:
        alive.append(interpreter)
    else:
        interpreters.destroy(interpreter)
"""

ISOLATED = pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated from 3.12")
# 3.13 runs a single-phase initialisation for a subinterpreter in the main interpreter first,
# then once more in the subinterpreter: the second run is refused.
LEGACY = "legacy: ok" if sys.version_info < (3, 13) else "legacy: ImportError"
ONCE = "main: ImportError zemo_core can be initialised only once per interpreter process"


def scenario(*names, expected, marks=()):
    return pytest.param(list(names), expected, marks=marks, id=", ".join(names))


@pytest.mark.parametrize(
    "steps, expected",
    [
        # A refused import leaves the main interpreter free to import.
        scenario(
            "isolated", "main", expected=["isolated: ImportError", "main: ok"], marks=ISOLATED
        ),
        scenario(
            "isolated",
            "isolated",
            "main",
            expected=["isolated: ImportError"] * 2 + ["main: ok"],
            marks=ISOLATED,
        ),
        # So does a module that ended with its interpreter.
        scenario("legacy", "main", expected=[LEGACY, "main: ok"]),
        # While the first module lives, a second initialisation is refused, and the first one
        # goes on working.
        scenario(
            "main",
            "isolated",
            "legacy",
            "main",
            expected=["main: ok", "isolated: ImportError", "legacy: ImportError", "main: ok"],
            marks=ISOLATED,
        ),
        scenario(
            "main", "legacy", "main", expected=["main: ok", "legacy: ImportError", "main: ok"]
        ),
        scenario(
            "legacy+keep",
            "main",
            expected=["legacy: ok", ONCE],
            marks=pytest.mark.skipif(sys.version_info >= (3, 13), reason="3.13 refuses it"),
        ),
    ],
)
def test_imports_in_subinterpreters(encrypt, steps, expected):
    plaintext = b"through subinterpreters"
    ciphertext, iv = encrypt(plaintext)
    code, out, err = run_child(SUBINTERPRETERS, ciphertext.hex(), iv.hex(), plaintext.hex(), *steps)
    assert code == 0, err[-3000:]
    assert out == expected


# ---------------------------------------------------------------------------------------------
# Calls nested through an argument's own __iter__.

NESTED = """
import sys
import threading

import zemo_core

levels = int(sys.argv[1])
sys.setrecursionlimit(10 ** 6)
depth = 0

class Nested:
    def __len__(self):
        return 0

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        global depth
        depth += 1
        if depth < levels:
            zemo_core.decrypt_blob(Nested(), b"")
        return iter(())

def nest():
    try:
        zemo_core.decrypt_blob(Nested(), b"")
    except RuntimeError as error:
        outcome = type(error).__name__
    print(outcome)

# A stack of a known size, whatever the machine's default.
threading.stack_size(8 << 20)
thread = threading.Thread(target=nest)
thread.start()
thread.join()
"""


NESTED_IN_C = """
import functools

import zemo_core

class Nested:
    def __len__(self):
        return 0

    def __getitem__(self, index):
        raise IndexError(index)

# No Python frame between two levels: only native calls, at the default recursion limit.
nested = Nested()
Nested.__iter__ = functools.partial(zemo_core.decrypt_blob, nested, b"")
try:
    zemo_core.decrypt_blob(nested, b"")
except RecursionError:
    print("RecursionError")
"""


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's redzones multiply the size of every frame")
@pytest.mark.skipif(UNDER_QEMU and sys.byteorder == "big", reason="s390x frames exceed the budget per level")
def test_deep_reentrance_ends_cleanly():
    # 3500 levels in an 8 MiB stack leave 2.4 KB for each; one takes about 1.6 KB, half of it
    # the interpreter's own frames (at 2.9 KB a level, the stack overflowed). Up to 3.11 the
    # interpreter bounds only the depth of Python code (here raised out of the way), and all
    # levels nest; from 3.12 it bounds native calls too, and RecursionError ends the nesting
    # first.
    code, out, err = run_child(NESTED, 3500)
    assert code == 0, err[-3000:]
    if sys.version_info < (3, 12):
        # The innermost call sees an empty ciphertext, which does not decrypt.
        assert out == ["RuntimeError"]
    else:
        assert out == ["RecursionError"]


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's redzones multiply the size of every frame")
def test_endless_native_reentrance_is_a_recursion_error():
    code, out, err = run_child(NESTED_IN_C)
    assert (code, out) == (0, ["RecursionError"]), err[-3000:]
