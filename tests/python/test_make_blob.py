"""tools/make_blob.py: its blobs decrypt through the module, and it reads the passphrase the way
the build does without ever showing it."""

import os
import subprocess
import sys

import pytest

from testkit import reference
from tools import make_blob
from zemo_core import decrypt_blob

SCRIPT = make_blob.__file__


def run_tool(args, env_passphrase=None):
    env = dict(os.environ)
    env.pop("BLOB_KEY_PASSPHRASE", None)
    if env_passphrase is not None:
        env["BLOB_KEY_PASSPHRASE"] = env_passphrase
    return subprocess.run(
        [sys.executable, SCRIPT] + [str(a) for a in args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
    )


@pytest.mark.parametrize("length", [0, 1, 15, 16, 17, 100, 4096])
def test_encrypt_round_trips_through_the_module(passphrase, key, length):
    plaintext = os.urandom(length)
    ciphertext, iv = make_blob.encrypt(plaintext, passphrase)
    assert len(iv) == 16
    assert decrypt_blob(ciphertext, iv) == plaintext
    assert reference.decrypt(key, ciphertext, iv) == plaintext


def test_each_blob_gets_a_fresh_iv(passphrase):
    ivs = {make_blob.encrypt(b"same", passphrase)[1] for _ in range(8)}
    assert len(ivs) == 8


@pytest.mark.parametrize(
    "source, ending",
    [("file", b""), ("file", b"\n"), ("file", b"\r\n"), ("env", None)],
    ids=["file", "file with LF", "file with CRLF", "environment"],
)
def test_command_line(tmp_path, passphrase, source, ending):
    plaintext = os.urandom(1000)
    (tmp_path / "in").write_bytes(plaintext)
    output = tmp_path / "out"
    if source == "file":
        (tmp_path / "pass").write_bytes(passphrase + ending)
        run = run_tool(["--passphrase-file", tmp_path / "pass", tmp_path / "in", output])
    else:
        run = run_tool(["--passphrase-env", tmp_path / "in", output], passphrase.decode("ascii"))
    assert run.returncode == 0, run.stderr
    iv = (tmp_path / "out.iv").read_bytes()
    assert len(iv) == 16
    assert run.stdout == iv.hex().encode("ascii") + os.linesep.encode("ascii")
    assert passphrase not in run.stdout + run.stderr
    assert decrypt_blob(output.read_bytes(), iv) == plaintext


@pytest.mark.parametrize(
    "content, reason",
    [
        (b"", b"is empty"),
        (b"\n", b"is empty"),
        (b"{p}\n\n", b"not printable ASCII (byte {n})"),  # only one line ending is dropped
        (b"{p}\r", b"not printable ASCII (byte {n})"),
        (b"{p}\t", b"not printable ASCII (byte {n})"),
        (b"{p}\xc3\xa9", b"not printable ASCII (byte {n})"),
    ],
)
def test_unusable_passphrase_file_is_refused(tmp_path, passphrase, content, reason):
    fill = {b"{p}": passphrase, b"{n}": str(len(passphrase)).encode("ascii")}
    for placeholder, value in fill.items():
        content, reason = content.replace(placeholder, value), reason.replace(placeholder, value)
    (tmp_path / "pass").write_bytes(content)
    (tmp_path / "in").write_bytes(b"data")
    run = run_tool(["--passphrase-file", tmp_path / "pass", tmp_path / "in", tmp_path / "out"])
    assert run.returncode == 2
    assert reason in run.stderr
    assert passphrase not in run.stdout + run.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "args, env_passphrase, reason",
    [
        (["--passphrase-env"], None, b"BLOB_KEY_PASSPHRASE is not set"),
        (["--passphrase-env"], "", b"is empty"),
        (["--passphrase-env"], "caf\u00e9 au lait", b"not printable ASCII (byte 3)"),
        (["--passphrase-file", "missing-file"], None, b"cannot read the passphrase file"),
        ([], None, b"one of the arguments --passphrase-file --passphrase-env is required"),
    ],
)
def test_unusable_passphrase_source_is_refused(tmp_path, args, env_passphrase, reason):
    (tmp_path / "in").write_bytes(b"data")
    run = run_tool(
        args[:1] + [tmp_path / a for a in args[1:]] + [tmp_path / "in", tmp_path / "out"],
        env_passphrase,
    )
    assert run.returncode == 2
    assert reason in run.stderr
    assert not (tmp_path / "out").exists()


def test_without_cryptography_it_says_what_to_install(tmp_path):
    # -S: no site-packages, so no cryptography; the tool's own folder is still on the path.
    message = tmp_path / "message.txt"
    message.write_bytes(b"text")
    result = subprocess.run(
        [sys.executable, "-S", SCRIPT, "--passphrase-env", str(message), str(tmp_path / "out")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=dict(os.environ, BLOB_KEY_PASSPHRASE="demo passphrase"),
    )
    assert result.returncode == 1
    assert result.stderr.decode().endswith("-m pip install cryptography\n"), result.stderr
    assert b"Traceback" not in result.stderr
