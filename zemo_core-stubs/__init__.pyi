from typing import List, Sequence, SupportsIndex, Union

__all__: List[str]

_ByteSequence = Union[bytes, bytearray, memoryview, Sequence[SupportsIndex]]

def decrypt_blob(ciphertext: _ByteSequence, iv: _ByteSequence) -> bytes:
    """Decrypts an AES-256-CBC blob under the key built into the module.

    Raises TypeError or OverflowError for arguments that are not byte sequences, and
    RuntimeError("Invalid IV") or RuntimeError("Decrypt fail") for a bad IV or blob.
    """
    ...
