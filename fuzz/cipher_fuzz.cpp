// libFuzzer harness of the blob cipher: every AES backend this processor runs, checked against
// OpenSSL's AES-256-CBC on arbitrary (IV, ciphertext) pairs under one fixed key.
//
// Input layout. A few leading bytes steer the shape of the call; the rest is data for the
// mutator to work on freely:
//   byte 0  IV length: a value below 32 is the length itself, any other value means 16, so that
//           most inputs carry a usable IV and wrong lengths still come up often
//   byte 1  bit 7: the body is plaintext, encrypted here by OpenSSL before it is decrypted.
//           Random ciphertext ends in valid padding about once in 256 tries, so without this
//           the paths that return plaintext would be rare and short.
//           bits 4-6: where the raw CBC run is split into two chained calls (0 = at the start,
//           7 = at the end); bits 0-3: how far the raw output buffer is off 16-byte alignment
//   then    the IV (fewer bytes if the input ends first), then the body
// fuzz/make_seeds.py writes the seed corpus in this layout.
//
// Each input is checked on three levels: the blob (decrypt_blob under the given key: plaintext
// bytes, or "Invalid IV" / "Decrypt fail" exactly where OpenSSL with PKCS#7 padding refuses), the
// raw CBC functions of every backend (cbc_decrypt and cbc_decrypt_streaming, in place and out of
// place, split in two calls, chaining value left behind), and the padding check on its own. Any
// difference ends the process with abort(), which libFuzzer records as a crash with its input.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cipher/aes.hpp"
#include "cipher/blob_cipher.hpp"
#include "cipher/cpu_probe.hpp"
#include "cipher/pkcs7.hpp"

