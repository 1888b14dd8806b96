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

// Where a blob's AES key comes from: the SHA-256 digest of a passphrase (the module's case), or
// a key given as it is (published test vectors state keys, not passphrases). The key is derived
// only after the IV has passed its check.
struct BlobKey {
  static BlobKey passphrase(std::span<const std::uint8_t> phrase,
                            const Sha256Backend& sha = sha256_backend()) noexcept {
    return {phrase, &sha};
  }
  static BlobKey given(std::span<const std::uint8_t, aes256_key_size> key) noexcept {
    return {key, nullptr};
  }

  std::span<const std::uint8_t> bytes;
  const Sha256Backend* sha;  // null when `bytes` is the AES key itself
};

// One blob's decryption in two steps, so that the plaintext can be written straight into memory
// of exactly its size that the caller obtains in between (the result object, for the module):
// no working copy of the ciphertext and nothing allocated here, and a blob that fails its
// checks costs no allocation at all.
//
//   BlobDecryption d;
//   if (auto error = d.check_and_read_padding(BlobKey::passphrase(p), ciphertext, iv)) ...;
//   d.write_plaintext(memory_of(d.plaintext_size()));
//
// The ciphertext must stay unchanged until write_plaintext returns. The round keys and the
// decrypted last block are wiped when the object goes; both steps clear the vector
// registers before they return.
class BlobDecryption {
 public:
  BlobDecryption() = default;
  BlobDecryption(const BlobDecryption&) = delete;
  BlobDecryption& operator=(const BlobDecryption&) = delete;

  // In order: the IV must be 16 bytes; then the key is derived; then the ciphertext must be a
  // non-empty run of whole blocks whose last block decrypts to valid padding, which gives the
  // plaintext's size. Only the last block is decrypted here.
  std::optional<BlobError> check_and_read_padding(const BlobKey& key,
                                                  std::span<const std::uint8_t> ciphertext,
                                                  std::span<const std::uint8_t> iv,
                                                  const AesBackend& aes = aes_backend()) noexcept;

  // After a successful check: the ciphertext's length less the padding.
  std::size_t plaintext_size() const noexcept { return plaintext_size_; }

  // After a successful check: decrypts the plaintext into `out`, exactly plaintext_size() bytes
  // that do not overlap the ciphertext.
  void write_plaintext(std::span<std::uint8_t> out) const noexcept;

 private:
  const AesBackend* aes_ = nullptr;
  AesSchedule schedule_;
  std::span<const std::uint8_t> ciphertext_;
  std::array<std::uint8_t, blob_iv_size> iv_{};
  SecretArray<aes_block_size> last_block_;
  std::size_t plaintext_size_ = 0;
};

// The plaintext in a buffer of its own, for callers without memory of their own to offer.
using BlobResult = std::variant<SecretBytes, BlobError>;

BlobResult decrypt_blob(const BlobKey& key, std::span<const std::uint8_t> ciphertext,
                        std::span<const std::uint8_t> iv, const AesBackend& aes = aes_backend());

}  // namespace zemo::cipher
