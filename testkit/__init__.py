"""What the project's checks share: the tests, the soak, the benchmarks and the fuzz seed maker.

- setting: the build's passphrase setting, read the way the configure step reads it.
- secret_forms: the forms of the passphrase and its key that the build checks search for.
- reference: the independent AES-256-CBC encryptor and decryptor (the `cryptography` package).
- messages: the module's fixed exception messages.
- outcomes: the expected-outcome model of a call, and exact checks of an exception.
- hostile: argument objects that run Python code while the module converts them.
- cases: the case tables that the tests parametrise over and the soak repeats.

The package is found as a top-level import from the project root: pytest puts the root on the
path for the conftest.py there (the suites and the soak), and the benchmarks, the seed maker and
the checkers run with `python -m` from the root. A venv needs nothing installed for it
beyond what its users import anyway: the `cryptography` package for `reference`, the standard
library for the rest. Nothing here imports zemo_core: the importer decides which module is
under test.
"""
