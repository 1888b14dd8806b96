#!/usr/bin/env python3
"""Checks the extension library in a built wheel: what it exports, what it runs at load time,
what it needs, how it is hardened, that the key passphrase and its key are in no form in the
wheel, the build log or the build tree, and that the wheel can carry a manylinux tag.

    python -m tools.check_library WHEEL [--log BUILD_LOG] [--tree BUILD_TREE] [--symbols PATH]
                                  [--auditwheel PROGRAM]      (from the project root)

Prints one line per check (ok / FAILED / known limitation) and exits 1 if any check failed.
Reads the ELF file with pyelftools; the platform-tag check needs auditwheel.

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

from elftools.common.exceptions import ELFError
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection
from elftools.elf.sections import NoteSection

from testkit import secret_forms, setting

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
    # The static libgcc of aarch64: asks once whether the processor has the LSE atomics.
    "init_have_lse_atomics": "the compiler runtime's LSE atomics probe (aarch64)",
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
X86_MACHINES = ("EM_X86_64", "EM_386")
AARCH64 = "EM_AARCH64"
ENDBR = (bytes.fromhex("f30f1efa"), bytes.fromhex("f30f1efb"))  # endbr64, endbr32
DF_BIND_NOW, DF_1_NOW = 0x8, 0x1
PF_X = 0x1
X86_FEATURES = {1: "IBT", 2: "SHSTK"}


class Elf:
    """The parts of an ELF file the checks need, read with pyelftools."""

    def __init__(self, path):
        self.path = Path(path)
        with open(self.path, "rb") as file:
            elf = ELFFile(file)
            self.pointer_size = elf.elfclass // 8
            self.machine = elf["e_machine"]
            self.sections = {section.name for section in elf.iter_sections()}
            self.segments = [
                {
                    "type": segment["p_type"],
                    "offset": segment["p_offset"],
                    "vaddr": segment["p_vaddr"],
                    "filesz": segment["p_filesz"],
                    "executable": bool(segment["p_flags"] & PF_X),
                }
                for segment in elf.iter_segments()
            ]
            self.dynamic, self.needed_libraries = {}, []
            dynamic = elf.get_section_by_name(".dynamic")
            for tag in dynamic.iter_tags() if dynamic else ():
                name = tag.entry.d_tag if isinstance(tag.entry.d_tag, str) else str(tag.entry.d_tag)
                self.dynamic.setdefault(name, []).append(tag.entry.d_val)
                if name == "DT_NEEDED":
                    self.needed_libraries.append(tag.needed)
            self.dynamic_symbols = self._dynamic_symbols(elf)
            self.build_id, self.x86_features = notes(elf)
            self.relative = self._relative_relocations(elf)
            self.symbols = symbols_by_address(elf)

    @staticmethod
    def _dynamic_symbols(elf):
        table = elf.get_section_by_name(".dynsym")
        if table is None:
            return []
        versions = {}
        requirements = elf.get_section_by_name(".gnu.version_r")
        if requirements is not None:
            for _, auxiliaries in requirements.iter_versions():
                for auxiliary in auxiliaries:
                    versions[auxiliary["vna_other"]] = auxiliary.name
        version_of = elf.get_section_by_name(".gnu.version")
        symbols = []
        for index, symbol in enumerate(table.iter_symbols()):
            version = ""
            if version_of is not None:
                ndx = version_of.get_symbol(index).entry["ndx"]
                version = versions.get(ndx, "") if isinstance(ndx, int) else ""
            symbols.append(
                {
                    "name": symbol.name,
                    "version": version,
                    "value": symbol["st_value"],
                    "type": symbol["st_info"]["type"][len("STT_") :],
                    # GNU_UNIQUE is STB_LOOS to pyelftools.
                    "bind": {"STB_LOOS": "UNIQUE"}.get(
                        symbol["st_info"]["bind"], symbol["st_info"]["bind"][len("STB_") :]
                    ),
                    "defined": symbol["st_shndx"] != "SHN_UNDEF",
                }
            )
        return symbols

    @staticmethod
    def _relative_relocations(elf):
        """{address: value} of the dynamic relocations that store a load-relative address."""
        found = {}
        for section in elf.iter_sections():
            if not isinstance(section, RelocationSection) or not section.name.startswith(".rel"):
                continue
            for relocation in section.iter_relocations():
                if relocation["r_info_sym"] == 0 and relocation.is_RELA():
                    found[relocation["r_offset"]] = relocation["r_addend"]
        return found

    def dynamic_number(self, tag):
        values = self.dynamic.get("DT_" + tag)
        return values[0] if values else None

    def needed(self):
        return list(self.needed_libraries)

    def imports(self):
        return {s["name"] for s in self.dynamic_symbols if not s["defined"] and s["name"]}

    def read(self, address, size):
        """The bytes at a virtual address, from the file's loaded segments."""
        for segment in self.segments:
            if (
                segment["type"] == "PT_LOAD"
                and segment["vaddr"] <= address < segment["vaddr"] + segment["filesz"]
            ):
                with open(self.path, "rb") as file:
                    file.seek(segment["offset"] + address - segment["vaddr"])
                    return file.read(size)
        return b""

    def pointers_at(self, address, count):
        """The addresses stored in a table of pointers, as the loader will see them: from the
        dynamic relocations where the file has them, else from the file contents."""
        data = self.read(address, count * self.pointer_size)
        pointers = []
        for i in range(count):
            offset = address + i * self.pointer_size
            raw = data[i * self.pointer_size : (i + 1) * self.pointer_size]
            stored = int.from_bytes(raw, "little") if raw else 0
            pointers.append(self.relative.get(offset, stored))
        return pointers


