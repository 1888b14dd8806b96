"""Soak test of the installed zemo_core: a long run of decrypt_blob over every path, watching
resident memory and the interpreter's object counts for leaks.

The calls are the rows of the test suite's own case tables (testkit.cases), each made once and
then repeated: every argument form at several sizes, every call shape, every binding failure,
every conversion failure of either argument, "Invalid IV" for each wrong IV length, and
"Decrypt fail" for partial blocks and each bad last block of the padding table. Every call's
result or exception is checked against the row's expected outcome (testkit.outcomes), so a path
that starts to misbehave under load is caught as well as one that leaks.

Leak bounds, checked after a warm-up of the first WARMUP_FRACTION of the calls (allocator pools,
the interpreter's caches and glibc's malloc thresholds settle there). Before each RSS sample the
allocator hands its free memory back where it can (glibc's malloc_trim), so that RSS follows what
is live rather than what the large blobs once needed. In steady state every call frees all it
allocates, and RSS stays flat to within a few KiB on CPython 3.8 to 3.13.

* RSS may not rise more than RSS_BOUND, 1 MiB, above its value at the end of the warm-up. That
  is the size of one of the interpreter's small-object arenas (3.10 on; 256 KiB before), so a
  fresh arena the interpreter happens to take stays within it; and each of the ~180 cases gets
  some 5,000 calls after the warm-up, so a leak of 210 bytes a call on any single path crosses
  it, a leak on every path many times over.
* The least-squares slope of RSS over the calls after the warm-up, times the number of those
  calls, may not exceed SLOPE_BOUND, 512 KiB: a steady climb is a leak even while it stays under
  the step bound, and it catches one of some 105 bytes a call on a single path.
* sys.getallocatedblocks() and the number of objects the collector tracks, taken after a full
  collection, may not grow by more than BLOCK_SLACK and OBJECT_SLACK between the end of the
  warm-up and the end of the run. A leaked reference keeps an object alive; leaked on every call
  of any one case it shows as some 5,000 blocks, far above the slack for the interpreter's own
  caches (under 100 blocks here).

    make soak [SOAK_CALLS=100000]
    python -m pytest -s tests/soak [--soak-calls N] [--soak-out DIR]   (from the project root)

writes rss.csv (and rss.png when matplotlib can be imported) to the output folder and fails on
any wrong outcome or crossed bound.
"""

import array
import gc
import os
import random
import sys
import time

import pytest

from testkit import reference
from testkit.cases import (
    BINDING_FAILURES,
    CALL_SHAPES,
    CONVERSION_FAILURES,
    FORMS,
    NOT_WHOLE_BLOCKS,
    PADDING_BLOCKS,
    WRONG_IV_LENGTHS,
)
from testkit.messages import DECRYPT_FAIL, INVALID_IV
from testkit.outcomes import Exactly, Returns
from testkit.setting import SettingError, key_passphrase
from zemo_core import decrypt_blob

WARMUP_FRACTION = 0.10
RSS_BOUND = 1 << 20
SLOPE_BOUND = 512 << 10
BLOCK_SLACK = 1000
OBJECT_SLACK = 100

# Cases marked rare run once per this many rounds of the others: large blobs that would
# otherwise take most of the run's time.
RARE_EVERY = 16


class Case:
    """One call: its arguments, its expected outcome, the argument it fails on (or None), and
    the exceptions its objects hold, whose tracebacks are cleared after every call: raising one
    instance again would extend its traceback each time, a leak of the soak's own."""

    __slots__ = ("name", "args", "kwargs", "expected", "argument", "exceptions", "rare")

    def __init__(self, name, args, kwargs, expected, argument=None, rare=False):
        self.name, self.args, self.kwargs = name, tuple(args), dict(kwargs)
        self.expected, self.argument, self.rare = expected, argument, rare
        self.exceptions = held_exceptions([self.args, self.kwargs, expected])


