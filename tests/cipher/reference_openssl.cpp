/*
 * Computes SHA-256 digests and AES-256-CBC ciphertexts through OpenSSL's EVP calls. Both functions
 * write into a buffer at least as large as the result and then cut it to the length the library
 * reports. A failing library call becomes a std::runtime_error.
 */
#include "reference.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace zemo::cipher::reference {

Bytes sha256(std::span<const std::uint8_t> message) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_sha256(), nullptr) !=
      1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  digest.resize(size);
  return digest;
}

Bytes aes256_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> plaintext, Padding padding) {
  check_encrypt_arguments(key, iv, plaintext, padding);
  // The deleter frees the context on the throwing paths too.
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding == Padding::pkcs7 ? 1 : 0) != 1) {
    throw std::runtime_error("EVP encryption setup failed");
  }
  Bytes out(plaintext.size() + 16);
  int written = 0;
  int final_written = 0;
  // Final writes behind what Update produced. With padding, 20 bytes give 16 from Update and 16
  // from Final; unpadded whole blocks leave Final nothing to write.
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
    throw std::runtime_error("EVP encryption failed");
  }
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

}  // namespace zemo::cipher::reference