def notes(elf):
    """(build ID in hex or None, set of the x86 CET features the file is marked with)."""
    build_id, features = None, set()
    for section in elf.iter_sections():
        if not isinstance(section, NoteSection):
            continue
        for note in section.iter_notes():
            if note["n_type"] == "NT_GNU_BUILD_ID":
                build_id = note["n_desc"]
            elif note["n_type"] == "NT_GNU_PROPERTY_TYPE_0":
                for prop in note["n_desc"]:
                    if prop["pr_type"] == "GNU_PROPERTY_X86_FEATURE_1_AND":
                        features |= {n for bit, n in X86_FEATURES.items() if prop["pr_data"] & bit}
    return build_id, features


def symbols_by_address(elf):
    """Address -> names from the full symbol table; empty for a stripped file."""
    table = {}
    symtab = elf.get_section_by_name(".symtab")
    for symbol in symtab.iter_symbols() if symtab is not None else ():
        if symbol["st_shndx"] != "SHN_UNDEF" and symbol.name:
            table.setdefault(symbol["st_value"], []).append(symbol.name)
    return table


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
            other = Elf(candidate)
        except (ELFError, OSError):
            continue
        if other.build_id == elf.build_id and other.symbols:
            return other
    return None


def check_initialisers(elf, symbols_from):
    count = (elf.dynamic_number("INIT_ARRAYSZ") or 0) // elf.pointer_size
    if "PREINIT_ARRAY" in elf.dynamic:
        return FAILED, "static initialisers", "the library has a .preinit_array"
    names = elf.symbols
    source = "its own symbol table"
    if not names:
        unstripped = find_unstripped(elf, symbols_from)
        if unstripped is not None:
            names = unstripped.symbols
            source = "the symbols of " + unstripped.path.name + " (same build ID)"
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
    if elf.machine == AARCH64 and not any(n.startswith("libgcc_s") for n in elf.needed()):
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
    relro = any(s["type"] == "PT_GNU_RELRO" for s in elf.segments)
    now = bool(
        any(f & DF_BIND_NOW for f in elf.dynamic.get("DT_FLAGS", []))
        or any(f & DF_1_NOW for f in elf.dynamic.get("DT_FLAGS_1", []))
    )
    if relro and now:
        return OK, "full RELRO", "GNU_RELRO segment, BIND_NOW"
    missing = [what for what, have in (("GNU_RELRO segment", relro), ("BIND_NOW", now)) if not have]
    return FAILED, "full RELRO", "missing " + " and ".join(missing)


def check_stack(elf):
    stacks = [s for s in elf.segments if s["type"] == "PT_GNU_STACK"]
    if not stacks:
        return (
            FAILED,
            "non-executable stack",
            "no GNU_STACK segment (the loader then makes it executable)",
        )
    if stacks[0]["executable"]:
        return FAILED, "non-executable stack", "GNU_STACK is executable"
    return OK, "non-executable stack", "GNU_STACK not executable"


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
    try:
        return {"IBT", "SHSTK"} <= Elf(path).x86_features
    except (ELFError, OSError):
        return None


# What a function built with -mbranch-protection=standard starts with: paciasp (also a BTI
# landing pad) or bti c, little-endian.
AARCH64_LANDING_PADS = (bytes.fromhex("3f2303d5"), bytes.fromhex("5f2403d5"))


AARCH64_FEATURES = {1: "BTI", 2: "PAC"}
# GNU_PROPERTY_AARCH64_FEATURE_1_AND, by name where pyelftools knows it.
AARCH64_FEATURE_PROPERTY = ("GNU_PROPERTY_AARCH64_FEATURE_1_AND", 0xC0000000)


