# Type-checked against the installed wheel by mypy and pyright (make typecheck), never run.
# Each refused call carries an ignore comment for its checker's own rule; both checkers are run
# so that an ignore no longer needed is an error, so each line below is a call the stub refuses.
from typing import List

from typing_extensions import assert_type

from zemo_core import decrypt_blob

items: List[int] = [0] * 16
assert_type(decrypt_blob(b"\x00" * 32, bytearray(16)), bytes)
assert_type(decrypt_blob(ciphertext=memoryview(b""), iv=items), bytes)
assert_type(decrypt_blob(range(16), iv=(1, 2)), bytes)

decrypt_blob("text", b"\x00" * 16)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
decrypt_blob(b"")  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
decrypt_blob(b"", b"", key=b"")  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
