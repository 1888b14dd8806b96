#!/usr/bin/env python3
"""Checks the extension library in a built wheel: what it exports, what it runs at load time,
what it needs, how it is hardened, that the key passphrase is nowhere in it, and that the wheel
can carry a manylinux tag.

    python -m tools.check_library WHEEL [--log BUILD_LOG] [--symbols PATH] [--auditwheel PROGRAM]

Prints one line per check (ok / FAILED / known limitation) and exits 1 if any check failed.
Needs binutils (readelf, nm; the READELF and NM environment variables override them) and, for
the platform-tag check, auditwheel.

The library in a wheel is usually stripped. Everything here works on the stripped file except
naming the functions that .init_array runs; --symbols points at the unstripped build output (a
file, or a directory searched for one with the same build ID) so that they can be named too.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

from testkit import setting

OK = "ok"
FAILED = "FAILED"
LIMITATION = "known limitation"

PROJECT_ROOT = Path(__file__).resolve().parent.parent

# Functions in .init_array that come with the toolchain, not with our code. Any other entry is a
# static initialiser of ours: code that runs when the interpreter merely loads the module.
RUNTIME_INITIALISERS = {
    # crtbeginS.o of the C runtime: registers the transactional-memory clone table.
    "frame_dummy": "the C runtime's frame_dummy",
    # The static libstdc++: sets up the emergency pool that lets a throw work when malloc fails.
    "_GLOBAL__sub_I_eh_alloc.cc": "the C++ runtime's exception emergency pool",
}

# C library functions that _FORTIFY_SOURCE can replace with a checked variant.
FORTIFIABLE = frozenset("""
    memcpy memmove mempcpy memset bzero explicit_bzero strcpy stpcpy strncpy stpncpy strcat
    strncat strlcpy strlcat sprintf snprintf vsprintf vsnprintf printf fprintf vprintf vfprintf
    dprintf vdprintf asprintf vasprintf fgets fgets_unlocked fread fread_unlocked read pread
    pread64 readlink readlinkat getcwd getwd realpath recv recvfrom poll ppoll ttyname_r
    getlogin_r gethostname getdomainname confstr getgroups wctomb wcrtomb mbstowcs wcstombs
    mbsrtowcs wcsrtombs mbsnrtowcs wcsnrtombs wmemcpy wmemmove wmempcpy wmemset wcscpy wcpcpy
    wcsncpy wcpncpy wcscat wcsncat swprintf vswprintf wprintf fwprintf vwprintf vfwprintf fgetws
    fgetws_unlocked syslog vsyslog longjmp siglongjmp
    """.split())
# The checked variants: __memcpy_chk and the like, plus the few that glibc names otherwise.
CHECKED_NAME = re.compile(r"^__\w+_chk$|^__(open|open64|openat|openat64|mq_open)_2$")

# ELF machines with Intel CET (IBT landing pads, shadow stack).
X86_MACHINES = ("Advanced Micro Devices X86-64", "Intel 80386")
ENDBR = (bytes.fromhex("f30f1efa"), bytes.fromhex("f30f1efb"))  # endbr64, endbr32


class Elf:
    """The parts of an ELF file the checks need, read with readelf."""

    def __init__(self, path):
        self.path = Path(path)
        header = readelf("-h", path)
        self.is_64 = "ELF64" in header
        self.pointer_size = 8 if self.is_64 else 4
        match = re.search(r"^\s*Machine:\s+(.+?)\s*$", header, re.M)
        self.machine = match.group(1) if match else "unknown"
        self.dynamic = self._dynamic()
        self.segments = self._segments()
        self.sections = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", readelf("-S", path), re.M))
        self.dynamic_symbols = self._dynamic_symbols()
        self.notes = readelf("-n", path)
        match = re.search(r"Build ID:\s*([0-9a-f]+)", self.notes)
        self.build_id = match.group(1) if match else None

    def _dynamic(self):
        entries = {}
        for tag, value in re.findall(
            r"^\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*?)\s*$", readelf("-d", self.path), re.M
        ):
            entries.setdefault(tag, []).append(value)
        return entries

    def _segments(self):
        number = r"(0x[0-9a-f]+)"
        row = re.compile(
            rf"^\s*(\w+)\s+{number}\s+{number}\s+{number}\s+{number}\s+{number}"
            rf"\s+([RWE ]+?)\s+{number}\s*$",
            re.M,
        )
        return [
            {
                "type": m[0],
                "offset": int(m[1], 16),
                "vaddr": int(m[2], 16),
                "filesz": int(m[4], 16),
                "flags": m[6],
            }
            for m in row.findall(readelf("-l", self.path))
        ]

    def _dynamic_symbols(self):
        symbols = []
        row = re.compile(
            r"^\s*\d+:\s+([0-9a-f]+)\s+\S+\s+(\w+)\s+(\w+)\s+(\w+)\s+"
            r"(?:\[[^\]]*\]\s+)?(\w+)\s+(\S+)",
            re.M,
        )
        for value, kind, bind, _visibility, index, name in row.findall(
            readelf("--dyn-syms", self.path)
        ):
            symbols.append(
                {
                    "name": name.split("@")[0],
                    "version": name.split("@")[-1] if "@" in name else "",
                    "value": int(value, 16),
                    "type": kind,
                    "bind": bind,
                    "defined": index != "UND",
                }
            )
        return symbols

    def dynamic_number(self, tag):
        values = self.dynamic.get(tag)
        return int(values[0].split()[0], 0) if values else None

    def needed(self):
        return [
            re.sub(r"^Shared library: \[(.*)\]$", r"\1", value)
            for value in self.dynamic.get("NEEDED", [])
        ]

    def imports(self):
        return {s["name"] for s in self.dynamic_symbols if not s["defined"] and s["name"]}

    def read(self, address, size):
        """The bytes at a virtual address, from the file's loaded segments."""
        for segment in self.segments:
            if (
                segment["type"] == "LOAD"
                and segment["vaddr"] <= address < segment["vaddr"] + segment["filesz"]
            ):
                with open(self.path, "rb") as file:
                    file.seek(segment["offset"] + address - segment["vaddr"])
                    return file.read(size)
        return b""

    def pointers_at(self, address, count):
        """The addresses stored in a table of pointers, as the loader will see them: from the
        dynamic relocations where the file has them, else from the file contents."""
        end = address + count * self.pointer_size
        found = {}
        for line in readelf("-r", self.path).splitlines():
            fields = line.split()
            if (
                len(fields) >= 4
                and re.fullmatch(r"[0-9a-f]+", fields[0])
                and "RELATIVE" in fields[2]
            ):
                offset = int(fields[0], 16)
                if address <= offset < end:
                    found[offset] = int(fields[-1], 16)
        data = self.read(address, count * self.pointer_size)
        pointers = []
        for i in range(count):
            offset = address + i * self.pointer_size
            raw = data[i * self.pointer_size : (i + 1) * self.pointer_size]
            pointers.append(found.get(offset, int.from_bytes(raw, "little") if raw else 0))
        return pointers


