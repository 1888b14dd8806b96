// Blob decryption: key = SHA-256(passphrase), AES-256-CBC, PKCS#7 unpadding.
//
// A blob is the AES-256-CBC encryption of the PKCS#7-padded plaintext, with a 16-byte IV that
// travels beside it. There is no header, length field or authentication tag, so the padding is
// the only check on the decrypted data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

using Aes256Key = SecretArray<aes256_key_size>;
static_assert(aes256_key_size == sha256_digest_size);

// The AES-256 key of a passphrase: its SHA-256 digest, taken over exactly its bytes, written
// straight into `key`.
void derive_key(std::span<const std::uint8_t> passphrase, const Sha256Backend& sha,
                Aes256Key& key) noexcept;

// One blob's decryption in two steps, so that the plaintext can be written straight into memory
// of exactly its size that the caller obtains in between (the result object, for the module):
// no working copy of the ciphertext and nothing allocated here, and a blob that fails its
// checks costs no allocation at all.
//
//   BlobDecryption d;
//   if (auto error = d.open(passphrase, ciphertext, iv, aes, sha)) ...;  // checks only
//   d.write_plaintext(memory_of(d.plaintext_size()));
//
// The ciphertext must stay unchanged until write_plaintext returns. The round keys and the
// decrypted last block are wiped when the object goes; open and write_plaintext clear the vector
// registers before they return.
class BlobDecryption {
 public:
  BlobDecryption() = default;
  BlobDecryption(const BlobDecryption&) = delete;
  BlobDecryption& operator=(const BlobDecryption&) = delete;

  // In order: the IV must be 16 bytes; then the key is derived; then the ciphertext must be a
  // non-empty run of whole blocks whose last block decrypts to valid padding. Only the last
  // block is decrypted here.
  std::optional<BlobError> open(std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> iv, const AesBackend& aes,
                                const Sha256Backend& sha) noexcept;
  // The same under a ready AES-256 key.
  std::optional<BlobError> open_with_key(std::span<const std::uint8_t, aes256_key_size> key,
                                         std::span<const std::uint8_t> ciphertext,
                                         std::span<const std::uint8_t> iv,
                                         const AesBackend& aes) noexcept;

  // After a successful open: the ciphertext's length less the padding.
  std::size_t plaintext_size() const noexcept { return plaintext_size_; }

  // After a successful open: decrypts the plaintext into `out`, exactly plaintext_size() bytes
  // that do not overlap the ciphertext.
  void write_plaintext(std::span<std::uint8_t> out) const noexcept;

 private:
  // open_with_key without the clearing on return, for open, which clears once for both steps.
  std::optional<BlobError> open_key_ready(std::span<const std::uint8_t, aes256_key_size> key,
                                          std::span<const std::uint8_t> ciphertext,
                                          std::span<const std::uint8_t> iv,
                                          const AesBackend& aes) noexcept;

  const AesBackend* aes_ = nullptr;
  AesSchedule schedule_;
  std::span<const std::uint8_t> ciphertext_;
  std::array<std::uint8_t, blob_iv_size> iv_{};
  SecretArray<aes_block_size> last_block_;
  std::size_t plaintext_size_ = 0;
};

// The plaintext in a buffer of its own, for callers without memory of their own to offer.
using BlobResult = std::variant<SecretBytes, BlobError>;

BlobResult decrypt_blob_with_key(std::span<const std::uint8_t, aes256_key_size> key,
                                 std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> iv, const AesBackend& aes);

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
