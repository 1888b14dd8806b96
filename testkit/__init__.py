"""What the project's checks share: the tests, the soak, the benchmarks and the fuzz seed maker.

- setting: the build's passphrase setting, read the way the configure step reads it.
- reference: the independent AES-256-CBC encryptor and decryptor (the `cryptography` package).
- messages: the module's fixed exception messages.
- outcomes: the expected-outcome model of a call, and exact checks of an exception.
- hostile: argument objects that run Python code while the module converts them.
- cases: the case tables that the tests parametrise over and the soak repeats.

The package is found as a top-level import from the project root: pytest puts the root on the
path for its conftest.py, and the soak, the benchmarks and the seed maker run with `python -m`
from there. Nothing here imports zemo_core, so the importer decides which module is under test.
"""