def run(command):
    result = subprocess.run(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=dict(os.environ, LC_ALL="C"),
    )
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(map(str, command)), result.stderr.strip()))
    return result.stdout


def readelf(option, path):
    return run([os.environ.get("READELF", "readelf"), "-W", option, str(path)])


def symbol_table(path):
    """Address -> names from the full symbol table; empty for a stripped file."""
    table = {}
    for line in run([os.environ.get("NM", "nm"), "--defined-only", str(path)]).splitlines():
        fields = line.split()
        if len(fields) == 3:
            table.setdefault(int(fields[0], 16), []).append(fields[2])
    return table


# --- the checks: each returns (status, name, detail) --------------------------------------------


def check_exports(elf, module):
    exported = sorted(
        s["name"]
        for s in elf.dynamic_symbols
        if s["defined"] and s["bind"] in ("GLOBAL", "WEAK", "UNIQUE")
    )
    wanted = "PyInit_" + module
    if exported == [wanted]:
        return OK, "exports", wanted + " only"
    return (
        FAILED,
        "exports",
        "should be %s alone, are: %s" % (wanted, ", ".join(exported) or "none"),
    )


def find_unstripped(elf, where):
    """The build output that `elf` was stripped from: same build ID, symbol table kept."""
    if where is None or elf.build_id is None:
        return None
    where = Path(where)
    candidates = (
        [where] if where.is_file() else sorted(where.glob("*.so")) + sorted(where.glob("*/*.so"))
    )
    for candidate in candidates:
        try:
            other = readelf("-n", candidate)
        except RuntimeError:
            continue
        if ("Build ID: " + elf.build_id) in other and symbol_table(candidate):
            return candidate
    return None


