#!/usr/bin/env python3
"""Soak test of the installed zemo_core: a long run of decrypt_blob over every path, watching
resident memory and the interpreter's object counts for leaks.

Each call is one case of a fixed table that covers every way a call can end: plaintexts of
several sizes in every argument form, every binding failure, every conversion failure, "Invalid
IV" and the "Decrypt fail" variants. Every call's result or exception is compared with the
expectation worked out before the run (the plaintext the blob was made from, or the exception's
exact type, arguments and cause), so a path that starts to misbehave under load is caught as
well as one that leaks.

Leak bounds, checked after a warm-up of the first WARMUP_FRACTION of the calls (allocator pools,
the interpreter's caches and glibc's malloc thresholds settle there). Before each RSS sample the
allocator hands its free memory back where it can (glibc's malloc_trim), so that RSS follows what
is live rather than what the large blobs once needed. In steady state every call frees all it
allocates, and RSS stays flat to within a few KiB on CPython 3.8 to 3.13.

* RSS may not rise more than RSS_BOUND, 1 MiB, above its value at the end of the warm-up. That
  is the size of one of the interpreter's small-object arenas (3.10 on; 256 KiB before), so a
  fresh arena the interpreter happens to take stays within it; and each of the ~60 cases gets
  some 14,000 calls after the warm-up, so a leak of 80 bytes a call on any single path crosses
  it, a leak on every path many times over.
* The least-squares slope of RSS over the calls after the warm-up, times the number of those
  calls, may not exceed SLOPE_BOUND, 512 KiB: a steady climb is a leak even while it stays under
  the step bound, and it catches one of some 40 bytes a call on a single path.
* sys.getallocatedblocks() and the number of objects the collector tracks, taken after a full
  collection, may not grow by more than BLOCK_SLACK and OBJECT_SLACK between the end of the
  warm-up and the end of the run. A leaked reference keeps an object alive; leaked on every call
  of any one case it shows as some 14,000 blocks, far above the slack for the interpreter's own
  caches (under 100 blocks here).

Writes rss.csv (and rss.png when matplotlib can be imported) to --out and exits non-zero on any
wrong result or crossed bound.
"""

import argparse
import array
import gc
import hashlib
import operator
import os
import random
import sys
import time
import warnings

import key_setting  # tools/, beside this script

with warnings.catch_warnings():
    # The package warns on import under interpreters it is about to drop; that is no finding.
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from zemo_core import decrypt_blob

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WARMUP_FRACTION = 0.10
RSS_BOUND = 1 << 20
SLOPE_BOUND = 512 << 10
BLOCK_SLACK = 1000
OBJECT_SLACK = 100

# Cases marked rare run once per this many rounds of the others: large blobs that would
# otherwise take most of the run's time.
RARE_EVERY = 16

STR_REFUSAL = "a str cannot be extracted into a byte vector"
OUT_OF_RANGE = "out of range integral type conversion attempted"
INVALID_IV = "Invalid IV"
DECRYPT_FAIL = "Decrypt fail"


def build_passphrase():
    """The passphrase of the build (see tools/key_setting.py)."""
    try:
        return key_setting.build_passphrase()
    except key_setting.SettingError as error:
        sys.exit("soak: {}".format(error))


class Reference:
    """The independent cipher (the `cryptography` package) that the expectations come from."""

    def __init__(self, key):
        self.key = key

    def encrypt_raw(self, data, iv):
        """CBC encryption of whole blocks, no padding added."""
        encryptor = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        return encryptor.update(data) + encryptor.finalize()

    def encrypt(self, plaintext, iv):
        padder = padding.PKCS7(128).padder()
        return self.encrypt_raw(padder.update(plaintext) + padder.finalize(), iv)

    def decrypt(self, ciphertext, iv):
        """The plaintext, or the exception decrypt_blob must raise for these bytes."""
        if len(iv) != 16:
            return raises(RuntimeError, INVALID_IV)
        if not ciphertext or len(ciphertext) % 16:
            return raises(RuntimeError, DECRYPT_FAIL)
        decryptor = Cipher(algorithms.AES(self.key), modes.CBC(bytes(iv))).decryptor()
        padded = decryptor.update(bytes(ciphertext)) + decryptor.finalize()
        try:
            unpadder = padding.PKCS7(128).unpadder()
            return unpadder.update(padded) + unpadder.finalize()
        except ValueError:
            return raises(RuntimeError, DECRYPT_FAIL)


def raises(exc_type, message, cause=None):
    """An expected exception: exact type, the one message as its arguments, and its cause."""
    return (exc_type, (message,), cause)


