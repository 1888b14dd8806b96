// What the AES-NI and VAES backends share: the schedule layout and its key expansion, and the
// loads and stores of single blocks. Internal to the cipher library; x86 only.
//
// Schedule layout: 15 round keys of 16 bytes at the start of AesSchedule::words, in the order the
// equivalent inverse cipher consumes them: the last encryption round key first, then the middle
// ones passed through InvMixColumns (aesimc), then the cipher key itself.
#pragma once

#include "cipher/platform.hpp"

#if defined(ZEMO_CIPHER_X86)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "cipher/aes.hpp"

namespace zemo::cipher::detail {

static_assert(sizeof(AesSchedule::words) >= (aes256_rounds + 1) * aes_block_size);
static_assert(alignof(AesSchedule) >= alignof(__m128i));

// Expands a 32-byte key into that layout. Runs the AES instructions (and SSSE3): call it only
// on a processor that aes_ni supports.
void aes_ni_set_decrypt_key(AesSchedule& schedule, const std::uint8_t* key) noexcept;

inline __m128i* round_keys(AesSchedule& schedule) noexcept {
  return reinterpret_cast<__m128i*>(schedule.words.data());
}
inline const __m128i* round_keys(const AesSchedule& schedule) noexcept {
  return reinterpret_cast<const __m128i*>(schedule.words.data());
}

// Block i of a run of blocks, at any alignment. Inlined into each backend's functions, they take
// that function's instruction encoding (VEX in the VAES backend).
ZEMO_CIPHER_TARGET("sse2")
inline __m128i load_block(const std::uint8_t* blocks, std::size_t i) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + i * aes_block_size));
}
ZEMO_CIPHER_TARGET("sse2")
inline void store_block(std::uint8_t* blocks, std::size_t i, __m128i v) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + i * aes_block_size), v);
}

}  // namespace zemo::cipher::detail

#endif