def check_initialisers(elf, symbols_from):
    count = (elf.dynamic_number("INIT_ARRAYSZ") or 0) // elf.pointer_size
    if "PREINIT_ARRAY" in elf.dynamic:
        return FAILED, "static initialisers", "the library has a .preinit_array"
    names = symbol_table(elf.path)
    source = "its own symbol table"
    if not names:
        unstripped = find_unstripped(elf, symbols_from)
        if unstripped is not None:
            names = symbol_table(unstripped)
            source = "the symbols of " + unstripped.name + " (same build ID)"
    if names:
        entries = elf.pointers_at(elf.dynamic_number("INIT_ARRAY") or 0, count) if count else []
        described, ours = [], []
        for address in entries:
            at = names.get(address, ["unnamed function at 0x%x" % address])
            known = [RUNTIME_INITIALISERS[n] for n in at if n in RUNTIME_INITIALISERS]
            (described if known else ours).append(known[0] if known else "/".join(at))
        if ours:
            return FAILED, "static initialisers", "run at load time: " + ", ".join(ours)
        return (
            OK,
            "static initialisers",
            "none of ours; .init_array holds %s (named from %s)"
            % (
                ", ".join(described) or "nothing",
                source,
            ),
        )
    # Stripped and no symbols to be had: count. The C runtime brings one entry; the C++ runtime,
    # when linked in (exception tables, but no libstdc++ needed), brings its exception pool.
    allowed = 1
    cxx_runtime_inside = ".gcc_except_table" in elf.sections and not any(
        n.startswith("libstdc++") for n in elf.needed()
    )
    if cxx_runtime_inside:
        allowed += 1
    why = (
        "no --symbols"
        if symbols_from is None
        else "no file of build ID %s in %s" % (elf.build_id, symbols_from)
    )
    detail = "%d .init_array entries, the runtime's allow %d (counted only: stripped, %s)" % (
        count,
        allowed,
        why,
    )
    return (OK if count <= allowed else FAILED), "static initialisers", detail


def check_dependencies(elf):
    allowed = re.compile(r"^(libc\.so\.\d+|ld-linux[-\w.]*\.so\.\d+|ld64\.so\.\d+)$")
    needed = elf.needed()
    extra = [n for n in needed if not allowed.match(n)]
    # A strong reference to a C++ runtime symbol would need a libstdc++ that is not listed. Some
    # __cxa_ functions (__cxa_atexit, __cxa_finalize) are the C library's: those carry its version.
    cxx = sorted(
        s["name"]
        for s in elf.dynamic_symbols
        if not s["defined"]
        and s["bind"] == "GLOBAL"
        and re.match(r"^(_Z|__cxa_|__gxx_)", s["name"])
        and not s["version"].startswith("GLIBC_")
    )
    if extra or cxx:
        problems = []
        if extra:
            problems.append("needs " + ", ".join(extra))
        if cxx:
            problems.append(
                "imports C++ runtime symbols "
                + ", ".join(cxx[:5])
                + (" ..." if len(cxx) > 5 else "")
            )
        return (
            FAILED,
            "dependencies",
            "; ".join(problems) + " (only the C library and its loader may be)",
        )
    return OK, "dependencies", "NEEDED: " + ", ".join(needed)