# Argument objects whose Python code runs while the module converts them. Each raise makes a
# fresh exception: raising one instance again would extend its traceback on every call, a leak
# of the soak's own.


class Sequence:
    """A sequence served by __getitem__ (the old protocol); `length` is what __len__ reports."""

    def __init__(self, data, length=None):
        self.data = bytes(data)
        self.length = len(self.data) if length is None else length

    def __len__(self):
        if callable(self.length):
            raise self.length()
        return self.length

    def __getitem__(self, index):
        return self.data[index]


class RaisesWhileIterating(Sequence):
    """Yields its bytes, then raises a fresh exception from `make_error`."""

    def __init__(self, data, make_error):
        super().__init__(data)
        self.make_error = make_error

    def __iter__(self):
        for item in self.data:
            yield item
        raise self.make_error()


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class TypeErrorSubclass(TypeError):
    pass


class Case:
    __slots__ = ("name", "args", "kwargs", "expected", "rare")

    def __init__(self, name, args, kwargs, expected, rare=False):
        self.name, self.args, self.kwargs = name, args, kwargs
        self.expected, self.rare = expected, rare


def make_cases(reference, rng):
    def random_bytes(size):
        return rng.getrandbits(8 * size).to_bytes(size, "little") if size else b""

    def blob(size, iv=None):
        plaintext = random_bytes(size)
        iv = random_bytes(16) if iv is None else iv
        return plaintext, reference.encrypt(plaintext, iv), iv

    cases = []

    def add(name, args, expected, kwargs=None, rare=False):
        cases.append(Case(name, tuple(args), dict(kwargs or {}), expected, rare))

    # Successes: every argument form, sizes from the empty plaintext to tens of blocks.
    for size in (0, 1, 15, 16, 17, 100, 1000, 4000):
        plaintext, ct, iv = blob(size)
        add("bytes %d" % size, (ct, iv), plaintext)
    for size in (31, 4000):
        plaintext, ct, iv = blob(size)
        add("bytearray %d" % size, (bytearray(ct), bytearray(iv)), plaintext)
    for size in (64, 1000):
        plaintext, ct, iv = blob(size)
        add("memoryview %d" % size, (memoryview(ct), memoryview(iv)), plaintext)
    for size in (48, 300):
        plaintext, ct, iv = blob(size)
        add("list %d" % size, (list(ct), list(iv)), plaintext)
    plaintext, ct, iv = blob(40, bytes(range(16)))
    add("tuple and range", (tuple(ct), range(16)), plaintext)
    add("__index__ items", ([IndexLike(b) for b in ct], iv), plaintext)
    add("keywords", (), plaintext, {"ciphertext": ct, "iv": iv})
    add("keywords reversed", (), plaintext, {"iv": bytearray(iv), "ciphertext": list(ct)})
    add("positional and keyword", (ct,), plaintext, {"iv": iv})
    add("__len__ raises", (Sequence(ct, lambda: ValueError("no length")), iv), plaintext)
    add("__len__ says 2**40", (Sequence(ct, 2**40), iv), plaintext)
    add("__len__ says 0", (ct, Sequence(iv, 0)), plaintext)
    add("__len__ beyond ssize_t", (Sequence(ct, 2**70), iv), plaintext)
    # Above the size at which results get huge-page advice: that path is soaked too.
    plaintext, ct, iv = blob(5 << 20)
    add("bytes 5 MiB", (ct, iv), plaintext, rare=True)

    # Binding failures.
    ct, iv = cases[0].args
    add(
        "too many",
        (ct, iv, ct),
        raises(TypeError, "decrypt_blob() takes 2 positional arguments but 3 were given"),
    )
    add(
        "too many, unexpected keyword",
        (ct, iv, ct),
        raises(TypeError, "decrypt_blob() takes 2 positional arguments but 3 were given"),
        {"key": ct},
    )
    add(
        "missing both",
        (),
        raises(
            TypeError,
            "decrypt_blob() missing 2 required positional arguments: 'ciphertext' and 'iv'",
        ),
    )
    add(
        "missing iv",
        (ct,),
        raises(TypeError, "decrypt_blob() missing 1 required positional argument: 'iv'"),
    )
    add(
        "only iv by keyword",
        (),
        raises(TypeError, "decrypt_blob() missing 1 required positional argument: 'ciphertext'"),
        {"iv": iv},
    )
    unexpected = "decrypt_blob() got an unexpected keyword argument '{}'"
    multiple = "decrypt_blob() got multiple values for argument 'ciphertext'"
    add("unexpected keyword", (ct, iv), raises(TypeError, unexpected.format("key")), {"key": b"k"})
    add("multiple values", (ct,), raises(TypeError, multiple), {"ciphertext": ct})
    add(
        "unexpected before duplicate",
        (ct,),
        raises(TypeError, unexpected.format("x")),
        {"x": 1, "ciphertext": ct},
    )
    add(
        "duplicate before unexpected",
        (ct,),
        raises(TypeError, multiple),
        {"ciphertext": ct, "x": 1},
    )
    add(
        "surrogate keyword",
        (ct, iv),
        raises(TypeError, unexpected.format("\ufffd" * 3)),
        {"\ud800": 1},
    )

    # Conversion failures, for each parameter.
    def prefixed(name, text, cause=None):
        return raises(TypeError, "argument '{}': {}".format(name, text), cause)

    float_text = index_error_text(2.0)
    add("str ciphertext", ("text", iv), prefixed("ciphertext", STR_REFUSAL))
    add("str iv", (ct, "text"), prefixed("iv", STR_REFUSAL))
    add(
        "int ciphertext",
        (7, iv),
        prefixed("ciphertext", "'int' object cannot be converted to 'Sequence'"),
    )
    add(
        "None iv", (ct, None), prefixed("iv", "'NoneType' object cannot be converted to 'Sequence'")
    )
    add(
        "dict ciphertext",
        ({0: 1}, iv),
        prefixed("ciphertext", "'dict' object cannot be converted to 'Sequence'"),
    )
    add("item 256", ([0, 256], iv), raises(OverflowError, OUT_OF_RANGE))
    add("item -1 in iv", (ct, [1] * 15 + [-1]), raises(OverflowError, OUT_OF_RANGE))
    add("__index__ 300", ([IndexLike(300)], iv), raises(OverflowError, OUT_OF_RANGE))
    add("float item", ([1, 2.0], iv), prefixed("ciphertext", float_text))
    add("float item in iv", (ct, [0.5] * 16), prefixed("iv", index_error_text(0.5)))
    add(
        "iteration raises ValueError",
        (RaisesWhileIterating(b"ab", lambda: ValueError("iteration stopped")), iv),
        raises(ValueError, "iteration stopped"),
    )
    cause = KeyError("the cause")

    def caused():
        error = TypeError("iteration refused")
        error.__cause__ = cause
        return error

    add(
        "iteration raises TypeError with a cause",
        (ct, RaisesWhileIterating(b"ab", caused)),
        prefixed("iv", "iteration refused", cause),
    )
    add(
        "iteration raises TypeError subclass",
        (RaisesWhileIterating(b"", lambda: TypeErrorSubclass("own kind")), iv),
        raises(TypeErrorSubclass, "own kind"),
    )
    # The interpreter's own OverflowError for an int beyond a C long: its text is the
    # interpreter's, so the first call supplies it (checked for type and the missing prefix
    # before the run) and every later call must match it.
    add("item beyond C long", ([1, 2**64], iv), None)

    # "Invalid IV" comes before every ciphertext failure.
    for name, bad_iv in (
        ("empty", b""),
        ("15", iv[:15]),
        ("17", iv + b"!"),
        ("17 list", list(iv) + [0]),
    ):
        add("iv " + name, (ct, bad_iv), raises(RuntimeError, INVALID_IV))
    add("iv 15, empty ciphertext", (b"", iv[:15]), raises(RuntimeError, INVALID_IV))
    add("iv 17, partial block", (ct[:-1], bytearray(17)), raises(RuntimeError, INVALID_IV))

    # "Decrypt fail", every variant.
    fail = raises(RuntimeError, DECRYPT_FAIL)
    add("empty ciphertext", (b"", iv), fail)
    for size in (15, 17, 33):
        add("ciphertext %d" % size, (bytes(size), iv), fail)
    for name, last_block in (
        ("pad 0", bytes(15) + b"\x00"),
        ("pad 17", bytes(15) + b"\x11"),
        ("pad bytes differ", bytes(13) + b"\x03\x02\x03"),
        ("full-block pad, first byte 15", b"\x0f" + b"\x10" * 15),
    ):
        block_ct = reference.encrypt_raw(b"P" * 16 + last_block, iv)
        if reference.decrypt(block_ct, iv) != fail:
            sys.exit("soak: the reference unpads %s" % name)
        add(name, (block_ct, list(iv)), fail)
    # A wrong IV or key: the reference decides whether the padding survives.
    _, one_block, _ = blob(5)
    add("wrong iv, one block", (one_block, iv), reference.decrypt(one_block, iv))
    other = Reference(hashlib.sha256(b"another passphrase").digest())
    foreign = other.encrypt(b"made under another key", iv)
    add("other key", (foreign, iv), reference.decrypt(foreign, iv))
    return cases


