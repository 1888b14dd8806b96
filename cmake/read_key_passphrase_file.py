"""Reads the key passphrase file for the configure step (cmake/KeyPassphrase.cmake).

    read_key_passphrase_file.py PATH LIMIT

Prints at most LIMIT bytes of the file, in hex, and exits 0; or prints why the file cannot
serve, without any of its content, and exits 1. Only a regular file is read: a device or a pipe
could block or never end. It is opened without blocking first and checked on the open handle,
so a file swapped for a pipe between a check and the open cannot hang the configure step.
"""

import os
import stat
import sys


def read_bounded(path, limit):
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        handle = os.open(path, flags)
    except (FileNotFoundError, NotADirectoryError):
        return None, "does not exist"
    except IsADirectoryError:
        return None, "is a directory, not a regular file"
    except OSError as error:
        return None, "is unreadable ({})".format(error.strerror)
    try:
        mode = os.fstat(handle).st_mode
        if stat.S_ISDIR(mode):
            return None, "is a directory, not a regular file"
        if not stat.S_ISREG(mode):
            return None, "is not a regular file"
        chunks, left = [], limit
        while left > 0:
            chunk = os.read(handle, left)
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks), None
    except OSError as error:
        return None, "is unreadable ({})".format(error.strerror)
    finally:
        os.close(handle)


def main():
    data, reason = read_bounded(sys.argv[1], int(sys.argv[2]))
    if data is None:
        sys.stdout.write(reason)
        return 1
    sys.stdout.write(data.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