def check_relro(elf):
    relro = any(s["type"] == "GNU_RELRO" for s in elf.segments)
    flags = " ".join(elf.dynamic.get("FLAGS", []) + elf.dynamic.get("FLAGS_1", []))
    now = "BIND_NOW" in flags or re.search(r"\bNOW\b", flags) is not None
    if relro and now:
        return OK, "full RELRO", "GNU_RELRO segment, BIND_NOW"
    missing = [what for what, have in (("GNU_RELRO segment", relro), ("BIND_NOW", now)) if not have]
    return FAILED, "full RELRO", "missing " + " and ".join(missing)


def check_stack(elf):
    stacks = [s for s in elf.segments if s["type"] == "GNU_STACK"]
    if not stacks:
        return (
            FAILED,
            "non-executable stack",
            "no GNU_STACK segment (the loader then makes it executable)",
        )
    if "E" in stacks[0]["flags"]:
        return FAILED, "non-executable stack", "GNU_STACK is executable"
    return OK, "non-executable stack", "GNU_STACK " + stacks[0]["flags"].replace(" ", "")


def check_stack_protector(elf):
    if "__stack_chk_fail" in elf.imports():
        return OK, "stack protector", "imports __stack_chk_fail"
    return (
        FAILED,
        "stack protector",
        "__stack_chk_fail not imported: built without -fstack-protector",
    )


def check_fortify(elf):
    imports = elf.imports()
    checked = sorted(n for n in imports if CHECKED_NAME.match(n))
    plain = sorted(n for n in imports if n in FORTIFIABLE)
    if checked:
        detail = "checked calls: " + ", ".join(checked)
        if plain:
            detail += (
                "; also unchecked: "
                + ", ".join(plain)
                + " (sizes not known at compile time, or runtime code)"
            )
        return OK, "fortify", detail
    if plain:
        return (
            FAILED,
            "fortify",
            "no checked call, yet imports " + ", ".join(plain) + ": built without _FORTIFY_SOURCE",
        )
    return OK, "fortify", "no fortifiable call imported"