namespace {

using namespace zemo::cipher;

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, aes_block_size>;
using CbcFunction = decltype(AesBackend::cbc_decrypt);

// The key is SHA-256 of this text, as for a blob made under it as passphrase; make_seeds.py
// encrypts the seed blobs under the same key.
constexpr char key_passphrase[] = "zemo_core fuzz harness key";

[[noreturn]] void fail(const char* backend, const char* what) {
  std::fprintf(stderr, "cipher_fuzz: %s: %s\n", backend, what);
  std::fflush(stderr);
  std::abort();
}

void expect(bool holds, const char* backend, const char* what) {
  if (!holds) fail(backend, what);
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Heap memory of exactly the requested size, at a chosen distance past a 64-byte boundary: the
// sanitizer catches a read or write beyond either end, and the backends see output that is, or
// is not, aligned for their vector stores.
class Buffer {
 public:
  Buffer(std::size_t size, std::size_t misalignment)
      : base_(
            static_cast<std::uint8_t*>(::operator new (misalignment + size, std::align_val_t{64}))),
        data_(base_ + misalignment),
        size_(size) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { ::operator delete (base_, std::align_val_t{64}); }

  std::uint8_t* data() { return data_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* base_;
  std::uint8_t* data_;
  std::size_t size_;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL's AES-256-CBC under the harness key: the oracle.
class Oracle {
 public:
  explicit Oracle(std::span<const std::uint8_t, aes256_key_size> key) {
    std::copy(key.begin(), key.end(), key_.begin());
    if (!ctx_) fail("OpenSSL", "EVP_CIPHER_CTX_new failed");
  }

  // The plaintext, or nothing where OpenSSL refuses the ciphertext (only possible with
  // padding: a length that is not whole blocks, no block at all, or wrong padding).
  std::optional<Bytes> decrypt(std::span<const std::uint8_t> ciphertext, const Block& iv,
                               bool padding) {
    init(iv, padding, 0);
    Bytes out(ciphertext.size() + aes_block_size);
    int written = 0;
    int last = 0;
    if (EVP_DecryptUpdate(ctx_.get(), out.data(), &written, nonnull(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1) {
      return std::nullopt;
    }
    if (EVP_DecryptFinal_ex(ctx_.get(), out.data() + written, &last) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(written + last));
    return out;
  }

  Bytes encrypt(std::span<const std::uint8_t> plaintext, const Block& iv) {
    init(iv, true, 1);
    Bytes out(plaintext.size() + aes_block_size);
    int written = 0;
    int last = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out.data(), &written, nonnull(plaintext),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), out.data() + written, &last) != 1) {
      fail("OpenSSL", "encryption failed");
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
  }

 private:
  void init(const Block& iv, bool padding, int encrypt) {
    if (EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_cbc(), nullptr, key_.data(), iv.data(),
                          encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), padding ? 1 : 0) != 1) {
      fail("OpenSSL", "cipher set-up failed");
    }
  }

  // OpenSSL takes no null input pointer, even for zero bytes.
  static const std::uint8_t* nonnull(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t nothing = 0;
    return bytes.empty() ? &nothing : bytes.data();
  }

  std::array<std::uint8_t, aes256_key_size> key_{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_{EVP_CIPHER_CTX_new()};
};

// A backend that runs here, with its round keys for the harness key.
struct Prepared {
  const AesBackend* aes;
  std::string streaming_name;
  AesSchedule schedule;
};

struct Harness {
  Harness() {
    unsigned int digest_size = 0;
    if (EVP_Digest(key_passphrase, sizeof key_passphrase - 1, key.data(), &digest_size,
                   EVP_sha256(), nullptr) != 1 ||
        digest_size != key.size()) {
      fail("OpenSSL", "SHA-256 failed");
    }
    oracle.emplace(key);
    const CpuFeatures cpu = cpu_features();
    for (const AesBackend* aes : aes_backends()) {
      if (!aes->supported(cpu)) {
        std::fprintf(stderr, "cipher_fuzz: %s: not supported here, skipped\n", aes->name);
        continue;
      }
      auto& entry = backends.emplace_back(std::make_unique<Prepared>());
      entry->aes = aes;
      entry->streaming_name = std::string(aes->name) + " (streaming)";
      aes->set_decrypt_key(entry->schedule, key.data());
      std::fprintf(stderr, "cipher_fuzz: %s: checked%s\n", aes->name,
                   aes->cbc_decrypt_streaming ? " (with its streaming variant)" : "");
    }
    if (backends.empty()) fail("harness", "no AES backend runs on this processor");
  }

  std::array<std::uint8_t, aes256_key_size> key{};
  std::optional<Oracle> oracle;
  std::vector<std::unique_ptr<Prepared>> backends;
};

Harness& harness() {
  static Harness instance;
  return instance;
}

// The padding rule written out plainly, without the constant-time masking of the real check.
std::optional<std::size_t> plain_pad_length(std::span<const std::uint8_t, 16> block) {
  const std::size_t pad = block[15];
  if (pad == 0 || pad > block.size()) return std::nullopt;
  for (std::size_t i = block.size() - pad; i < block.size(); ++i) {
    if (block[i] != pad) return std::nullopt;
  }
  return pad;
}

void check_blob(const Prepared& backend, std::span<const std::uint8_t> ciphertext,
                std::span<const std::uint8_t> iv, const std::variant<Bytes, BlobError>& expected) {
  const char* name = backend.aes->name;
  const BlobResult result =
      decrypt_blob(BlobKey::given(harness().key), ciphertext, iv, *backend.aes);
  if (const auto* error = std::get_if<BlobError>(&expected)) {
    const auto* got = std::get_if<BlobError>(&result);
    expect(got != nullptr, name, "blob: plaintext returned where OpenSSL refuses");
    expect(*got == *error, name,
           *error == BlobError::invalid_iv ? "blob: expected Invalid IV, got Decrypt fail"
                                           : "blob: expected Decrypt fail, got Invalid IV");
    return;
  }
  const auto* plaintext = std::get_if<SecretBytes>(&result);
  expect(plaintext != nullptr, name, "blob: refused where OpenSSL decrypts");
  expect(same_bytes(*plaintext, std::get<Bytes>(expected)), name,
         "blob: plaintext differs from OpenSSL's");
}

// One raw CBC function over whole blocks: out of place in two chained calls, split after
// `split` blocks, then in place in one call. Both must give OpenSSL's unpadded decryption and
// leave the last ciphertext block as the chaining value.
void check_raw(const Prepared& backend, CbcFunction decrypt, const char* name,
               std::span<const std::uint8_t> ciphertext, const Block& iv, const Bytes& expected,
               std::size_t split, std::size_t misalignment) {
  const std::size_t blocks = ciphertext.size() / aes_block_size;
  Block last;
  std::copy(ciphertext.end() - aes_block_size, ciphertext.end(), last.begin());

  Buffer out(ciphertext.size(), misalignment);
  Block chain = iv;
  decrypt(backend.schedule, chain.data(), ciphertext.data(), out.data(), split);
  const std::size_t head = split * aes_block_size;
  decrypt(backend.schedule, chain.data(), ciphertext.data() + head, out.data() + head,
          blocks - split);
  expect(same_bytes(out.bytes(), expected), name, "raw: out-of-place output differs");
  expect(chain == last, name, "raw: out-of-place chaining value is not the last block");

  Buffer in_place(ciphertext.size(), misalignment);
  std::copy(ciphertext.begin(), ciphertext.end(), in_place.data());
  chain = iv;
  decrypt(backend.schedule, chain.data(), in_place.data(), in_place.data(), blocks);
  expect(same_bytes(in_place.bytes(), expected), name, "raw: in-place output differs");
  expect(chain == last, name, "raw: in-place chaining value is not the last block");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Harness& h = harness();
  const std::size_t iv_size = data[0] < 32 ? data[0] : blob_iv_size;
  const bool body_is_plaintext = (data[1] & 0x80) != 0;
  const std::size_t split_eighths = (data[1] >> 4) & 7;
  const std::size_t misalignment = data[1] & 15;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  const std::size_t iv_taken = std::min(iv_size, rest.size());

  // Copies of exactly their size, so that a read past the IV or the ciphertext is caught.
  const Bytes iv(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(iv_taken));
  const std::span<const std::uint8_t> body = rest.subspan(iv_taken);
  // The raw functions and the oracle take exactly 16 bytes: a short IV is zero-extended there.
  Block iv_block{};
  std::copy_n(iv.begin(), std::min(iv.size(), iv_block.size()), iv_block.begin());
  const Bytes ciphertext =
      body_is_plaintext ? h.oracle->encrypt(body, iv_block) : Bytes(body.begin(), body.end());

  std::variant<Bytes, BlobError> expected = BlobError::invalid_iv;
  if (iv.size() == blob_iv_size) {
    if (auto plaintext = h.oracle->decrypt(ciphertext, iv_block, true)) {
      if (body_is_plaintext && !same_bytes(*plaintext, body)) {
        fail("OpenSSL", "does not decrypt its own encryption");
      }
      expected = std::move(*plaintext);
    } else {
      expected = BlobError::decrypt_fail;
    }
  }
  for (const auto& backend : h.backends) check_blob(*backend, ciphertext, iv, expected);

  const std::size_t whole = ciphertext.size() / aes_block_size * aes_block_size;
  if (whole != 0) {
    const std::span<const std::uint8_t> blocks(ciphertext.data(), whole);
    const auto raw = h.oracle->decrypt(blocks, iv_block, false);
    if (!raw) fail("OpenSSL", "refuses whole blocks without padding");
    const std::size_t split = split_eighths * (whole / aes_block_size) / 7;
    for (const auto& backend : h.backends) {
      check_raw(*backend, backend->aes->cbc_decrypt, backend->aes->name, blocks, iv_block, *raw,
                split, misalignment);
      if (backend->aes->cbc_decrypt_streaming != nullptr) {
        check_raw(*backend, backend->aes->cbc_decrypt_streaming, backend->streaming_name.c_str(),
                  blocks, iv_block, *raw, split, misalignment);
      }
    }
  }

  // The padding check straight on input bytes, which the mutator can shape, unlike the output
  // of AES.
  if (body.size() >= aes_block_size) {
    const std::span<const std::uint8_t, 16> block(body.end() - aes_block_size, aes_block_size);
    expect(pkcs7_pad_length(block) == plain_pad_length(block), "pkcs7",
           "pad length differs from the plain rule");
  }
  return 0;
}
