"""How the configure step takes the BLOB_KEY_PASSPHRASE setting, and how it refuses a bad one.

Each case configures the project in a scratch folder (nothing is compiled) and reads back the
header that the configure step generates, unmasking it the way the library does.
"""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETTING_VARIABLES = ("BLOB_KEY_PASSPHRASE", "BLOB_KEY_PASSPHRASE_FILE")


def configure(tmp_path, env_extra=(), defines=()):
    env = {k: v for k, v in os.environ.items() if k not in SETTING_VARIABLES}
    env.update(dict(env_extra))
    build = tmp_path / "build"
    command = ["cmake", "-S", ROOT, "-B", str(build), "-DPython_EXECUTABLE=" + sys.executable]
    command += ["-D" + d for d in defines]
    run = subprocess.run(command, env=env, capture_output=True, text=True)
    return run, build


def generated_passphrase(build):
    """The passphrase the library would unmask from the generated header."""
    text = (build / "generated" / "blob_key_passphrase.inc").read_text()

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
    # (file content or None, environment value or None, expected passphrase)
    (b"correct horse battery staple!!", None, b"correct horse battery staple!!"),
    (b"with a newline\n", None, b"with a newline"),
    (b"with crlf\r\n", None, b"with crlf"),
    (None, "from ; the $ environment", b"from ; the $ environment"),
    (b" spaces count ", None, b" spaces count "),
]


@pytest.mark.parametrize("content, value, expected", ACCEPTED)
def test_accepted_forms(tmp_path, content, value, expected):
    env = setting(tmp_path, content, value)
    run, build = configure(tmp_path, env)
    assert run.returncode == 0, run.stderr
    assert generated_passphrase(build) == expected
    # A secret: not in what the configure step prints, nor in the cache it leaves.
    assert expected.decode() not in run.stdout + run.stderr
    assert expected.decode() not in (build / "CMakeCache.txt").read_text()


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


def test_missing_file_is_named(tmp_path):
    missing = str(tmp_path / "nowhere.txt")
    run, _ = configure(tmp_path, {"BLOB_KEY_PASSPHRASE_FILE": missing})
    assert run.returncode != 0
    assert "does not exist" in run.stderr and "nowhere.txt" in run.stderr
