"""What a blob decryption leaves behind: core dumps taken after a call, searched for the key.

For every AES and SHA-256 backend this processor runs (through tools/residue/residue_probe.cpp,
which calls the blob cipher with the backends it is given), and for the module itself as a Python
process imports it, three calls are made in fresh processes: a blob that decrypts, one whose
padding is wrong, and a large one (past the size where streaming stores start). After each call
the process waits; `gcore` dumps it, registers and all memory, and the dump is searched for

- the derived key, whole and in every 8-byte slice;
- every AES-256 encryption round key, and every 16-byte piece of the backend's own schedule
  (the decryption round keys in its layout, bitsliced for the software one);
- the final SHA-256 state words as they sit in a register or in memory on a little-endian
  machine, and in the ABEF / CDGH halves the SHA extensions keep them in;
- in the module's case, the passphrase (the library holds it masked only).

Any of them found fails the check, with where it was found (the register notes, or the memory
mapping). The blobs are made by `openssl enc`, not by our code.

Usage: python -m tools.residue.check --probe BINARY --python PYTHON --out DIR   (from the root)
  PYTHON is an interpreter that imports the module; the passphrase it was built with comes from
  the build's own setting in the environment (BLOB_KEY_PASSPHRASE_FILE or BLOB_KEY_PASSPHRASE).
"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

from testkit import setting

LARGE_SIZE = 9 * 1024 * 1024 + 5  # past the 8 MiB streaming threshold, and a partial last block

# --- AES-256 key expansion (FIPS 197, 5.2), to know the round keys without asking our code.


def _sbox():
    box = [0] * 256
    p = q = 1
    while True:
        p = p ^ ((p << 1) & 0xFF) ^ (0x1B if p & 0x80 else 0)
        q ^= q << 1
        q ^= q << 2
        q ^= q << 4
        q &= 0xFF
        if q & 0x80:
            q ^= 0x09
        x = q ^ ((q << 1 | q >> 7) & 0xFF) ^ ((q << 2 | q >> 6) & 0xFF)
        x ^= ((q << 3 | q >> 5) & 0xFF) ^ ((q << 4 | q >> 4) & 0xFF)
        box[p] = x ^ 0x63
        if p == 1:
            break
    box[0] = 0x63
    return box


SBOX = _sbox()


def aes256_round_keys(key):
    words = [key[4 * i : 4 * i + 4] for i in range(8)]
    rcon = 1
    for i in range(8, 60):
        t = words[i - 1]
        if i % 8 == 0:
            t = bytes(SBOX[b] for b in t[1:] + t[:1])
            t = bytes([t[0] ^ rcon]) + t[1:]
            rcon = (rcon << 1) ^ (0x11B if rcon & 0x80 else 0)
        elif i % 8 == 4:
            t = bytes(SBOX[b] for b in t)
        words.append(bytes(a ^ b for a, b in zip(words[i - 8], t)))
    return [b"".join(words[4 * r : 4 * r + 4]) for r in range(15)]


# --- The patterns.


def secret_forms(key, schedule_hex_list):
    """(label, bytes) pairs for the key in every form named in the module docstring."""
    forms = [("key", key)]
    forms += [("key[%d:%d]" % (i, i + 8), key[i : i + 8]) for i in range(0, 32, 4)]
    forms += [("round key %d" % r, rk) for r, rk in enumerate(aes256_round_keys(key))]
    state = struct.unpack(">8I", key)  # the final state is the digest, word by word
    native = struct.pack("<8I", *state)
    forms += [("SHA-256 state words (native)", native)]
    forms += [("SHA-256 state words %d-%d (native)" % (i, i + 3), native[4 * i : 4 * i + 16]) for i in (0, 2, 4)]
    a, b, c, d, e, f, g, h = state
    forms += [("SHA-256 ABEF", struct.pack("<4I", f, e, b, a)), ("SHA-256 CDGH", struct.pack("<4I", h, g, d, c))]
    for name, schedule_hex in schedule_hex_list:
        schedule = bytes.fromhex(schedule_hex)
        # 16-byte pieces where they carry enough to say something (the AES-NI layout: one round
        # key each); the bitsliced layout's bytes take only a few values, so its round keys are
        # searched as whole 64-byte slabs. Constant slabs (unused room) are left out.
        for at in range(0, len(schedule), 16):
            piece = schedule[at : at + 16]
            if len(set(piece)) >= 8:
                forms.append(("%s schedule bytes %d-%d" % (name, at, at + 16), piece))
        for at in range(0, len(schedule), 64):
            slab = schedule[at : at + 64]
            if len(set(slab)) > 1 and all(len(set(slab[i : i + 16])) < 8 for i in range(0, 64, 16)):
                forms.append(("%s schedule bytes %d-%d" % (name, at, at + 64), slab))
    return forms


# --- Core files.


def core_regions(core):
    """(file offset, size, what) for the notes and each loaded segment of an ELF core file."""
    if core[:4] != b"\x7fELF" or core[4] != 2:
        raise SystemExit("not a 64-bit ELF core file")
    phoff, = struct.unpack_from("<Q", core, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", core, 0x36)
    regions = []
    for i in range(phnum):
        p_type, _, offset, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", core, phoff + i * phentsize)
        if p_type == 4:
            regions.append((offset, filesz, "register and process notes", None))
        elif p_type == 1:
            regions.append((offset, filesz, "memory", vaddr))
    return regions


def mapping_name(maps, address):
    for line in maps.splitlines():
        fields = line.split()
        start, end = (int(x, 16) for x in fields[0].split("-"))
        if start <= address < end:
            return fields[5] if len(fields) > 5 else "anonymous"
    return "unmapped"


def search(core, maps, forms):
    regions = core_regions(core)
    found = []
    for label, pattern in forms:
        at = core.find(pattern)
        if at < 0:
            continue
        where = "outside any segment"
        for offset, size, what, vaddr in regions:
            if offset <= at < offset + size:
                if vaddr is None:
                    where = what
                else:
                    address = vaddr + at - offset
                    where = "memory at 0x%x (%s)" % (address, mapping_name(maps, address))
                break
        found.append("%s, in %s" % (label, where))
    return found


def dump_after_call(command, out_dir, name, env=None):
    """Runs `command` until it prints its "ready" line, dumps it, lets it end. Returns the
    ready line, the core's bytes and the process's memory map."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        ready = proc.stdout.readline().decode().strip()
        if not ready.startswith("ready "):
            raise SystemExit("%s: no ready line (got %r)" % (name, ready))
        with open("/proc/%d/maps" % proc.pid) as f:
            maps = f.read()
        prefix = os.path.join(out_dir, name)
        subprocess.run(["gcore", "-o", prefix, str(proc.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        path = "%s.%d" % (prefix, proc.pid)
        with open(path, "rb") as f:
            core = f.read()
        os.remove(path)
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
    if proc.returncode != 0:
        raise SystemExit("%s: exit code %d" % (name, proc.returncode))
    return ready, core, maps


def make_blobs(key, directory):
    """(case, ciphertext path, iv hex, expected ready line) for the three calls."""
    iv = os.urandom(16)
    cases = []
    for case, plaintext, padded in (
        ("success", os.urandom(100), True),
        # Decrypts to a last byte of 0: no valid padding, whatever came before.
        ("padding-failure", os.urandom(95) + b"\0", False),
        ("large", os.urandom(LARGE_SIZE), True),
    ):
        plain_path = os.path.join(directory, case + ".plain")
        blob_path = os.path.join(directory, case + ".blob")
        with open(plain_path, "wb") as f:
            f.write(plaintext)
        command = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex(), "-in", plain_path,
                   "-out", blob_path]
        if not padded:
            command.append("-nopad")
        subprocess.run(command, check=True)
        expected = "ready plaintext %d" % len(plaintext) if padded else "ready Decrypt fail 0"
        cases.append((case, blob_path, iv.hex(), expected))
    return cases


MODULE_SCRIPT = r"""
import ctypes, sys, zemo_core
# As in the probe: let gcore attach where Yama limits ptrace to ancestors (PR_SET_PTRACER, any).
ctypes.CDLL(None).prctl(0x59616D61, ctypes.c_ulong(-1), 0, 0, 0)
with open(sys.argv[1], "rb") as f:
    blob = f.read()
try:
    outcome = "plaintext %d" % len(zemo_core.decrypt_blob(blob, bytes.fromhex(sys.argv[2])))
except RuntimeError as error:
    outcome = "%s 0" % error
sys.stdout.write("ready %s\n" % outcome)
sys.stdout.flush()
sys.stdin.read()
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--probe", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    # The build's setting, read as the build reads it.
    try:
        passphrase = setting.key_passphrase()
    except setting.SettingError as error:
        sys.exit("residue check: {}".format(error))
    key = hashlib.sha256(passphrase).digest()

    listing = subprocess.run([args.probe, "backends"], check=True, capture_output=True, text=True).stdout
    backends = {"aes": [], "sha": []}
    for line in listing.splitlines():
        kind, name, runs = line.split()
        if runs == "yes":
            backends[kind].append(name)
        else:
            print("residue: %s backend %s does not run on this processor: not checked" % (kind, name))
    schedules = {
        name: subprocess.run([args.probe, "schedule", name, key.hex()], check=True, capture_output=True,
                             text=True).stdout.strip()
        for name in backends["aes"]
    }
    # Every AES backend with the fastest SHA-256 one, and every SHA-256 backend with the fastest
    # AES one: each backend runs at least once.
    pairs = [(aes, backends["sha"][0]) for aes in backends["aes"]]
    pairs += [(backends["aes"][0], sha) for sha in backends["sha"][1:]]

    failures = []
    dumps = 0
    with tempfile.TemporaryDirectory(dir=args.out) as work:
        # For the probe, which takes the passphrase from a file: the owner's only, and gone with
        # the folder at the end.
        passphrase_path = os.path.join(work, "passphrase")
        with os.fdopen(os.open(passphrase_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(passphrase)
        cases = make_blobs(key, work)
        runs = [
            (
                "%s+%s" % (aes, sha),
                [args.probe, "decrypt", aes, sha, passphrase_path],
                secret_forms(key, [(aes, schedules[aes])]),
            )
            for aes, sha in pairs
        ]
        # The module picks its backends itself; every schedule of a backend that runs here is
        # searched, and the passphrase too.
        module_forms = secret_forms(key, list(schedules.items()))
        module_forms += [("passphrase", passphrase), ("passphrase[0:16]", passphrase[:16])]
        runs.append(("module", [args.python, "-c", MODULE_SCRIPT], module_forms))
        for name, command, forms in runs:
            for case, blob_path, iv_hex, expected in cases:
                ready, core, maps = dump_after_call(command + [blob_path, iv_hex], work, "%s-%s" % (name, case))
                dumps += 1
                if ready != expected:
                    failures.append("%s, %s: the call gave %r, expected %r" % (name, case, ready, expected))
                found = search(core, maps, forms)
                status = "clean" if not found else "FOUND %d" % len(found)
                print("residue: %-22s %-16s %6.1f MiB core, %d patterns: %s" % (name, case, len(core) / 2**20, len(forms), status))
                failures += ["%s, %s: %s" % (name, case, f) for f in found]
    if failures:
        print("\n".join("  " + f for f in failures))
        print("residue: FAILED (%d findings in %d core dumps)" % (len(failures), dumps))
        return 1
    print("residue: PASSED (%d core dumps after success, padding failure and large calls: no key, round key, "
          "SHA-256 state or passphrase)" % dumps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
