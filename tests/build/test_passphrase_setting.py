"""How the configure step takes the BLOB_KEY_PASSPHRASE setting, and how it refuses a bad one.

Each case configures the project in a scratch folder (nothing is compiled) and reads back the
header that the configure step generates, unmasking it the way the library does.
"""

import ctypes
import hashlib
import os
import re
import stat
import subprocess
import sys

import pytest

from testkit import secret_forms

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETTING_VARIABLES = ("BLOB_KEY_PASSPHRASE", "BLOB_KEY_PASSPHRASE_FILE")
HEADER = os.path.join("generated", "blob_key_passphrase.inc")
# The longest passphrase the build takes (cmake/KeyPassphrase.cmake says why).
MAX_SIZE = 1024


def configure(tmp_path, env_extra=(), defines=(), build_name="build", **options):
    env = {k: v for k, v in os.environ.items() if k not in SETTING_VARIABLES}
    env.update(dict(env_extra))
    build = tmp_path / build_name
    command = ["cmake", "-S", ROOT, "-B", str(build), "-DPython_EXECUTABLE=" + sys.executable]
    command += ["-D" + d for d in defines]
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120, **options)
    return run, build


def generated_passphrase(build):
    """The passphrase the library would unmask from the generated header."""
    text = (build / HEADER).read_text()

    def array(name):
        body = re.search(name + r"\[\] = \{([^}]*)\}", text).group(1)
        return [int(x, 16) for x in re.findall(r"0x[0-9a-fA-F]+", body)]

    mask, masked = array("key_passphrase_mask"), array("key_passphrase_masked")
    assert len(mask) == len(masked)
    assert all(m & 0x0F and m & 0xF0 for m in mask), "a mask nibble is zero"
    return bytes(a ^ b for a, b in zip(mask, masked))


def write(tmp_path, content):
    path = tmp_path / "passphrase.txt"
    path.write_bytes(content)
    return str(path)


def setting(tmp_path, content, value):
    """The environment of a case: a passphrase file with `content`, and/or the value itself."""
    env = {}
    if content is not None:
        env["BLOB_KEY_PASSPHRASE_FILE"] = write(tmp_path, content)
    if value is not None:
        env["BLOB_KEY_PASSPHRASE"] = value
    return env


ACCEPTED = [
    # (file content or None, environment value or None, expected passphrase). Every 8 bytes of
    # each hold a random-looking run, so that no slice of one turns up in a build file by chance.
    (b"k7Q horse x9L staple m2Z!!", None, b"k7Q horse x9L staple m2Z!!"),
    (b"r8T v2N newline\n", None, b"r8T v2N newline"),
    (b"c5J h1W crlf\r\n", None, b"c5J h1W crlf"),
    (None, "f3K ; q6B $ y9D env", b"f3K ; q6B $ y9D env"),
    (b" s4R spaces t7M ", None, b" s4R spaces t7M "),
]


def leaks(build, run, passphrase):
    """The forms of the secret found in the configure step's output and in every file it left
    other than the masked header (the cache, the configure log, generated files)."""
    places = {"the configure output": (run.stdout + run.stderr).encode()}
    for path in build.rglob("*"):
        if path.is_file() and path != build / HEADER:
            places[str(path.relative_to(build))] = path.read_bytes()
    return [
        "{} in {}".format(form, place)
        for form, secret in secret_forms.forms(passphrase).items()
        for place, data in places.items()
        if secret in data
    ]


@pytest.mark.parametrize("content, value, expected", ACCEPTED)
def test_accepted_forms(tmp_path, content, value, expected):
    env = setting(tmp_path, content, value)
    run, build = configure(tmp_path, env)
    assert run.returncode == 0, run.stderr
    assert generated_passphrase(build) == expected
    # A secret: in no form in what the configure step prints or leaves behind.
    assert leaks(build, run, expected) == []


def test_longest_passphrase_is_taken_and_one_byte_more_refused(tmp_path):
    longest = bytes(0x21 + i % 94 for i in range(MAX_SIZE))
    run, build = configure(tmp_path, setting(tmp_path, longest + b"\r\n", None))
    assert run.returncode == 0, run.stderr
    assert generated_passphrase(build) == longest
    too_long = (
        setting(tmp_path, longest + b"x", None),
        {"BLOB_KEY_PASSPHRASE": "x" * (MAX_SIZE + 1)},
    )
    for env in too_long:
        run, _ = configure(tmp_path, env, build_name="refused")
        assert run.returncode != 0
        assert "BLOB_KEY_PASSPHRASE: " in run.stderr
        assert "longer than {} bytes".format(MAX_SIZE) in " ".join(run.stderr.split())


