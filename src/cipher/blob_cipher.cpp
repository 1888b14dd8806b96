#include "cipher/blob_cipher.hpp"

#include <algorithm>
#include <cstring>

#include "cipher/pkcs7.hpp"
#include "cipher/vector_registers.hpp"

namespace zemo::cipher {

const char* blob_error_message(BlobError error) noexcept {
  switch (error) {
    case BlobError::invalid_iv:
      return "Invalid IV";
    case BlobError::decrypt_fail:
      break;
  }
  return "Decrypt fail";
}

void derive_key(std::span<const std::uint8_t> passphrase, const Sha256Backend& sha,
                Aes256Key& key) noexcept {
  sha256(passphrase, sha, key);
}

std::optional<BlobError> BlobDecryption::open(std::span<const std::uint8_t> passphrase,
                                              std::span<const std::uint8_t> ciphertext,
                                              std::span<const std::uint8_t> iv,
                                              const AesBackend& aes,
                                              const Sha256Backend& sha) noexcept {
  const VectorRegistersClearedOnExit clear_registers;
  // The IV is judged before the ciphertext is looked at, and before any work is done.
  if (iv.size() != blob_iv_size) return BlobError::invalid_iv;
  Aes256Key key;
  derive_key(passphrase, sha, key);
  return open_key_ready(key.bytes, ciphertext, iv, aes);
}

std::optional<BlobError> BlobDecryption::open_with_key(
    std::span<const std::uint8_t, aes256_key_size> key, std::span<const std::uint8_t> ciphertext,
    std::span<const std::uint8_t> iv, const AesBackend& aes) noexcept {
  const VectorRegistersClearedOnExit clear_registers;
  return open_key_ready(key, ciphertext, iv, aes);
}

std::optional<BlobError> BlobDecryption::open_key_ready(
    std::span<const std::uint8_t, aes256_key_size> key, std::span<const std::uint8_t> ciphertext,
    std::span<const std::uint8_t> iv, const AesBackend& aes) noexcept {
  if (iv.size() != blob_iv_size) return BlobError::invalid_iv;
  aes_ = &aes;
  aes.set_decrypt_key(schedule_, key.data());
  const std::size_t size = ciphertext.size();
  if (size == 0 || size % aes_block_size != 0) return BlobError::decrypt_fail;

  std::copy(iv.begin(), iv.end(), iv_.begin());
  ciphertext_ = ciphertext;
  // The last block alone tells the plaintext's length: CBC decrypts any block from itself and
  // the block before it (the IV for the first).
  const std::uint8_t* last = ciphertext.data() + size - aes_block_size;
  std::array<std::uint8_t, aes_block_size> chain;
  std::memcpy(chain.data(), size > aes_block_size ? last - aes_block_size : iv_.data(),
              aes_block_size);
  aes.cbc_decrypt(schedule_, chain.data(), last, last_block_.bytes.data(), 1);

  const auto pad = pkcs7_pad_length(last_block_.bytes);
  if (!pad) return BlobError::decrypt_fail;
  plaintext_size_ = size - *pad;
  return std::nullopt;
}

namespace {

// From this size on the plaintext is written with streaming stores. A result this large is
// fresh memory that will not fit the caches with the ciphertext; caching it only evicts the
// ciphertext yet to be read. Measured on a Zen 3 server (32 MiB L3): 15-30% faster at 256 MiB,
// about even at 8-32 MiB, and slower below a few MiB, where the result still fits.
constexpr std::size_t streaming_threshold = std::size_t{8} << 20;

}  // namespace

void BlobDecryption::write_plaintext(std::span<std::uint8_t> out) const noexcept {
  const VectorRegistersClearedOnExit clear_registers;
  const std::size_t whole = ciphertext_.size() / aes_block_size - 1;
  std::array<std::uint8_t, aes_block_size> chain = iv_;
  const auto decrypt = out.size() >= streaming_threshold && aes_->cbc_decrypt_streaming != nullptr
                           ? aes_->cbc_decrypt_streaming
                           : aes_->cbc_decrypt;
  decrypt(schedule_, chain.data(), ciphertext_.data(), out.data(), whole);
  // The last block was decrypted by open(); what precedes its padding is the plaintext's tail.
  const std::size_t head = whole * aes_block_size;
  // An empty plaintext may come with no memory at all (an empty vector's null data()), and
  // memcpy wants valid pointers even for zero bytes.
  if (out.size() > head)
    std::memcpy(out.data() + head, last_block_.bytes.data(), out.size() - head);
}

BlobResult decrypt_blob_with_key(std::span<const std::uint8_t, aes256_key_size> key,
                                 std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> iv, const AesBackend& aes) {
  BlobDecryption decryption;
  if (const auto error = decryption.open_with_key(key, ciphertext, iv, aes)) return *error;
  SecretBytes plaintext(decryption.plaintext_size());
  decryption.write_plaintext(plaintext);
  return plaintext;
}

BlobResult decrypt_blob(std::span<const std::uint8_t> passphrase,
                        std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> iv,
                        const AesBackend& aes, const Sha256Backend& sha) {
  BlobDecryption decryption;
  if (const auto error = decryption.open(passphrase, ciphertext, iv, aes, sha)) return *error;
  SecretBytes plaintext(decryption.plaintext_size());
  decryption.write_plaintext(plaintext);
  return plaintext;
}

}  // namespace zemo::cipher
