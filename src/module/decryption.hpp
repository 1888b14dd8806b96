// The last step of decrypt_blob: converted arguments to the plaintext `bytes`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "module/expected.hpp"
#include "module/py_ref.hpp"

namespace zemo::module {

// Decrypts `ciphertext` under the key passphrase into a new `bytes` of the plaintext's exact
// size, or the RuntimeError ("Invalid IV", "Decrypt fail") or MemoryError that stops it. Runs no
// Python code.
//
// A file of its own, so that its frame (the key schedule and the blocks it works on, most of
// a kilobyte) is never part of the handler's: the handler's frame stays on the stack while an
// argument's Python code runs, which may call decrypt_blob again, level upon level.
Expected<PyRef> decrypt_to_bytes(std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> iv);

}  // namespace zemo::module
