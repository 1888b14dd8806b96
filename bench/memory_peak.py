#!/usr/bin/env python3
"""Peak resident memory of one decryption of a large blob, as a multiple of the blob's size.

    python -m bench.memory_peak METHOD SIZE_BYTES      (from the project root; prints JSON)

METHOD is one of zemo_core, cryptography, pycryptodome, floor. bench.py runs this once per
method, each in a fresh interpreter, so that no method inherits the heap another one grew.

How it measures, all from /proc/self/status (Linux):

1. Import everything, make the plaintext, its blob (with `cryptography`) and the method's
   arguments, keep only a SHA-256 digest of the plaintext, free the rest and collect garbage.
   Building the input costs memory of its own (the padder and the encryptor each return a copy),
   and none of that must count.
2. Reset the kernel's high-water mark to the current resident size by writing "5" to
   /proc/self/clear_refs (Linux 4.0 and later), then read VmRSS: the baseline, which holds the
   input the caller already has.
3. One call. Read VmHWM: the most memory resident at any moment since the reset, which covers
   every temporary buffer the call made and freed, not only what is left when it returns.
4. Report (VmHWM - baseline) / SIZE_BYTES. The returned plaintext is counted (it is alive when
   VmHWM is read), so the floor, which only copies the plaintext once, shows about 1.0 and a
   method can be read as "how many plaintext-sized buffers did it hold at once".

Where the reset is refused, the baseline is VmRSS read just before the call and the peak is
VmHWM after it, with "hwm_reset": false in the output: then the figure is only an upper bound,
since the peak may date from building the input. Allocations this large go straight to mmap in
glibc's malloc and CPython's allocator, so freed buffers leave the resident set and the figures
are not blurred by heap reuse; page granularity (4 KiB) is nothing against hundreds of MiB.
"""

import gc
import hashlib
import json
import sys

from bench import common


def status_kib(field):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise common.SetupError("/proc/self/status has no {} line".format(field))


def reset_high_water_mark():
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
    except OSError:
        return False
    return True


def measure(method, size):
    passphrase = common.key_passphrase()
    function = common.make_methods(passphrase)[method]
    case = common.Case(passphrase, size)
    args = common.arguments(method, case)
    digest = hashlib.sha256(case.plaintext).digest()
    # Keep only the method's own input alive: the plaintext and the other method's input go.
    del case
    gc.collect()

    reset = reset_high_water_mark()
    baseline_kib = status_kib("VmRSS")
    result = function(*args)
    peak_kib = status_kib("VmHWM")

    if type(result) is not bytes or len(result) != size or hashlib.sha256(result).digest() != digest:
        raise common.SetupError("{} did not return the plaintext".format(method))
    return {
        "method": method,
        "size": size,
        "baseline_kib": baseline_kib,
        "peak_kib": peak_kib,
        "extra_bytes": (peak_kib - baseline_kib) * 1024,
        "multiple": (peak_kib - baseline_kib) * 1024.0 / size,
        "hwm_reset": reset,
    }


def main(argv):
    if len(argv) != 3 or argv[1] not in common.METHODS:
        sys.stderr.write(
            "usage: memory_peak.py {{{}}} SIZE_BYTES\n".format(",".join(common.METHODS))
        )
        return 2
    try:
        size = int(argv[2])
        if size <= 0:
            raise ValueError
    except ValueError:
        sys.stderr.write("memory_peak.py: SIZE_BYTES must be a positive integer\n")
        return 2
    try:
        report = measure(argv[1], size)
    except common.SetupError as error:
        sys.stderr.write("memory_peak.py: {}\n".format(error))
        return 1
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