def aarch64_features(path):
    """The set of BTI and PAC that an aarch64 file is marked with."""
    features = set()
    with open(path, "rb") as file:
        for section in ELFFile(file).iter_sections():
            if not isinstance(section, NoteSection):
                continue
            for note in section.iter_notes():
                if note["n_type"] != "NT_GNU_PROPERTY_TYPE_0":
                    continue
                for prop in note["n_desc"]:
                    if prop["pr_type"] in AARCH64_FEATURE_PROPERTY:
                        features |= {
                            n for bit, n in AARCH64_FEATURES.items() if prop["pr_data"] & bit
                        }
    return features


def entry_instruction(elf, module):
    """The first four bytes of the exported entry point, or None without one."""
    entry = next(
        (s for s in elf.dynamic_symbols if s["defined"] and s["name"] == "PyInit_" + module), None
    )
    return None if entry is None else elf.read(entry["value"], 4)


def check_branch_protection(elf, module):
    """The aarch64 counterpart of CET: BTI and PAC, reported the same way."""
    features = aarch64_features(elf.path)
    if {"BTI", "PAC"} <= features:
        return OK, "BTI/PAC", "marked BTI, PAC"
    if entry_instruction(elf, module) not in AARCH64_LANDING_PADS:
        return (
            FAILED,
            "BTI/PAC",
            "not marked, and the entry point has no landing pad: built without"
            " -mbranch-protection",
        )
    return (
        LIMITATION,
        "BTI/PAC",
        "not marked (an input object of the toolchain, such as the C library's start files, is"
        " unmarked); our code has PAC/BTI landing pads",
    )


def check_cet(elf, module):
    if elf.machine == AARCH64:
        return check_branch_protection(elf, module)
    if elf.machine not in X86_MACHINES:
        return OK, "CET", "not applicable on " + elf.machine
    if {"IBT", "SHSTK"} <= elf.x86_features:
        return OK, "CET", "marked " + ", ".join(sorted(elf.x86_features))
    # Whether our code was compiled for CET shows on a stripped file too: the exported entry
    # point starts with an IBT landing pad.
    if entry_instruction(elf, module) not in ENDBR:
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


def key_passphrase():
    """The key passphrase as the build reads it, or (None, why)."""
    try:
        return setting.key_passphrase(), "the passphrase setting"
    except setting.SettingError as error:
        return None, str(error)


# Shorter than this, a passphrase turns up in any binary by chance, and searching says nothing.
MIN_SEARCHABLE = 6


# The one file that may hold the passphrase, masked: the header the configure step writes.
MASKED_HEADER = "blob_key_passphrase.inc"


def check_passphrase(files):
    """The passphrase and its key in every form a slip would leave (testkit/secret_forms.py) are in
    none of `files`: the wheel's contents and the wheel itself, the build logs, and every file of
    the build tree but the masked header (the cache, generated files, objects, the library)."""
    passphrase, source = key_passphrase()
    if passphrase is None:
        return FAILED, "passphrase absent", source
    if len(passphrase) < MIN_SEARCHABLE:
        return (
            LIMITATION,
            "passphrase absent",
            "the passphrase (%d bytes) is too short to search for" % len(passphrase),
        )
    forms = secret_forms.forms(passphrase)
    found = []
    searched = [Path(p) for p in files if Path(p).name != MASKED_HEADER]
    for path in searched:
        data = path.read_bytes()
        found += [
            "%s in %s" % (form, path.name) for form, secret in forms.items() if secret in data
        ]
    if found:
        return FAILED, "passphrase absent", "found " + "; ".join(found[:8])
    return (
        OK,
        "passphrase absent",
        "none of %d forms of the passphrase and key in %d files (from %s)"
        % (len(forms), len(searched), source),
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
        "--tree",
        type=Path,
        action="append",
        default=[],
        help="a build tree whose files (but the masked header) to search for the passphrase",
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
        missing_logs = [p for p in args.log if not p.is_file()]
        missing_logs += [p for p in args.tree if not p.is_dir()]
        tree_files = sorted(
            p for tree in args.tree if tree.is_dir() for p in tree.rglob("*") if p.is_file()
        )
        results = [
            check_exports(elf, module),
            check_initialisers(elf, args.symbols),
            check_dependencies(elf),
            check_relro(elf),
            check_stack(elf),
            check_stack_protector(elf),
            check_fortify(elf),
            check_cet(elf, module),
            check_passphrase(
                wheel_files + [args.wheel] + [p for p in args.log if p.is_file()] + tree_files
            ),
            check_platform_tag(args.wheel, args.auditwheel),
        ]
        for log in missing_logs:
            results.append((FAILED, "passphrase absent", "%s does not exist" % log))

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
