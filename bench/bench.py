#!/usr/bin/env python3
"""Speed of zemo_core.decrypt_blob against two peer libraries and a copy floor.

    python -m bench.bench [--quick] [--out DIR]      (from the project root)

One run measures, in this order:

- bytes arguments, plaintexts of 0 B to 256 MiB: zemo_core.decrypt_blob, the `cryptography`
  idiom, the pycryptodome idiom (both peers hash the passphrase on every call, as ours does)
  and the floor, `bytes(bytearray_of_the_plaintext)`;
- the generic path: a list of ints as the ciphertext against `bytes(the_same_list)`, per item;
- the peak resident memory of one call on a 256 MiB blob, one fresh process per method
  (memory_peak.py says how).

It prints a table and writes DIR/results.json and DIR/throughput.png (DIR defaults to
build/bench under the project root). The passphrase comes from the build's own setting,
BLOB_KEY_PASSPHRASE_FILE or BLOB_KEY_PASSPHRASE; every method's output is checked against the
plaintext once before it is timed, so a module built with another passphrase stops the run.

Timing: time.perf_counter_ns around a batch of calls, the garbage collector off. A first call
(the check) and a short calibration give the cost of one call; from it, each method gets as
many calls per batch as make a batch last about 1/REPS of its time budget, and as many batches
(3 to REPS) as fit that budget, so that a slow method at 256 MiB is called only a few times.
Batches of the methods of one size run in turns, so a burst of load from elsewhere on the
machine falls on all of them alike. The figure is the median over batches of the time per call.
"""

import argparse
import gc
import itertools
import json
import os
import mmap
import platform
import resource
import statistics
import subprocess
import sys
import time

from bench import common

KIB = 1024
MIB = 1024 * KIB
SIZES = (0, 64, KIB, 64 * KIB, MIB, 16 * MIB, 256 * MIB)
QUICK_SIZES = (0, 64, KIB, 64 * KIB)
LIST_SIZES = (KIB, 64 * KIB, MIB)
QUICK_LIST_SIZES = (KIB, 64 * KIB)
MEMORY_SIZE = 256 * MIB
QUICK_MEMORY_SIZE = 16 * MIB


class Settings:
    def __init__(self, quick):
        self.quick = quick
        # Seconds of timed calls per method and size, and the most and fewest batches.
        self.budget = 0.2 if quick else 2.0
        self.max_reps = 7 if quick else 25
        self.min_reps = 3
        # Calibration doubles the number of calls until a batch lasts this long.
        self.calibrate_seconds = 0.005 if quick else 0.02
        self.sizes = QUICK_SIZES if quick else SIZES
        self.list_sizes = QUICK_LIST_SIZES if quick else LIST_SIZES
        self.memory_size = QUICK_MEMORY_SIZE if quick else MEMORY_SIZE


def batch_runner(function, args):
    """run(n) -> nanoseconds for n calls of function(*args); the loop adds as little as it can."""
    perf = time.perf_counter_ns
    repeat = itertools.repeat
    if len(args) == 1:
        (a,) = args

        def run(n):
            start = perf()
            for _ in repeat(None, n):
                function(a)
            return perf() - start

    else:
        a, b = args

        def run(n):
            start = perf()
            for _ in repeat(None, n):
                function(a, b)
            return perf() - start

    return run


