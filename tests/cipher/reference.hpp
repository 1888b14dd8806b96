// An independent implementation to check against: OpenSSL's EVP interface (reference_openssl.cpp),
// or Windows' own CNG API where OpenSSL is not at hand (reference_bcrypt.cpp). Blobs for the
// decryption tests are made here, and digests of arbitrary messages are taken here, so that a
// mistake in our own code cannot be repeated by the code that produced the expected answer.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

#include "vectors.hpp"

namespace zemo::cipher::reference {

using vectors::Bytes;

Bytes sha256(std::span<const std::uint8_t> message);

enum class Padding { pkcs7, none };

// AES-256-CBC encryption. With Padding::none the plaintext must be whole blocks, which lets a
// test lay out the final block (and any malformed padding) itself.
Bytes aes256_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> plaintext, Padding padding);

// What every implementation of aes256_cbc_encrypt refuses, before it calls its library.
inline void check_encrypt_arguments(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> plaintext, Padding padding) {
  if (key.size() != 32 || iv.size() != 16) throw std::invalid_argument("bad key or IV size");
  if (padding == Padding::none && plaintext.size() % 16 != 0) {
    throw std::invalid_argument("unpadded plaintext must be whole blocks");
  }
}

}  // namespace zemo::cipher::reference
