// Blob decryption: key = SHA-256(passphrase), AES-256-CBC, PKCS#7 unpadding.
//
// A blob is the AES-256-CBC encryption of the PKCS#7-padded plaintext, with a 16-byte IV that
// travels beside it. There is no header, length field or authentication tag, so the padding is
// the only check on the decrypted data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "cipher/aes.hpp"
#include "cipher/secure_wipe.hpp"
#include "cipher/sha256.hpp"

namespace zemo::cipher {

inline constexpr std::size_t blob_iv_size = 16;

enum class BlobError {
  invalid_iv,    // the IV is not exactly 16 bytes
  decrypt_fail,  // no whole blocks, or the padding is wrong: deliberately not told apart
};

// "Invalid IV" or "Decrypt fail": the messages callers see, fixed and without detail.
const char* blob_error_message(BlobError error) noexcept;

using BlobResult = std::variant<SecretBytes, BlobError>;

using Aes256Key = SecretArray<aes256_key_size>;

// The AES-256 key of a passphrase: its SHA-256 digest, taken over exactly its bytes.
void derive_key(std::span<const std::uint8_t> passphrase, const Sha256Backend& sha,
                Aes256Key& key) noexcept;

// Decrypts a blob under an AES-256 key. The IV is checked before the ciphertext is looked at.
// Throws std::bad_alloc when the working buffer cannot be had.
BlobResult decrypt_blob_with_key(std::span<const std::uint8_t, aes256_key_size> key,
                                 std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> iv, const AesBackend& aes);

// Decrypts a blob under the key derived from `passphrase`, on the given backends.
BlobResult decrypt_blob(std::span<const std::uint8_t> passphrase,
                        std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> iv,
                        const AesBackend& aes, const Sha256Backend& sha);

// The same on the backends that the CPU probe picks.
inline BlobResult decrypt_blob(std::span<const std::uint8_t> passphrase,
                               std::span<const std::uint8_t> ciphertext,
                               std::span<const std::uint8_t> iv) {
  return decrypt_blob(passphrase, ciphertext, iv, aes_backend(), sha256_backend());
}

}  // namespace zemo::cipher