def held_exceptions(root, depth=4):
    """The exception instances reachable from `root` through containers and attributes."""
    found, todo = [], [(root, 0)]
    while todo:
        value, level = todo.pop()
        if isinstance(value, BaseException):
            if all(value is not f for f in found):
                found.append(value)
                todo += [(value.__cause__, level), (value.__context__, level)]
            continue
        if level >= depth or isinstance(value, (str, bytes, bytearray, memoryview, int, float)):
            continue
        if isinstance(value, dict):
            todo += [(v, level + 1) for v in value.values()]
        elif isinstance(value, (list, tuple)):
            todo += [(v, level + 1) for v in value]
        else:
            todo += [(v, level + 1) for v in getattr(value, "__dict__", {}).values()]
    return found


def make_cases(key, rng):
    def random_bytes(size):
        return rng.getrandbits(8 * size).to_bytes(size, "little") if size else b""

    def blob(size, iv=None):
        plaintext = random_bytes(size)
        iv = random_bytes(16) if iv is None else iv
        return plaintext, reference.encrypt(key, plaintext, iv), iv

    cases = []

    def add(name, args, expected, kwargs=None, argument=None, rare=False):
        cases.append(Case(name, args, kwargs or {}, expected, argument, rare))

    # Successes: every argument form, sizes from the empty plaintext to hundreds of blocks.
    for size in (0, 1, 15, 16, 17, 100, 1000, 4000):
        plaintext, ct, iv = blob(size)
        add("bytes %d" % size, (ct, iv), Returns(plaintext))
    for name, form in FORMS:
        for size in (33, 160):
            plaintext, ct, iv = blob(size)
            add("%s %d" % (name, size), (form(ct), form(iv)), Returns(plaintext))
    plaintext, ct, iv = blob(70)
    for name, shape in CALL_SHAPES:
        args, kwargs = shape(ct, iv)
        add("called " + name, args, Returns(plaintext), kwargs)
    # Above the size at which results get huge-page advice: that path is soaked too.
    plaintext, ct, iv = blob(5 << 20)
    add("bytes 5 MiB", (ct, iv), Returns(plaintext), rare=True)

    for args, kwargs, message in BINDING_FAILURES:
        add("binding: " + message, args, Exactly(TypeError, message), kwargs)

    plaintext, ct, iv = blob(40)
    for name, make in CONVERSION_FAILURES:
        value, expected = make()
        add("ciphertext " + name, (value, iv), expected, argument="ciphertext")
        value, expected = make()
        add("iv " + name, (ct, value), expected, argument="iv")

    # "Invalid IV" comes before every ciphertext failure.
    for length in WRONG_IV_LENGTHS:
        add("iv of %d bytes" % length, (ct, (iv * 300)[:length]), Exactly(RuntimeError, INVALID_IV))
    add("iv of 15 bytes, empty ciphertext", (b"", iv[:15]), Exactly(RuntimeError, INVALID_IV))

    # "Decrypt fail", every variant; the padding table's good blocks decrypt.
    for length in NOT_WHOLE_BLOCKS:
        fail = Exactly(RuntimeError, DECRYPT_FAIL)
        add("ciphertext of %d bytes" % length, ((ct * 4)[:length], iv), fail)
    for name, last_block, remains in PADDING_BLOCKS:
        block_ct = reference.encrypt_raw(key, b"P" * 16 + last_block, iv)
        expected = decrypted(key, block_ct, iv)
        assert (remains is None) == isinstance(expected, Exactly), name
        add("last block: " + name, (block_ct, list(iv)), expected)
    # A wrong IV or key: the reference decides whether the padding survives.
    _, one_block, _ = blob(5)
    add("wrong iv, one block", (one_block, iv), decrypted(key, one_block, iv))
    foreign = reference.encrypt(reference.key_of(b"another passphrase"), b"made elsewhere", iv)
    add("other key", (foreign, iv), decrypted(key, foreign, iv))
    return cases


def decrypted(key, ciphertext, iv):
    """The outcome the reference decryptor gives for these bytes."""
    result = reference.decrypt(key, ciphertext, iv)
    if isinstance(result, Exception):
        return Exactly(type(result), result.args[0])
    return Returns(result)


def schedule_of(cases, rng):
    """The call order: RARE_EVERY shuffled rounds of the common cases, then each rare one."""
    common = [c for c in cases if not c.rare]
    order = []
    for _ in range(RARE_EVERY):
        round_ = list(common)
        rng.shuffle(round_)
        order += round_
    order += [c for c in cases if c.rare]
    return order