class Timing:
    """One method at one size: how many calls per batch and batches, and what they took."""

    def __init__(self, name, size, run, first_call_ns, settings):
        self.name = name
        self.size = size
        self.run = run
        per_call = max(first_call_ns, 1)
        if per_call < settings.calibrate_seconds * 1e9:
            calls = 1
            while True:
                elapsed = run(calls)
                if elapsed >= settings.calibrate_seconds * 1e9 or calls >= 1 << 24:
                    break
                calls *= 2
            per_call = max(elapsed / calls, 1)
        budget_ns = settings.budget * 1e9
        self.calls = max(1, int(budget_ns / (settings.max_reps * per_call)))
        if self.calls > 1:
            self.reps = settings.max_reps
        else:
            self.reps = max(settings.min_reps, min(settings.max_reps, int(budget_ns / per_call)))
        self.samples = []
        self.faults = 0

    def step(self):
        if len(self.samples) < self.reps:
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            self.samples.append(self.run(self.calls) / self.calls)
            self.faults += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults

    def result(self):
        samples = sorted(self.samples)
        median = statistics.median(samples)
        if len(samples) >= 4:
            low, _, high = statistics.quantiles(samples, n=4)
        else:
            low, high = samples[0], samples[-1]
        return {
            "method": self.name,
            "size": self.size,
            "median_ns": median,
            "min_ns": samples[0],
            "max_ns": samples[-1],
            "q1_ns": low,
            "q3_ns": high,
            "reps": len(samples),
            "calls_per_rep": self.calls,
            "samples_ns": samples,
            "page_faults_per_call": self.faults / float(len(samples) * self.calls),
            "gb_per_s": (self.size / median) if self.size else None,
            "ns_per_byte": (median / self.size) if self.size else None,
        }


def run_interleaved(timings):
    """Batches in turns across the methods until each has its number of batches."""
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    try:
        # One batch each that is not kept, where a batch is cheap: the first batches after a
        # change of size run on cold caches and branch predictors. A slow single call needs no
        # such warming, and its checking call has already been made.
        for timing in timings:
            if timing.calls > 1:
                timing.run(timing.calls)
        for _ in range(max(t.reps for t in timings)):
            for timing in timings:
                timing.step()
    finally:
        if enabled:
            gc.enable()
    return [t.result() for t in timings]


def first_call_ns(name, function, args, expected):
    """The checking call, timed: it tells roughly what one call costs."""
    start = time.perf_counter_ns()
    common.call_checked(name, function, args, expected)
    return time.perf_counter_ns() - start


def bench_bytes(passphrase, methods, settings, log):
    results = []
    for size in settings.sizes:
        log("  {:>9}: making the blob".format(format_size(size)))
        case = common.Case(passphrase, size)
        timings = []
        for name in common.METHODS:
            args = common.arguments(name, case)
            function = methods[name]
            spent = first_call_ns(name, function, args, case.plaintext)
            timings.append(Timing(name, size, batch_runner(function, args), spent, settings))
        log(
            "  {:>9}: timing ({})".format(
                format_size(size),
                ", ".join("{} {}x{}".format(t.name, t.reps, t.calls) for t in timings),
            )
        )
        results.extend(run_interleaved(timings))
        del case, timings
        gc.collect()
    return results


def bench_lists(passphrase, methods, settings, log):
    """The generic path, per item. A plaintext one byte short of N pads with a single byte,
    so the ciphertext list has exactly N items."""
    results = []
    for items in settings.list_sizes:
        case = common.Case(passphrase, items - 1)
        as_list = list(case.ciphertext)
        assert len(as_list) == items
        timings = []
        plan = (
            (common.OURS_LIST, (as_list, case.iv), case.plaintext),
            (common.BYTES_LIST, (as_list,), case.ciphertext),
        )
        for name, args, expected in plan:
            function = methods[name]
            spent = first_call_ns(name, function, args, expected)
            timings.append(Timing(name, items, batch_runner(function, args), spent, settings))
        log("  {:>9} items: timing".format(format_size(items).replace(" B", "")))
        for result in run_interleaved(timings):
            result["items"] = items
            result["ns_per_item"] = result["median_ns"] / items
            del result["gb_per_s"], result["ns_per_byte"]
            results.append(result)
        del case, as_list, timings
        gc.collect()
    return results


