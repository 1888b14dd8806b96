"""Decrypts a blob made by tools/make_blob.py and prints its plaintext."""
import sys

import zemo_core


def main(blob_path: str) -> None:
    with open(blob_path, "rb") as f:
        ciphertext = f.read()
    with open(blob_path + ".iv", "rb") as f:
        iv = f.read()
    plaintext = zemo_core.decrypt_blob(ciphertext, iv)
    sys.stdout.write(plaintext.decode("utf-8"))


if __name__ == "__main__":
    main(sys.argv[1])
