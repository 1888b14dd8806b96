// SHA-256 (FIPS 180-4), behind a small table of compression backends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/cpu_probe.hpp"
#include "cipher/secure_wipe.hpp"

namespace zemo::cipher {

inline constexpr std::size_t sha256_block_size = 64;
inline constexpr std::size_t sha256_digest_size = 32;

// A digest is a secret here (it is the AES key), so it only ever lives in a self-wiping array
// that the caller owns, and sha256() writes into it: there is no value to return and so no
// temporary copy for anyone to forget to wipe.
using Sha256Digest = SecretArray<sha256_digest_size>;

struct Sha256Backend {
  const char* name;
  bool (*supported)(const CpuFeatures& cpu) noexcept;
  // Runs the compression function over `blocks` consecutive 64-byte blocks.
  void (*compress)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) noexcept;
};

extern const Sha256Backend sha256_portable;
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
// SHA extensions (SHA-NI).
extern const Sha256Backend sha256_shani;
#endif

// Every backend of this build, fastest first, whether or not this processor runs it.
std::span<const Sha256Backend* const> sha256_backends() noexcept;

// The fastest backend this processor runs; chosen on first use, then fixed for the process.
const Sha256Backend& sha256_backend() noexcept;

// Writes the digest of `message` into `digest`. Padding and length encoding are shared; only
// compression differs. Every intermediate copy of message bytes and of the state is wiped, since
// the message is usually a secret.
void sha256(std::span<const std::uint8_t> message, const Sha256Backend& backend,
            Sha256Digest& digest) noexcept;
inline void sha256(std::span<const std::uint8_t> message, Sha256Digest& digest) noexcept {
  sha256(message, sha256_backend(), digest);
}

}  // namespace zemo::cipher
