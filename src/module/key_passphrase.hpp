// Blob decryption under the key passphrase that this build was made with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "cipher/blob_cipher.hpp"

namespace zemo::module {

// Opens `decryption` under the key passphrase on the backends the CPU probe picks. The
// passphrase is stored masked in the library file, never as one run of its bytes, and is in
// clear only inside this call, in a buffer wiped before it returns.
std::optional<cipher::BlobError> open_under_key_passphrase(cipher::BlobDecryption& decryption,
                                                           std::span<const std::uint8_t> ciphertext,
                                                           std::span<const std::uint8_t> iv);

}  // namespace zemo::module