def run_calls(schedule, start, stop, mismatches):
    """Calls number start..stop-1 of the run; wrong outcomes are appended to `mismatches`."""
    decrypt = decrypt_blob
    size = len(schedule)
    for index in range(start, stop):
        case = schedule[index % size]
        try:
            got = decrypt(*case.args, **case.kwargs)
        except BaseException as error:
            if type(error) is KeyboardInterrupt:
                raise
            got = error
        try:
            case.expected.check(got, case.argument)
            if isinstance(got, BaseException):
                assert got.__context__ is None, got.__context__
        except AssertionError as mismatch:
            mismatches.append((index, case.name, repr(mismatch)[:200]))
        # No result outlives its call, or a sample taken now would count it as resident.
        got = None
        for error in case.exceptions:
            error.__traceback__ = None


def _malloc_trim():
    """glibc's malloc_trim, or None where it is not to be had."""
    try:
        import ctypes

        libc = ctypes.CDLL(None)
        trim = libc.malloc_trim
    except (ImportError, OSError, AttributeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


MALLOC_TRIM = _malloc_trim()


def resident_bytes():
    """Current RSS from /proc; where there is none, the peak from getrusage (a weaker signal).

    Free memory that the allocator keeps (the blocks of the large blobs, freed after each call)
    is handed back first where glibc allows it: kept, it would be resident and would silently
    absorb a leak of the same size before RSS showed any growth.
    """
    if MALLOC_TRIM is not None:
        MALLOC_TRIM(0)
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    import resource

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024


def object_counts():
    gc.collect()
    blocks = sys.getallocatedblocks() if hasattr(sys, "getallocatedblocks") else 0
    return blocks, len(gc.get_objects())


def fitted_slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return 0.0
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    sxy = sum((x - mean_x) * (y - mean_y) for x, y in points)
    return sxy / sxx if sxx else 0.0


def sparkline(values, low, high, width=64):
    """The curve as one line of block characters, between `low` and `high`."""
    levels = "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"
    encoding = getattr(sys.stdout, "encoding", None) or "ascii"
    try:
        levels.encode(encoding)
    except (UnicodeEncodeError, LookupError):
        levels = "_.-=+*#@"
    if not values:
        return ""
    step = max(1, -(-len(values) // width))
    buckets = [max(values[i : i + step]) for i in range(0, len(values), step)]
    span = max(high - low, 1)
    return "".join(
        levels[min(len(levels) - 1, int((v - low) * len(levels) / span))] for v in buckets
    )


def plot(calls_at, rss_at, warmup_calls, baseline, out):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        return None
    figure, axes = pyplot.subplots(figsize=(8, 4))
    axes.plot(list(calls_at), [rss / 2**20 for rss in rss_at], label="RSS")
    axes.axvline(warmup_calls, color="grey", linestyle=":", label="end of warm-up")
    axes.axhline((baseline + RSS_BOUND) / 2**20, color="red", linestyle="--", label="bound")
    axes.set_xlabel("calls")
    axes.set_ylabel("MiB")
    axes.set_title("zemo_core decrypt_blob soak: resident memory")
    axes.legend(loc="lower right")
    figure.tight_layout()
    path = os.path.join(out, "rss.png")
    figure.savefig(path, dpi=100)
    pyplot.close(figure)
    return path


def test_a_long_run_leaks_nothing(request):
    calls = request.config.getoption("soak_calls")
    samples = request.config.getoption("soak_samples")
    out = request.config.getoption("soak_out")
    assert calls >= 1 and samples >= 2, "--soak-calls must be at least 1, --soak-samples 2"
    os.makedirs(out, exist_ok=True)
    try:
        passphrase = key_passphrase()
    except SettingError as error:
        pytest.exit("soak: {} (make soak sets it as for the build)".format(error), returncode=3)

    rng = random.Random(20261218)
    cases = make_cases(reference.key_of(passphrase), rng)
    schedule = schedule_of(cases, rng)
    print("soak: %d cases (module %s)" % (len(cases), sys.modules["zemo_core"].__file__))

    # Where samples are taken: every `every` calls, and at the end of the warm-up. The record is
    # allocated in full before the first call, so that the soak's own bookkeeping adds nothing
    # to the counts it watches.
    every = max(1, calls // samples)
    warmup_calls = int(calls * WARMUP_FRACTION)
    stops = sorted(
        set(list(range(every, calls, every)) + [warmup_calls, calls]) - {0}
    )
    record = [array.array("q", bytes(8 * (len(stops) + 1))) for _ in range(4)]
    calls_at, rss_at, blocks_at, objects_at = record

    def sample(slot, calls):
        calls_at[slot] = calls
        rss_at[slot] = resident_bytes()
        blocks_at[slot], objects_at[slot] = object_counts()

    mismatches = []
    sample(0, 0)
    done = 0
    started = time.perf_counter()
    for slot, stop in enumerate(stops, 1):
        run_calls(schedule, done, stop, mismatches)
        done = stop
        sample(slot, done)
    seconds = time.perf_counter() - started
    # The warm-up's end is a sample of its own (the first one, for a run too short to have one).
    base = list(calls_at).index(warmup_calls)
    baseline = rss_at[base]

    with open(os.path.join(out, "rss.csv"), "w") as csv:
        csv.write("calls,rss_bytes,allocated_blocks,gc_objects\n")
        for row in zip(*record):
            csv.write("%d,%d,%d,%d\n" % row)

    measured = list(zip(calls_at, rss_at))[base:]
    rss_values = list(rss_at)
    growth = max(rss for _, rss in measured) - baseline
    slope = fitted_slope(measured)
    rise = slope * (calls - warmup_calls)
    blocks_growth = blocks_at[-1] - blocks_at[base]
    objects_growth = objects_at[-1] - objects_at[base]

    kib = 1024.0
    print("calls: %d in %.1f s (%.1f us per call)" % (done, seconds, seconds * 1e6 / done))
    print("RSS: min %.0f KiB, max %.0f KiB" % (min(rss_values) / kib, max(rss_values) / kib))
    print(
        "RSS after warm-up (%d calls): %.0f KiB; growth after it %+.0f KiB (bound %.0f KiB)"
        % (warmup_calls, baseline / kib, growth / kib, RSS_BOUND / kib)
    )
    print(
        "RSS slope after warm-up: %+.4f bytes per call, %+.0f KiB over the run (bound %.0f KiB)"
        % (slope, rise / kib, SLOPE_BOUND / kib)
    )
    print(
        "allocated blocks: %d -> %d (%+d, slack %d); gc objects: %d -> %d (%+d, slack %d)"
        % (
            blocks_at[base],
            blocks_at[-1],
            blocks_growth,
            BLOCK_SLACK,
            objects_at[base],
            objects_at[-1],
            objects_growth,
            OBJECT_SLACK,
        )
    )
    low = min(rss_values)
    print("RSS  %s" % sparkline(rss_values, low, max(max(rss_values), low + RSS_BOUND)))
    print("wrote %s" % os.path.join(out, "rss.csv"))
    png = plot(calls_at, rss_at, warmup_calls, baseline, out)
    print("wrote %s" % png if png else "matplotlib not importable: no rss.png")

    failures = []
    if mismatches:
        failures.append("%d calls gave a wrong outcome, the first ones:" % len(mismatches))
        failures += ["  call %d, %s: %s" % m for m in mismatches[:10]]
    if growth > RSS_BOUND:
        failures.append("RSS grew %.0f KiB after the warm-up" % (growth / kib))
    if rise > SLOPE_BOUND:
        failures.append("RSS climbs %.0f KiB over the run by its fitted slope" % (rise / kib))
    if blocks_growth > BLOCK_SLACK:
        failures.append("%d more allocated blocks than after the warm-up" % blocks_growth)
    if objects_growth > OBJECT_SLACK:
        failures.append("%d more gc-tracked objects than after the warm-up" % objects_growth)
    if failures:
        pytest.fail("\n".join(["soak FAILED"] + failures), pytrace=False)
    print("soak passed")