def test_same_passphrase_same_header_and_another_passphrase_another_mask(tmp_path):
    # The mask comes from the passphrase, so that builds repeat; it must still vary with it.
    headers = []
    for name, value in (("a", "one passphrase"), ("b", "one passphrase"), ("c", "two passphrase")):
        run, build = configure(tmp_path, {"BLOB_KEY_PASSPHRASE": value}, build_name=name)
        assert run.returncode == 0, run.stderr
        headers.append((build / HEADER).read_text())
    assert headers[0] == headers[1]
    masks = [re.search(r"mask\[\] = \{([^}]*)\}", h).group(1) for h in headers]
    assert masks[0] != masks[2]
    # Derived under a label of its own: the mask, stored in the library, is not the key.
    mask = bytes(int(x, 16) for x in re.findall(r"0x[0-9a-fA-F]+", masks[0]))
    assert mask != hashlib.sha256(b"one passphrase").digest()[: len(mask)]


def test_generated_header_is_readable_by_its_owner_only(tmp_path):
    path = write(tmp_path, b"a passphrase in a file anyone may read")
    os.chmod(path, 0o644)
    old_umask = os.umask(0o022)
    try:
        run, build = configure(tmp_path, {"BLOB_KEY_PASSPHRASE_FILE": path})
    finally:
        os.umask(old_umask)
    assert run.returncode == 0, run.stderr
    assert stat.S_IMODE((build / HEADER).stat().st_mode) == 0o600
    assert stat.S_IMODE((build / "generated").stat().st_mode) == 0o700


def test_cmake_variable_wins_over_environment(tmp_path):
    path = write(tmp_path, b"from the cmake variable")
    env = {"BLOB_KEY_PASSPHRASE": "from the environment"}
    run, build = configure(tmp_path, env, ["BLOB_KEY_PASSPHRASE_FILE=" + path])
    assert run.returncode == 0, run.stderr
    assert generated_passphrase(build) == b"from the cmake variable"


REFUSED = [
    ("unset", None, None, "not set"),
    ("empty file", b"", None, "is empty"),
    ("only a line ending", b"\n", None, "is empty"),
    ("empty value", None, "", "is empty"),
    ("tab", b"a\tb", None, "not printable ASCII"),
    ("non-ASCII", "caf\u00e9".encode("utf-8"), None, "not printable ASCII"),
    ("bare CR", b"abc\r", None, "not printable ASCII"),
    ("two line endings", b"abc\n\n", None, "not printable ASCII"),
]


@pytest.mark.parametrize("what, content, value, reason", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_settings_stop_the_configure_step(tmp_path, what, content, value, reason):
    env = setting(tmp_path, content, value)
    run, _ = configure(tmp_path, env)
    assert run.returncode != 0
    assert "BLOB_KEY_PASSPHRASE: " in run.stderr and reason in run.stderr


def without_permission_override():
    """For a child run as root: drop the capabilities that let root read any file, so that a
    file's permission bits bind it as they bind everyone else."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2
    for capability in (cap_dac_override, cap_dac_read_search):
        if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
            os._exit(121)


def unreadable_file(tmp_path):
    path = write(tmp_path, b"cannot be read")
    os.chmod(path, 0)
    return path


def fifo(tmp_path):
    if not hasattr(os, "mkfifo"):
        pytest.skip("no named pipes here")
    path = str(tmp_path / "pipe")
    os.mkfifo(path)
    return path


def device(tmp_path):
    endless = "/dev/zero"  # a read without bound would never finish
    if not os.path.exists(endless):
        pytest.skip("no " + endless + " here")
    return endless


# Files that cannot serve: each refused quickly (a hang fails by timeout) and worded for what it is.
BAD_FILES = [
    ("missing", lambda tmp_path: str(tmp_path / "nowhere.txt"), "does not exist"),
    ("directory", lambda tmp_path: str(tmp_path), "is a directory, not a regular file"),
    ("endless device", device, "is not a regular file"),
    ("named pipe", fifo, "is not a regular file"),
    ("unreadable", unreadable_file, "is unreadable (Permission denied)"),
]


@pytest.mark.parametrize("what, make, reason", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_a_file_that_cannot_serve_is_refused_for_what_it_is(tmp_path, what, make, reason):
    path = make(tmp_path)
    options = {}
    if what == "unreadable" and hasattr(os, "geteuid") and os.geteuid() == 0:
        options["preexec_fn"] = without_permission_override
    run, _ = configure(tmp_path, {"BLOB_KEY_PASSPHRASE_FILE": path}, build_name="b", **options)
    if run.returncode == 121:
        pytest.skip("cannot drop root's file-permission override here")
    message = " ".join(run.stderr.split())
    assert run.returncode != 0
    assert "BLOB_KEY_PASSPHRASE: the file named by the environment variable" in message
    assert "BLOB_KEY_PASSPHRASE_FILE {}: {}".format(reason, path) in message
