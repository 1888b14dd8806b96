// SHA-256 (FIPS 180-4), behind a small table of compression backends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/cpu_probe.hpp"
#include "cipher/platform.hpp"

namespace zemo::cipher {

inline constexpr std::size_t sha256_block_size = 64;
inline constexpr std::size_t sha256_digest_size = 32;

using Sha256Digest = std::array<std::uint8_t, sha256_digest_size>;

struct Sha256Backend {
  const char* name;
  bool (*supported)(const CpuFeatures& cpu) noexcept;
  // Runs the compression function over `blocks` consecutive 64-byte blocks.
  void (*compress)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) noexcept;
};

extern const Sha256Backend sha256_portable;
#if defined(ZEMO_CIPHER_X86)
// SHA extensions (SHA-NI).
extern const Sha256Backend sha256_shani;
#elif defined(ZEMO_CIPHER_ARM64)
// The ARMv8 Cryptographic Extension (SHA256H, SHA256H2, SHA256SU0, SHA256SU1).
extern const Sha256Backend sha256_armv8;
#endif

// Every backend of this build, fastest first, whether or not this processor runs it.
std::span<const Sha256Backend* const> sha256_backends() noexcept;

// The fastest backend this processor runs; chosen on first use, then fixed for the process.
const Sha256Backend& sha256_backend() noexcept;

// The digest of `message`. Padding and length encoding are shared; only compression differs.
// Every intermediate copy of message bytes is wiped, since the message is usually a secret.
Sha256Digest sha256(std::span<const std::uint8_t> message, const Sha256Backend& backend) noexcept;
inline Sha256Digest sha256(std::span<const std::uint8_t> message) noexcept {
  return sha256(message, sha256_backend());
}

}  // namespace zemo::cipher
