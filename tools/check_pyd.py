#!/usr/bin/env python3
"""Checks the Windows build of the module (zemo_core.pyd): it exports PyInit_zemo_core alone,
imports only python3.dll and DLLs that every Windows 8 with a CPython 3.8+ has, is marked for
ASLR with a 64-bit address space and for a non-executable data segment, and does not hold the
key passphrase in the clear.

    python -m tools.check_pyd PYD [--objdump PROGRAM]      (from the project root)

Prints one line per check and exits 1 if any failed. Reads the PE headers with MinGW's objdump
(the OBJDUMP environment variable or --objdump overrides it).
"""

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

from testkit import setting

OK = "ok"
FAILED = "FAILED"

# System DLLs of Windows 8 and later. The C runtime is msvcrt.dll (MinGW) or the UCRT's
# api-ms-win-crt-* sets (MSVC, Zig), which CPython 3.8+ for Windows itself needs and installs.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "bcrypt.dll", "ucrtbase.dll",
               "vcruntime140.dll"}
UCRT_SET = re.compile(r"^api-ms-win-crt-[a-z0-9-]+\.dll$")

# IMAGE_DLLCHARACTERISTICS_*: the bits the module must carry.
REQUIRED_CHARACTERISTICS = {
    0x0020: "HIGH_ENTROPY_VA",
    0x0040: "DYNAMIC_BASE",
    0x0100: "NX_COMPAT",
}

MIN_SEARCHABLE = 6


def headers(pyd, objdump):
    return subprocess.run([objdump, "-p", str(pyd)], check=True, capture_output=True,
                          text=True).stdout


def exports(text):
    names = []
    in_table = False
    for line in text.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
            continue
        if in_table:
            match = re.match(r"^\s+\[\s*\d+\]\s+(\S+)$", line)
            if not match:
                break
            names.append(match.group(1))
    return names


def check_exports(text):
    names = exports(text)
    if names == ["PyInit_zemo_core"]:
        return OK, "one export", "PyInit_zemo_core"
    return FAILED, "one export", "exports: " + (", ".join(names) or "none")


def check_imports(text):
    dlls = re.findall(r"^\s*DLL Name: (\S+)$", text, re.MULTILINE)
    if "python3.dll" not in [d.lower() for d in dlls]:
        return FAILED, "imports", "python3.dll is not imported: " + ", ".join(dlls)
    foreign = [d for d in dlls if d.lower() != "python3.dll" and d.lower() not in SYSTEM_DLLS
               and not UCRT_SET.match(d.lower())]
    if foreign:
        return FAILED, "imports", "not a Windows 8 system DLL: " + ", ".join(foreign)
    return OK, "imports", ", ".join(dlls)


def check_characteristics(text):
    match = re.search(r"^DllCharacteristics\s+([0-9a-fA-F]+)$", text, re.MULTILINE)
    if not match:
        return FAILED, "hardening marks", "no DllCharacteristics in the headers"
    value = int(match.group(1), 16)
    missing = [name for bit, name in REQUIRED_CHARACTERISTICS.items() if not value & bit]
    if missing:
        return FAILED, "hardening marks", "0x%04x lacks %s" % (value, ", ".join(missing))
    return OK, "hardening marks", "0x%04x: %s" % (value,
                                                  ", ".join(REQUIRED_CHARACTERISTICS.values()))


def check_passphrase(pyd):
    try:
        passphrase = setting.key_passphrase()
    except setting.SettingError as error:
        return FAILED, "passphrase absent", str(error)
    if len(passphrase) < MIN_SEARCHABLE:
        return FAILED, "passphrase absent", "too short (%d bytes) to search for" % len(passphrase)
    if passphrase in Path(pyd).read_bytes():
        return FAILED, "passphrase absent", "the passphrase stands in the clear in " + pyd.name
    return OK, "passphrase absent", "not in " + pyd.name


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pyd", type=Path)
    parser.add_argument("--objdump", default=os.environ.get("OBJDUMP", "x86_64-w64-mingw32-objdump"))
    args = parser.parse_args()
    text = headers(args.pyd, args.objdump)
    results = [check_exports(text), check_imports(text), check_characteristics(text),
               check_passphrase(args.pyd)]
    for status, what, detail in results:
        print("%-8s %-18s %s" % (status, what, detail))
    return 1 if any(status == FAILED for status, _, _ in results) else 0


if __name__ == "__main__":
    sys.exit(main())
