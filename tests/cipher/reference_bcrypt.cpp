// The independent implementation on Windows, where OpenSSL is not at hand: the operating
// system's own CNG primitives (bcrypt). Same interface and contract as the OpenSSL one.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <stdexcept>

#include "reference.hpp"

namespace zemo::cipher::reference {

namespace {

// NTSTATUS is a signed value whose failure codes are negative, so success and informational codes
// both pass.
bool ok(NTSTATUS status) {
  return status >= 0;
}

// Owns one provider handle. Copying is deleted so that the handle is closed exactly once. If the
// constructor throws, the destructor does not run, so a handle that was never opened is never
// closed.
class Algorithm {
 public:
  explicit Algorithm(const wchar_t* id) {
    if (!ok(BCryptOpenAlgorithmProvider(&handle_, id, nullptr, 0))) {
      throw std::runtime_error("BCryptOpenAlgorithmProvider failed");
    }
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  ~Algorithm() { BCryptCloseAlgorithmProvider(handle_, 0); }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Owns a key handle made from an open Algorithm. Declare it after that Algorithm, as
// aes256_cbc_encrypt does: locals are destroyed in reverse order, so the key goes before its
// provider closes.
class Key {
 public:
  Key(const Algorithm& aes, std::span<const std::uint8_t> secret) {
    if (!ok(BCryptGenerateSymmetricKey(aes.get(), &handle_, nullptr, 0,
                                       const_cast<PUCHAR>(secret.data()),
                                       static_cast<ULONG>(secret.size()), 0))) {
      throw std::runtime_error("BCryptGenerateSymmetricKey failed");
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { BCryptDestroyKey(handle_); }
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

}  // namespace

Bytes sha256(std::span<const std::uint8_t> message) {
  const Algorithm sha(BCRYPT_SHA256_ALGORITHM);
  // BCryptHash wants an output length equal to the digest length, which is 32 bytes for SHA-256.
  Bytes digest(32);
  if (!ok(BCryptHash(sha.get(), nullptr, 0, const_cast<PUCHAR>(message.data()),
                     static_cast<ULONG>(message.size()), digest.data(),
                     static_cast<ULONG>(digest.size())))) {
    throw std::runtime_error("BCryptHash failed");
  }
  return digest;
}

Bytes aes256_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> plaintext, Padding padding) {
  check_encrypt_arguments(key, iv, plaintext, padding);
  const Algorithm aes(BCRYPT_AES_ALGORITHM);
  const wchar_t mode[] = BCRYPT_CHAIN_MODE_CBC;
  // The chaining mode must be set before the key is made, because a key takes over the provider's
  // mode at creation.
  if (!ok(BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)), sizeof mode,
                            0))) {
    throw std::runtime_error("BCryptSetProperty failed");
  }
  const Key k(aes, key);
  // The IV buffer is updated in place by the call.
  Bytes chain(iv.begin(), iv.end());
  // With no flag BCryptEncrypt accepts whole blocks only, which check_encrypt_arguments has
  // already ensured.
  const ULONG flags = padding == Padding::pkcs7 ? BCRYPT_BLOCK_PADDING : 0;
  // PKCS#7 adds 1 to 16 bytes, so one spare block is always enough: 32 bytes of plaintext become
  // 48, and 20 become 32 in a buffer of 36. The resize below drops the unused tail.
  Bytes out(plaintext.size() + 16);
  ULONG written = 0;
  // An empty message has no buffer: pass a valid pointer all the same.
  std::uint8_t none = 0;
  PUCHAR in = plaintext.empty() ? &none : const_cast<PUCHAR>(plaintext.data());
  if (!ok(BCryptEncrypt(k.get(), in, static_cast<ULONG>(plaintext.size()), nullptr, chain.data(),
                        static_cast<ULONG>(chain.size()), out.data(),
                        static_cast<ULONG>(out.size()), &written, flags))) {
    throw std::runtime_error("BCryptEncrypt failed");
  }
  out.resize(written);
  return out;
}

}  // namespace zemo::cipher::reference
