#include "module/key_passphrase.hpp"

#include <cstddef>

#include "cipher/secure_wipe.hpp"

// Written by the build at configure time from the BLOB_KEY_PASSPHRASE setting: defines
// key_passphrase_size, key_passphrase_mask and key_passphrase_masked, and the bound that the
// configure step holds the passphrase to (cmake/KeyPassphrase.cmake says why).
#include "blob_key_passphrase.inc"

namespace zemo::module {

static_assert(key_passphrase_size > 0);
// The unmasked copy lives on the stack during a call: the bound keeps that small.
static_assert(key_passphrase_size <= key_passphrase_max_size);
static_assert(sizeof key_passphrase_mask == key_passphrase_size);
static_assert(sizeof key_passphrase_masked == key_passphrase_size);

std::optional<cipher::BlobError> open_under_key_passphrase(cipher::BlobDecryption& decryption,
                                                           std::span<const std::uint8_t> ciphertext,
                                                           std::span<const std::uint8_t> iv) {
  cipher::SecretArray<key_passphrase_size> passphrase;
  // The mask is reached through a pointer read back from a volatile variable, whose value the
  // optimiser cannot know: otherwise it could fold mask ^ masked back into the passphrase
  // itself, as immediate operands in the code. The loop itself stays free to vectorise.
  const std::uint8_t* volatile hidden_mask = key_passphrase_mask;
  const std::uint8_t* mask = hidden_mask;
  for (std::size_t i = 0; i < key_passphrase_size; ++i) {
    passphrase.bytes[i] = static_cast<std::uint8_t>(key_passphrase_masked[i] ^ mask[i]);
  }
  return decryption.open(passphrase.bytes, ciphertext, iv, cipher::aes_backend(),
                         cipher::sha256_backend());
}

}  // namespace zemo::module
