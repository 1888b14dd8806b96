// Blob decryption under the key passphrase that this build was made with.
#pragma once

#include <cstdint>
#include <span>

#include "cipher/blob_cipher.hpp"

namespace zemo::module {

// The passphrase is stored masked in the library file, never as one run of its bytes, and is
// in clear only for the length of this call, in a buffer wiped before it returns.
cipher::BlobResult decrypt_under_build_passphrase(std::span<const std::uint8_t> ciphertext,
                                                  std::span<const std::uint8_t> iv);

}  // namespace zemo::module
