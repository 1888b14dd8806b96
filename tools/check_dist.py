#!/usr/bin/env python3
"""Checks a source distribution: that it holds what it takes to build and test offline and
nothing else, that a wheel built from it passes the test suite, and (--reproducible) that
rebuilding gives the same bytes.

    check_dist.py SDIST --work DIR [--reproducible]

Run with the tools venv's interpreter: it builds with that venv's scikit-build-core, without
build isolation and without any package index, so that a build needing anything beyond the
sdist and the toolchain fails. The key passphrase comes from the usual setting in the
environment (BLOB_KEY_PASSPHRASE_FILE or BLOB_KEY_PASSPHRASE), as for every build.

- contents: every file that git tracks or would track is in the sdist, except the CI entry
  point; nothing else is, apart from the metadata file PKG-INFO.
- from the sdist: a wheel built from the unpacked sdist; the sdist's own Python test suite, in a
  fresh venv of this interpreter, against that wheel.
- --reproducible, instead of the test suite: the wheel's entries dated SOURCE_DATE_EPOCH; the
  sdist unpacked again elsewhere, at another depth and with other file times, and built again
  later: the same SHA-256 for the library and for the wheel. Then a build under another
  passphrase, the longest the build takes: a different library and wheel, and a call with it
  on a thread with a small stack.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SETTING_VARIABLES = ("BLOB_KEY_PASSPHRASE", "BLOB_KEY_PASSPHRASE_FILE")
# In the repository but not in the sdist: the CI entry point installs machine packages.
LEFT_OUT = (".ci/",)
# Never in an sdist, whatever git says: build trees, venvs and the repository at the top, and
# caches anywhere.
FORBIDDEN_TOP = {"build", "dist", ".git"}
FORBIDDEN_ANYWHERE = {"__pycache__", ".pytest_cache", ".hypothesis"}


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def run(command, **options):
    started = time.monotonic()
    result = subprocess.run([str(c) for c in command], **options)
    if result.returncode != 0:
        fail("%s exited with %d" % (" ".join(map(str, command[:4])), result.returncode))
    return time.monotonic() - started


def sdist_members(sdist):
    with tarfile.open(sdist) as archive:
        names = [m.name for m in archive.getmembers() if m.isfile()]
    top = {n.split("/", 1)[0] for n in names}
    if len(top) != 1:
        fail("the sdist should hold one top folder, holds %s" % sorted(top))
    return {n.split("/", 1)[1] for n in names}


def repository_files():
    """What git tracks or would track in the checkout; None outside a git checkout."""
    try:
        listed = subprocess.run(
            ["git", "-C", str(ROOT), "ls-files", "--cached", "--others", "--exclude-standard"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return {n for n in listed.splitlines() if (ROOT / n).is_file()}


def check_contents(sdist):
    members = sdist_members(sdist)
    forbidden = sorted(
        m
        for m in members
        if m.split("/")[0] in FORBIDDEN_TOP
        or m.startswith(".venv")
        or FORBIDDEN_ANYWHERE & set(m.split("/"))
        or m.endswith(".pyc")
    )
    if forbidden:
        fail("the sdist holds what it must not: %s" % ", ".join(forbidden[:10]))
    expected = repository_files()
    if expected is None:
        print("contents: nothing forbidden (not a git checkout: not compared with the repository)")
        return
    expected = {n for n in expected if not n.startswith(LEFT_OUT)} | {"PKG-INFO"}
    missing, extra = sorted(expected - members), sorted(members - expected)
    if missing or extra:
        fail("the sdist differs from the repository: missing %s; extra %s" % (missing, extra))
    print(
        "contents: the %d files of the repository (but %s), and PKG-INFO"
        % (len(expected) - 1, ", ".join(LEFT_OUT))
    )


def unpack(sdist, where):
    where.mkdir(parents=True)
    with tarfile.open(sdist) as archive:
        top = archive.getmembers()[0].name.split("/", 1)[0]
        if hasattr(tarfile, "data_filter"):
            archive.extractall(where, filter="data")
        else:
            archive.extractall(where)
    return where / top


def build_wheel(source, work, env):
    """Builds a wheel from `source` offline, in build trees under `work`; returns its path."""
    out = work / "wheel"
    seconds = run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "--quiet",
            "--no-deps",
            "--no-build-isolation",
            "--no-index",
            "--wheel-dir",
            out,
            "--config-settings=build-dir=%s" % (work / "build"),
            source,
        ],
        env=env,
    )
    wheels = sorted(out.glob("zemo_core-*-cp38-abi3-*.whl"))
    if len(wheels) != 1:
        fail("expected one cp38-abi3 wheel in %s, found %s" % (out, [w.name for w in wheels]))
    print("built %s from %s in %.1f s" % (wheels[0].name, source, seconds))
    return wheels[0]


def digests(wheel):
    """(SHA-256 of the wheel, SHA-256 of the library in it)."""
    with zipfile.ZipFile(wheel) as archive:
        libraries = [
            n for n in archive.namelist() if "/" not in n and (".so" in n or n.endswith(".pyd"))
        ]
        if len(libraries) != 1:
            fail("expected one library at the top of %s, found %s" % (wheel.name, libraries))
        library = hashlib.sha256(archive.read(libraries[0])).hexdigest()
    return hashlib.sha256(wheel.read_bytes()).hexdigest(), library


def run_test_suite(source, wheel, work):
    venv = work / "venv"
    run([sys.executable, "-m", "venv", venv])
    python = venv / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
    run([python, "-m", "pip", "install", "--quiet", "-r", source / "tests/python/requirements.txt"])
    run([python, "-m", "pip", "install", "--quiet", "--no-deps", wheel])
    # From the sdist's tests folder, so that its tests and tools are the ones that run; any
    # non-zero exit fails, pytest's "no tests collected" (5) included.
    seconds = run(
        [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "."], cwd=source / "tests/python"
    )
    print("the sdist's test suite passed on the wheel built from it in %.1f s" % seconds)


def check_archive_times(wheel, epoch):
    """Every entry of the wheel dated SOURCE_DATE_EPOCH (to the zip format's two seconds)."""
    if not epoch:
        print("archive times: SOURCE_DATE_EPOCH not set, not compared")
        return
    wanted = time.gmtime(int(epoch))[:6]
    with zipfile.ZipFile(wheel) as archive:
        wrong = [
            (i.filename, i.date_time)
            for i in archive.infolist()
            if abs(time.mktime(i.date_time + (0, 0, -1)) - time.mktime(wanted + (0, 0, -1))) > 2
        ]
    if wrong:
        fail("wheel entries not dated SOURCE_DATE_EPOCH=%s %s: %s" % (epoch, wanted, wrong[:3]))
    print(
        "archive times: every entry dated SOURCE_DATE_EPOCH (%04d-%02d-%02d %02d:%02d:%02d UTC)"
        % wanted
    )


def check_reproducible(sdist, work, first_wheel, env):
    # Another folder, at another depth, and every file a day older, built later on.
    source = unpack(sdist, work / "again" / "somewhere" / "else")
    day_ago = time.time() - 86400
    for path in source.rglob("*"):
        os.utime(path, (day_ago, day_ago))
    second_wheel = build_wheel(source, work / "again", env)
    first, second = digests(first_wheel), digests(second_wheel)
    if first != second:
        fail(
            "two builds of one sdist differ: wheel %s / %s, library %s / %s"
            % (first[0], second[0], first[1], second[1])
        )
    print("reproducible: wheel %s, library %s, in two folders at two times" % second)

    # The other passphrase is the longest the build takes, so that the same build shows a call
    # to fit a small thread stack with it.
    other_env = {k: v for k, v in env.items() if k not in SETTING_VARIABLES}
    other_env["BLOB_KEY_PASSPHRASE"] = "".join(chr(0x21 + i % 94) for i in range(LONGEST))
    other_wheel = build_wheel(source, work / "other", other_env)
    other = digests(other_wheel)
    if other[0] == first[0] or other[1] == first[1]:
        fail(
            "a build under another passphrase gives the same %s"
            % ("library" if other[1] == first[1] else "wheel")
        )
    print("another passphrase: wheel %s, library %s" % other)
    check_small_stack(other_wheel, work / "other" / "installed")


# The longest passphrase the build takes (cmake/KeyPassphrase.cmake), and a thread stack that a
# call with it must fit: a small one, as embedders and thread pools set.
LONGEST = 1024
SMALL_STACK = 64 * 1024
SMALL_STACK_CALL = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import zemo_core
outcome = []
def call():
    try:
        zemo_core.decrypt_blob(bytes(32), bytes(16))
    except RuntimeError as error:
        outcome.append(str(error))
threading.stack_size(%d)
thread = threading.Thread(target=call)
thread.start()
thread.join()
sys.exit(0 if outcome == ["Decrypt fail"] or outcome == [] else 1)
""" % SMALL_STACK


def check_small_stack(wheel, where):
    """A call, which derives the key from the passphrase whatever the blob, on a thread with a
    small stack, in a child process, so that a stack overflow shows as its crash."""
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(where)
    result = subprocess.run([sys.executable, "-c", SMALL_STACK_CALL, str(where)])
    if result.returncode != 0:
        fail(
            "a call on a %d KiB thread stack with a %d-byte passphrase ended with %d"
            % (SMALL_STACK // 1024, LONGEST, result.returncode)
        )
    print(
        "a call on a %d KiB thread stack with the %d-byte passphrase: no overflow"
        % (SMALL_STACK // 1024, LONGEST)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sdist", type=Path)
    parser.add_argument("--work", type=Path, required=True, help="scratch folder (emptied)")
    parser.add_argument(
        "--reproducible",
        action="store_true",
        help="also rebuild elsewhere and compare, and build under another passphrase",
    )
    args = parser.parse_args()
    if not args.sdist.is_file():
        parser.error("no sdist at %s" % args.sdist)
    if not any(os.environ.get(v) for v in SETTING_VARIABLES):
        parser.error("set BLOB_KEY_PASSPHRASE_FILE or BLOB_KEY_PASSPHRASE, as for a build")
    shutil.rmtree(args.work, ignore_errors=True)
    env = dict(os.environ)

    check_contents(args.sdist)
    source = unpack(args.sdist, args.work / "first")
    wheel = build_wheel(source, args.work / "first", env)
    if args.reproducible:
        check_archive_times(wheel, env.get("SOURCE_DATE_EPOCH"))
        check_reproducible(args.sdist, args.work, wheel, env)
    else:
        run_test_suite(source, wheel, args.work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