def bench_memory(settings, log):
    results = []
    for name in common.METHODS:
        log("  {}: {}".format(name, format_size(settings.memory_size)))
        completed = subprocess.run(
            [sys.executable, "-m", "bench.memory_peak", name, str(settings.memory_size)],
            cwd=common.ROOT,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
        )
        if completed.returncode != 0:
            raise common.SetupError(
                "memory_peak.py {} failed: {}".format(name, completed.stderr.strip())
            )
        results.append(json.loads(completed.stdout))
    return results


def format_size(size):
    for unit, scale in (("MiB", MIB), ("KiB", KIB)):
        if size >= scale and size % scale == 0:
            return "{} {}".format(size // scale, unit)
    return "{} B".format(size)


def format_time_us(ns):
    us = ns / 1000.0
    if us >= 100:
        return "{:,.0f}".format(us)
    if us >= 1:
        return "{:.2f}".format(us)
    return "{:.3f}".format(us)


def format_ratio(value):
    if value >= 100:
        return "{:.0f}x".format(value)
    if value >= 10:
        return "{:.1f}x".format(value)
    return "{:.2f}x".format(value)


def bytes_table(results):
    by_key = {(r["method"], r["size"]): r for r in results}
    references = common.PEERS + (common.FLOOR,)
    header = ["method", "size", "us/call", "min us", "GB/s"]
    header += ["/" + name for name in references] + ["IQR", "faults"]
    rows = []
    for r in results:
        row = [
            r["method"],
            format_size(r["size"]),
            format_time_us(r["median_ns"]),
            format_time_us(r["min_ns"]),
            "-" if r["gb_per_s"] is None else "{:.3f}".format(r["gb_per_s"]),
        ]
        for name in references:
            other = by_key.get((name, r["size"]))
            row.append("" if other is None or name == r["method"] else
                       format_ratio(r["median_ns"] / other["median_ns"]))
        row.append("{:.0f}%".format(100.0 * (r["q3_ns"] - r["q1_ns"]) / r["median_ns"]))
        row.append("{:.0f}".format(r["page_faults_per_call"]))
        rows.append(row)
    return render(header, rows, left=2)


def list_table(results):
    by_key = {(r["method"], r["items"]): r for r in results}
    header = ["method", "items", "us/call", "ns/item", "/" + common.BYTES_LIST, "IQR"]
    rows = []
    for r in results:
        other = by_key.get((common.BYTES_LIST, r["items"]))
        rows.append([
            r["method"],
            format_size(r["items"]).replace(" B", ""),
            format_time_us(r["median_ns"]),
            "{:.2f}".format(r["ns_per_item"]),
            "" if r["method"] == common.BYTES_LIST else
            format_ratio(r["median_ns"] / other["median_ns"]),
            "{:.0f}%".format(100.0 * (r["q3_ns"] - r["q1_ns"]) / r["median_ns"]),
        ])
    return render(header, rows, left=2)


def memory_table(results):
    header = ["method", "blob", "baseline MiB", "peak MiB", "extra MiB", "x blob"]
    rows = []
    for r in results:
        rows.append([
            r["method"] + ("" if r["hwm_reset"] else " (upper bound)"),
            format_size(r["size"]),
            "{:.1f}".format(r["baseline_kib"] / 1024.0),
            "{:.1f}".format(r["peak_kib"] / 1024.0),
            "{:.1f}".format(r["extra_bytes"] / float(MIB)),
            "{:.2f}".format(r["multiple"]),
        ])
    return render(header, rows, left=2)


def render(header, rows, left):
    """Columns padded to width; the first `left` columns flush left, the rest flush right."""
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]

    def line(cells):
        out = []
        for i, cell in enumerate(cells):
            out.append(str(cell).ljust(widths[i]) if i < left else str(cell).rjust(widths[i]))
        return "  ".join(out).rstrip()

    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def page_fault_us():
    """What the kernel charges for first touching a fresh anonymous page, best of three.

    Every call that returns a large result gets it from fresh mmap'd memory, so this cost is in
    every method's figure at the large sizes, the floor's included; on virtual machines it can
    be many times what it is on bare metal.
    """
    size = 64 * MIB
    page = mmap.PAGESIZE
    best = None
    for _ in range(3):
        area = mmap.mmap(-1, size)
        start = time.perf_counter_ns()
        for offset in range(0, size, page):
            area[offset] = 1
        elapsed = time.perf_counter_ns() - start
        area.close()
        best = elapsed if best is None else min(best, elapsed)
    return best / 1000.0 / (size // page)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def cpu_flags():
    """The instruction set extensions the module's backends and the peers' care about."""
    wanted = ("aes", "vaes", "pclmulqdq", "sha_ni", "avx2", "avx512f")
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                if line.startswith("flags"):
                    present = set(line.split(":", 1)[1].split())
                    return [flag for flag in wanted if flag in present]
    except OSError:
        pass
    return None


def versions():
    import Crypto
    import cryptography
    import matplotlib

    found = {
        "python": platform.python_version(),
        "python_implementation": platform.python_implementation(),
        "cryptography": cryptography.__version__,
        "pycryptodome": Crypto.__version__,
        "matplotlib": matplotlib.__version__,
    }
    try:
        from importlib.metadata import version

        found["zemo_core"] = version("zemo_core")
    except Exception:  # noqa: BLE001 - a missing dist-info only loses a label
        found["zemo_core"] = None
    try:
        from cryptography.hazmat.backends.openssl.backend import backend

        found["cryptography_openssl"] = backend.openssl_version_text()
    except Exception:  # noqa: BLE001 - the backend's layout differs across versions
        found["cryptography_openssl"] = None
    return found


def plot(path, bytes_results, list_results, meta):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (left, right) = plt.subplots(
        1, 2, figsize=(13, 5.5), gridspec_kw={"width_ratios": [2.2, 1]}
    )
    styles = {
        common.OURS: dict(color="#d62728", marker="o", linewidth=2.4),
        common.CRYPTOGRAPHY: dict(color="#1f77b4", marker="s"),
        common.PYCRYPTODOME: dict(color="#2ca02c", marker="^"),
        common.FLOOR: dict(color="#7f7f7f", marker="", linestyle="--"),
        common.OURS_LIST: dict(color="#d62728", marker="o", linewidth=2.4),
        common.BYTES_LIST: dict(color="#7f7f7f", marker="", linestyle="--"),
    }
    labels = {
        common.FLOOR: "floor: bytes(bytearray)",
        common.CRYPTOGRAPHY: "cryptography (Cipher + PKCS7 unpadder)",
        common.PYCRYPTODOME: "pycryptodome (AES.new + unpad)",
        common.OURS: "zemo_core.decrypt_blob",
    }
    for name in common.METHODS:
        points = [r for r in bytes_results if r["method"] == name and r["size"] > 0]
        if points:
            left.plot(
                [r["size"] for r in points],
                [r["gb_per_s"] for r in points],
                label=labels[name],
                **styles[name]
            )
    left.set_xscale("log", base=2)
    left.set_yscale("log")
    sizes = sorted({r["size"] for r in bytes_results if r["size"] > 0})
    left.set_xticks(sizes)
    left.set_xticklabels([format_size(s) for s in sizes])
    left.set_xlabel("plaintext size, bytes argument (0 B is in the table only)")
    left.set_ylabel("GB/s of plaintext (median, higher is better)")
    left.set_title("Throughput")
    left.grid(True, which="major", alpha=0.35)
    left.grid(True, which="minor", alpha=0.12)
    left.legend(loc="best", fontsize=9)

    for name in common.LIST_METHODS:
        points = [r for r in list_results if r["method"] == name]
        if points:
            right.plot(
                [r["items"] for r in points],
                [r["ns_per_item"] for r in points],
                label=name,
                **styles[name]
            )
    right.set_xscale("log", base=2)
    items = sorted({r["items"] for r in list_results})
    if items:
        right.set_xticks(items)
        right.set_xticklabels([format_size(s).replace(" B", "") for s in items])
    right.set_ylim(bottom=0)
    right.set_xlabel("list length (items)")
    right.set_ylabel("ns per item (median, lower is better)")
    right.set_title("Generic path: list of ints")
    right.grid(True, alpha=0.35)
    right.legend(loc="best", fontsize=9)

    figure.suptitle(
        "zemo_core {} - {} - CPython {}".format(
            meta["versions"].get("zemo_core") or "", meta["cpu_model"], meta["versions"]["python"]
        ),
        fontsize=11,
    )
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few batches only: a smoke run")
    parser.add_argument("--out", metavar="DIR", default=os.path.join(common.ROOT, "build", "bench"),
                        help="where results.json and throughput.png go (default: build/bench)")
    args = parser.parse_args(argv)
    settings = Settings(args.quick)

    def log(message):
        sys.stderr.write(message + "\n")
        sys.stderr.flush()

    started = time.time()
    meta = {
        "cpu_model": cpu_model(),
        "cpu_flags": cpu_flags(),
        "cpu_count": os.cpu_count(),
        "platform": platform.platform(),
        "versions": versions(),
        "quick": settings.quick,
        "budget_seconds_per_cell": settings.budget,
        "load_average_at_start": os.getloadavg(),
        "page_size": mmap.PAGESIZE,
        "page_fault_us": page_fault_us(),
        "started_unix": int(started),
    }
    try:
        passphrase = common.key_passphrase()
        methods = common.make_methods(passphrase)
        log("bytes arguments:")
        bytes_results = bench_bytes(passphrase, methods, settings, log)
        log("list arguments:")
        list_results = bench_lists(passphrase, methods, settings, log)
        log("peak memory (a fresh process per method):")
        memory_results = bench_memory(settings, log)
    except common.SetupError as error:
        log("bench.py: " + str(error))
        return 1
    meta["load_average_at_end"] = os.getloadavg()
    meta["wall_seconds"] = round(time.time() - started, 1)

    os.makedirs(args.out, exist_ok=True)
    json_path = os.path.join(args.out, "results.json")
    png_path = os.path.join(args.out, "throughput.png")
    with open(json_path, "w") as handle:
        json.dump(
            {"machine": meta, "bytes": bytes_results, "list": list_results,
             "memory": memory_results},
            handle,
            indent=1,
        )
        handle.write("\n")
    plot(png_path, bytes_results, list_results, meta)

    print("CPU: {} ({} logical CPUs, {})".format(
        meta["cpu_model"], meta["cpu_count"], " ".join(meta["cpu_flags"] or [])))
    print("CPython {}, cryptography {} ({}), pycryptodome {}, zemo_core {}".format(
        meta["versions"]["python"], meta["versions"]["cryptography"],
        meta["versions"]["cryptography_openssl"], meta["versions"]["pycryptodome"],
        meta["versions"]["zemo_core"]))
    print("load average {:.2f} at start, {:.2f} at end; {:.0f} s{}; first touch of a fresh "
          "page {:.2f} us".format(
              meta["load_average_at_start"][0], meta["load_average_at_end"][0],
              meta["wall_seconds"], " (--quick)" if settings.quick else "",
              meta["page_fault_us"]))
    print()
    print("bytes arguments: median time per call and the fastest batch's; /X = this method's "
          "median over X's;")
    print("IQR = interquartile range of the batches over the median; faults = minor page "
          "faults per call")
    print(bytes_table(bytes_results))
    print()
    print("list of ints as the ciphertext (the generic path), against bytes() of the same list")
    print(list_table(list_results))
    print()
    print("peak resident memory of one call, above the baseline that holds the input; "
          "the result is counted")
    print(memory_table(memory_results))
    print()
    print("wrote {} and {}".format(json_path, png_path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