def toolchain_start_files_marked():
    """Whether the C library's crti.o carries the IBT/SHSTK property; None if not found."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        return None
    try:
        path = run([compiler, "-print-file-name=crti.o"]).strip()
    except (RuntimeError, OSError):
        return None
    if not os.path.isabs(path) or not os.path.exists(path):
        return None
    return re.search(r"x86 feature:.*IBT.*SHSTK", readelf("-n", path)) is not None


def check_cet(elf, module):
    if elf.machine not in X86_MACHINES:
        return OK, "CET", "not applicable on " + elf.machine
    match = re.search(r"x86 feature:\s*(.*)", elf.notes)
    features = match.group(1) if match else ""
    if "IBT" in features and "SHSTK" in features:
        return OK, "CET", "marked " + features.strip()
    # Whether our code was compiled for CET shows on a stripped file too: the exported entry
    # point starts with an IBT landing pad.
    entry = next(
        (s for s in elf.dynamic_symbols if s["defined"] and s["name"] == "PyInit_" + module), None
    )
    if entry is None or elf.read(entry["value"], 4) not in ENDBR:
        return (
            FAILED,
            "CET",
            "not marked, and the code has no IBT landing pads: built without -fcf-protection",
        )
    # The linker marks the file only if every input object is marked. The C library's start files
    # (crti.o, crtn.o: the _init and _fini stubs) are linked into every shared object; where the C
    # library was built without CET, they are unmarked and so is every library this toolchain links.
    marked = toolchain_start_files_marked()
    if marked is False:
        return (
            LIMITATION,
            "CET",
            (
                "CET marking is lost by the C library's start files"
                " (the toolchain's crti.o has no IBT/SHSTK property);"
                " our code has IBT landing pads"
            ),
        )
    reason = (
        "an input object is unmarked"
        if marked
        else "the start files of the toolchain were not found"
    )
    return (
        FAILED,
        "CET",
        "not marked though the code has IBT landing pads: %s; link with -Wl,-z,cet-report=warning"
        % reason,
    )


def build_passphrase():
    """The key passphrase as the build reads it, or (None, why)."""
    try:
        return setting.build_passphrase(), "the passphrase setting"
    except setting.SettingError as error:
        return None, str(error)


# Shorter than this, a passphrase turns up in any binary by chance, and searching says nothing.
MIN_SEARCHABLE = 6


def check_passphrase(files):
    passphrase, source = build_passphrase()
    if passphrase is None:
        return FAILED, "passphrase absent", source
    if len(passphrase) < MIN_SEARCHABLE:
        return (
            LIMITATION,
            "passphrase absent",
            "the passphrase (%d bytes) is too short to search for" % len(passphrase),
        )
    found = []
    for path in files:
        if passphrase in Path(path).read_bytes():
            found.append(Path(path).name)
    if found:
        return (
            FAILED,
            "passphrase absent",
            "the passphrase stands in the clear in " + ", ".join(found),
        )
    return (
        OK,
        "passphrase absent",
        "not in %s (from %s)" % (", ".join(Path(p).name for p in files), source),
    )


def check_platform_tag(wheel, auditwheel):
    program = auditwheel or shutil.which("auditwheel")
    if not program:
        return FAILED, "manylinux tag", "auditwheel not found (give --auditwheel)"
    try:
        output = run([program, "show", str(wheel)])
    except (RuntimeError, OSError) as error:
        return FAILED, "manylinux tag", str(error).splitlines()[0]
    match = re.search(r'consistent\s+with\s+the\s+following\s+platform\s+tag:\s+"([^"]+)"', output)
    tag = match.group(1) if match else None
    if tag and tag.startswith("manylinux"):
        return OK, "manylinux tag", "auditwheel: " + tag
    return (
        FAILED,
        "manylinux tag",
        "auditwheel gives " + (tag or "no platform tag") + ": " + " ".join(output.split())[:300],
    )


def library_in(directory):
    libraries = sorted(p for p in Path(directory).iterdir() if p.is_file() and ".so" in p.suffixes)
    if len(libraries) != 1:
        raise SystemExit(
            "expected one extension library at the top of the wheel, found: %s"
            % [p.name for p in libraries]
        )
    return libraries[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wheel", type=Path)
    parser.add_argument(
        "--log",
        type=Path,
        action="append",
        default=[],
        help="a build log to search for the passphrase",
    )
    parser.add_argument(
        "--symbols", type=Path, help="the unstripped library, or a directory holding it"
    )
    parser.add_argument("--auditwheel", help="the auditwheel program (default: from PATH)")
    args = parser.parse_args()
    if not args.wheel.is_file():
        parser.error("no wheel at %s" % args.wheel)

    with tempfile.TemporaryDirectory(prefix="check_library.") as temp:
        with zipfile.ZipFile(args.wheel) as archive:
            archive.extractall(temp)
        library = library_in(temp)
        module = library.name.split(".")[0]
        elf = Elf(library)
        wheel_files = sorted(p for p in Path(temp).rglob("*") if p.is_file())
        missing_logs = [log for log in args.log if not log.is_file()]
        results = [
            check_exports(elf, module),
            check_initialisers(elf, args.symbols),
            check_dependencies(elf),
            check_relro(elf),
            check_stack(elf),
            check_stack_protector(elf),
            check_fortify(elf),
            check_cet(elf, module),
            check_passphrase(wheel_files + [log for log in args.log if log.is_file()]),
            check_platform_tag(args.wheel, args.auditwheel),
        ]
        for log in missing_logs:
            results.append((FAILED, "passphrase absent", "build log %s does not exist" % log))

    print("%s (%s):" % (args.wheel.name, library.name))
    for status, name, detail in results:
        print("  %-16s %s: %s" % (status, name, detail))
    failed = [name for status, name, _ in results if status == FAILED]
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
