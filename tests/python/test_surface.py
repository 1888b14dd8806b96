"""What the module shows to Python: its attributes, its one function, and its single import."""

import inspect
import os
import subprocess
import sys
import textwrap
import types

import zemo_core


def test_module_attributes():
    assert type(zemo_core.__all__) is list
    assert zemo_core.__all__ == ["decrypt_blob"]
    assert zemo_core.__doc__ == ""
    assert zemo_core.__name__ == "zemo_core"


def test_public_names_are_only_decrypt_blob():
    # The fault class is created on first need and kept out of the module on purpose.
    assert not hasattr(zemo_core, "InternalFault")
    public = [name for name in dir(zemo_core) if not name.startswith("_")]
    assert public == ["decrypt_blob"]


def test_function_attributes():
    function = zemo_core.decrypt_blob
    assert type(function) is types.BuiltinFunctionType
    assert function.__name__ == "decrypt_blob"
    assert function.__self__ is zemo_core
    assert function.__module__ == "zemo_core"
    assert function.__text_signature__ == "(ciphertext, iv)"
    assert function.__doc__ is None


def test_introspected_signature():
    parameters = inspect.signature(zemo_core.decrypt_blob).parameters
    assert list(parameters) == ["ciphertext", "iv"]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters.values())
    assert all(p.default is inspect.Parameter.empty for p in parameters.values())


SECOND_IMPORT = textwrap.dedent(
    """
    import sys
    import zemo_core

    first = zemo_core
    ciphertext, iv, plaintext = (bytes.fromhex(arg) for arg in sys.argv[1:4])
    del sys.modules["zemo_core"]
    for attempt in range(2):
        try:
            import zemo_core
        except ImportError as error:
            assert type(error) is ImportError, type(error)
            print(error.args)
        else:
            raise SystemExit("a second initialisation was accepted")
        assert "zemo_core" not in sys.modules
    assert first.decrypt_blob(ciphertext, iv) == plaintext
    assert first.decrypt_blob(iv=iv, ciphertext=ciphertext) == plaintext
    print("first module works")
    """
)


def test_second_initialisation_is_refused(encrypt):
    plaintext = b"still decrypts after a refused import"
    ciphertext, iv = encrypt(plaintext)
    # A subprocess, because the refusal lasts for the whole process.
    run = subprocess.run(
        [sys.executable, "-c", SECOND_IMPORT, ciphertext.hex(), iv.hex(), plaintext.hex()],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert run.returncode == 0, run.stderr
    refusal = repr(("zemo_core can be initialised only once per interpreter process",))
    assert run.stdout.splitlines() == [refusal, refusal, "first module works"]
    assert run.stderr == ""
