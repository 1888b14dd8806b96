// AES-256 decryption in CBC mode, behind a small table of backends.
//
// Each backend keeps its round keys in its own layout inside AesSchedule; the blob cipher never
// looks inside. All backends give identical results; the CPU probe picks one per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/cpu_probe.hpp"
#include "cipher/platform.hpp"

namespace zemo::cipher {

inline constexpr std::size_t aes_block_size = 16;
inline constexpr std::size_t aes256_key_size = 32;
// Rounds of AES-256: 15 round keys.
inline constexpr int aes256_rounds = 14;

// Round keys of one AES-256 key, prepared for decryption. Wiped when it goes out of scope.
class AesSchedule {
 public:
  AesSchedule() = default;
  AesSchedule(const AesSchedule&) = delete;
  AesSchedule& operator=(const AesSchedule&) = delete;
  ~AesSchedule();

  // Room for the largest layout (the bitsliced software one); 64-byte aligned for vector loads.
  // Not zeroed on construction: every backend writes what it reads, and the destructor wipes.
  alignas(64) std::array<std::uint64_t, 120> words;
};

struct AesBackend {
  const char* name;
  // Whether this processor can run the backend.
  bool (*supported)(const CpuFeatures& cpu) noexcept;
  // Expands a 32-byte key into decryption round keys.
  void (*set_decrypt_key)(AesSchedule& schedule, const std::uint8_t* key) noexcept;
  // CBC-decrypts `blocks` 16-byte blocks from `in` to `out`. `out` is either exactly `in` (in
  // place) or does not overlap it. `chain` holds the chaining value (the IV for the first block)
  // and is left holding the last ciphertext block, so calls can be strung together.
  void (*cbc_decrypt)(const AesSchedule& schedule, std::uint8_t* chain, const std::uint8_t* in,
                      std::uint8_t* out, std::size_t blocks) noexcept;
  // The same for output much larger than the caches, which will not be read again soon: stores
  // bypass the cache where `out` is 16-byte aligned. Same contract and results as cbc_decrypt;
  // null where a backend has no such variant.
  void (*cbc_decrypt_streaming)(const AesSchedule& schedule, std::uint8_t* chain,
                                const std::uint8_t* in, std::uint8_t* out,
                                std::size_t blocks) noexcept = nullptr;
};

// Portable, constant-time: no table index and no branch depends on the key or the data.
extern const AesBackend aes_soft;
#if defined(ZEMO_CIPHER_X86)
// VAES on 256-bit registers (two blocks each), sixteen blocks in flight; AES-NI's schedule.
extern const AesBackend aes_vaes;
// AES-NI, eight blocks in flight at once.
extern const AesBackend aes_ni;
#elif defined(ZEMO_CIPHER_ARM64)
// The ARMv8 Cryptographic Extension (AESD, AESIMC), eight blocks in flight at once.
extern const AesBackend aes_armv8;
#endif

// Every backend of this build, fastest first, whether or not this processor runs it.
std::span<const AesBackend* const> aes_backends() noexcept;

// The fastest backend this processor runs; chosen on first use, then fixed for the process.
const AesBackend& aes_backend() noexcept;

}  // namespace zemo::cipher
