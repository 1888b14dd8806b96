#include "cipher/blob_cipher.hpp"

#include <algorithm>

#include "cipher/pkcs7.hpp"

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
  Sha256Digest digest = sha256(passphrase, sha);
  std::copy(digest.begin(), digest.end(), key.bytes.begin());
  secure_wipe(digest.data(), digest.size());
}

BlobResult decrypt_blob_with_key(std::span<const std::uint8_t, aes256_key_size> key,
                                 std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> iv, const AesBackend& aes) {
  if (iv.size() != blob_iv_size) return BlobError::invalid_iv;

  // The ciphertext is decrypted in a working copy, whose front becomes the plaintext. Its
  // allocator wipes it on release, so a failed call leaves no decrypted bytes on the heap.
  SecretBytes work(ciphertext.begin(), ciphertext.end());

  AesSchedule schedule;
  aes.set_decrypt_key(schedule, key.data());
  std::array<std::uint8_t, aes_block_size> chain;
  std::copy(iv.begin(), iv.end(), chain.begin());

  const std::size_t size = work.size();
  if (size % aes_block_size != 0) return BlobError::decrypt_fail;
  aes.cbc_decrypt(schedule, chain.data(), work.data(), work.data(), size / aes_block_size);
  // The chaining value ends as the last ciphertext block: public, but keep the habit.
  secure_wipe(chain.data(), chain.size());

  if (size == 0) return BlobError::decrypt_fail;
  const auto pad = pkcs7_pad_length(std::span<const std::uint8_t, aes_block_size>(
      work.data() + size - aes_block_size, aes_block_size));
  if (!pad) return BlobError::decrypt_fail;
  work.resize(size - *pad);
  return work;
}

BlobResult decrypt_blob(std::span<const std::uint8_t> passphrase,
                        std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> iv,
                        const AesBackend& aes, const Sha256Backend& sha) {
  if (iv.size() != blob_iv_size) return BlobError::invalid_iv;
  Aes256Key key;
  derive_key(passphrase, sha, key);
  return decrypt_blob_with_key(key.bytes, ciphertext, iv, aes);
}

}  // namespace zemo::cipher