def index_error_text(value):
    try:
        operator.index(value)
    except TypeError as error:
        return str(error)
    raise AssertionError("operator.index accepted %r" % (value,))


def settle_interpreter_overflow(cases):
    """Fill in the expectation of the case whose message the interpreter writes."""
    for case in cases:
        if case.expected is not None:
            continue
        try:
            decrypt_blob(*case.args, **case.kwargs)
        except OverflowError as error:
            text = str(error)
            if (
                type(error) is not OverflowError
                or text.startswith("argument ")
                or text == OUT_OF_RANGE
            ):
                sys.exit("soak: %s: unexpected %r" % (case.name, error))
            case.expected = (OverflowError, error.args, None)
        else:
            sys.exit("soak: %s: no OverflowError" % case.name)


def schedule_of(cases, rng):
    """The call order: RARE_EVERY shuffled rounds of the common cases, then each rare one."""
    common = [c for c in cases if not c.rare]
    order = []
    for _ in range(RARE_EVERY):
        round_ = list(common)
        rng.shuffle(round_)
        order += round_
    order += [c for c in cases if c.rare]
    return [(c.args, c.kwargs, c.expected, c) for c in order]


def run_calls(schedule, start, stop, mismatches):
    """Calls number start..stop-1 of the run; wrong outcomes are appended to `mismatches`."""
    decrypt = decrypt_blob
    size = len(schedule)
    for index in range(start, stop):
        args, kwargs, expected, case = schedule[index % size]
        try:
            got = decrypt(*args, **kwargs)
        except BaseException as error:
            if type(error) is KeyboardInterrupt:
                raise
            if type(expected) is not tuple or not (
                type(error) is expected[0]
                and error.args == expected[1]
                and error.__cause__ is expected[2]
                and error.__context__ is None
            ):
                mismatches.append((index, case.name, repr(error)))
        else:
            if got != expected:
                mismatches.append((index, case.name, "returned %d bytes" % len(got)))
            # No result outlives its call, or a sample taken now would count it as resident.
            got = None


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--calls", type=int, default=1000000, help="calls to make (default 1,000,000)"
    )
    parser.add_argument(
        "--out", default=os.path.join(ROOT, "build", "soak"), help="folder for rss.csv and rss.png"
    )
    parser.add_argument(
        "--samples", type=int, default=200, help="RSS samples over the run (default 200)"
    )
    options = parser.parse_args()
    if options.calls < 1 or options.samples < 2:
        parser.error("--calls must be at least 1 and --samples at least 2")
    os.makedirs(options.out, exist_ok=True)

    rng = random.Random(20261218)
    reference = Reference(hashlib.sha256(build_passphrase()).digest())
    cases = make_cases(reference, rng)
    settle_interpreter_overflow(cases)
    schedule = schedule_of(cases, rng)
    print("soak: %d cases (module %s)" % (len(cases), sys.modules["zemo_core"].__file__))

    # Where samples are taken: every `every` calls, and at the end of the warm-up. The record is
    # allocated in full before the first call, so that the soak's own bookkeeping adds nothing
    # to the counts it watches.
    every = max(1, options.calls // options.samples)
    warmup_calls = int(options.calls * WARMUP_FRACTION)
    stops = sorted(
        set(list(range(every, options.calls, every)) + [warmup_calls, options.calls]) - {0}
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

    with open(os.path.join(options.out, "rss.csv"), "w") as csv:
        csv.write("calls,rss_bytes,allocated_blocks,gc_objects\n")
        for row in zip(*record):
            csv.write("%d,%d,%d,%d\n" % row)

    measured = list(zip(calls_at, rss_at))[base:]
    rss_values = list(rss_at)
    growth = max(rss for _, rss in measured) - baseline
    slope = fitted_slope(measured)
    rise = slope * (options.calls - warmup_calls)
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
    print("wrote %s" % os.path.join(options.out, "rss.csv"))
    png = plot(calls_at, rss_at, warmup_calls, baseline, options.out)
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
    for failure in failures:
        print(
            "soak FAILED: " + failure if not failure.startswith("  ") else failure, file=sys.stderr
        )
    if failures:
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
