// AES-256 CBC decryption on the AES instructions (AES-NI). Schedule layout and key expansion:
// cipher/aes_ni_common.hpp.
#include "cipher/aes_ni_common.hpp"

#if defined(ZEMO_CIPHER_X86)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "cipher/aes.hpp"
#include "cipher/block_tail.hpp"

#define ZEMO_AESNI_TARGET ZEMO_CIPHER_TARGET("aes,ssse3")

namespace zemo::cipher {
namespace {

using detail::load_block;
using detail::round_keys;
using detail::store_block;

// The running xor of the four words from the low one up: word i becomes w0 ^ ... ^ wi. Each word
// of a new round key is the same word of the key two back xored with the new word before it (the
// first one with a transform of the previous key's last word), so unrolled, the new key is this
// prefix xor of the key two back plus that transformed word in all four lanes.
ZEMO_AESNI_TARGET inline __m128i prefix_xor(__m128i x) noexcept {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}

// The next round key of a step with RotWord and the round constant (even-numbered keys).
// aesenclast does ShiftRows, SubBytes and then the xor with its second operand. ShiftRows only
// moves bytes between columns, so on a state whose four columns are the same word it does nothing:
// the shuffle rotates the previous key's last word and copies it into all four columns, SubBytes
// makes SubWord of it, and the final xor adds both the round constant and the prefix xor of the
// key two back. That operand does not depend on the previous key, so the serial chain from one
// round key to the next is just a shuffle and an aesenclast; this is also faster than
// aeskeygenassist, which is slow or microcoded on many cores.
ZEMO_AESNI_TARGET inline __m128i expand_rcon_step(__m128i two_back, __m128i one_back,
                                                  __m128i rcon) noexcept {
  const __m128i rot_broadcast =
      _mm_setr_epi8(13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12);
  return _mm_aesenclast_si128(_mm_shuffle_epi8(one_back, rot_broadcast),
                              _mm_xor_si128(prefix_xor(two_back), rcon));
}

// The next round key of a step with SubWord only (odd-numbered keys from the third on).
ZEMO_AESNI_TARGET inline __m128i expand_sub_step(__m128i two_back, __m128i one_back) noexcept {
  return _mm_aesenclast_si128(_mm_shuffle_epi32(one_back, 0xff), prefix_xor(two_back));
}

// AES-NI for the rounds, SSSE3 for the byte shuffle of the key expansion.
bool supported(const CpuFeatures& cpu) noexcept {
  return cpu.aesni && cpu.ssse3;
}

}  // namespace

// Encryption round keys k0..k14 are built two at a time and written straight into the schedule,
// reversed and through aesimc, so that no copy of the key material sits in a local array.
ZEMO_AESNI_TARGET void detail::aes_ni_set_decrypt_key(AesSchedule& schedule,
                                                      const std::uint8_t* key) noexcept {
  __m128i* out = round_keys(schedule);
  __m128i even = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i odd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + aes_block_size));
  _mm_store_si128(out + aes256_rounds, even);
  _mm_store_si128(out + aes256_rounds - 1, _mm_aesimc_si128(odd));

  // Round constants 1, 2, 4, ..., 64: AES-256 uses seven, so doubling never reaches the
  // reduction by the field polynomial.
  __m128i rcon = _mm_set1_epi32(1);
  for (int i = 2; i < aes256_rounds; i += 2) {
    even = expand_rcon_step(even, odd, rcon);
    odd = expand_sub_step(odd, even);
    rcon = _mm_add_epi32(rcon, rcon);
    _mm_store_si128(out + aes256_rounds - i, _mm_aesimc_si128(even));
    _mm_store_si128(out + aes256_rounds - i - 1, _mm_aesimc_si128(odd));
  }
  _mm_store_si128(out, expand_rcon_step(even, odd, rcon));
}

namespace {

// What block J of a group is xored with after decryption: the chaining value carried into the
// group for the first block, the ciphertext block before it for the others.
template <std::size_t J>
ZEMO_AESNI_TARGET inline __m128i chaining_value(__m128i chain, const std::uint8_t* in) noexcept {
  if constexpr (J == 0) {
    return chain;
  } else {
    return load_block(in, J - 1);
  }
}

// CBC-decrypts sizeof...(I) blocks with all of them in flight: each round key is loaded once and
// applied to every block before the next round, so the aesdec latency of one block overlaps the
// others. The index pack unrolls the per-block work at compile time, which keeps the blocks in
// registers.
template <std::size_t... I>
ZEMO_AESNI_TARGET inline void decrypt_group(const __m128i* rk, __m128i& chain,
                                            const std::uint8_t* in, std::uint8_t* out,
                                            std::index_sequence<I...>) noexcept {
  constexpr std::size_t n = sizeof...(I);
  __m128i b[n];
  const __m128i first = _mm_load_si128(rk);
  ((b[I] = _mm_xor_si128(load_block(in, I), first)), ...);
  for (int r = 1; r < aes256_rounds; ++r) {
    const __m128i k = _mm_load_si128(rk + r);
    ((b[I] = _mm_aesdec_si128(b[I], k)), ...);
  }
  const __m128i last = _mm_load_si128(rk + aes256_rounds);
  ((b[I] = _mm_aesdeclast_si128(b[I], last)), ...);

  // Each plaintext block needs the ciphertext block before it. Rather than holding n more
  // registers, it is read again from `in`; going from the last block down means that, in place,
  // every block read has not yet been overwritten. The last ciphertext block is taken first.
  const __m128i next_chain = load_block(in, n - 1);
  ((store_block(out, n - 1 - I, _mm_xor_si128(b[n - 1 - I], chaining_value<n - 1 - I>(chain, in)))),
   ...);
  chain = next_chain;
}

template <std::size_t N>
ZEMO_AESNI_TARGET inline void decrypt_group(const __m128i* rk, __m128i& chain,
                                            const std::uint8_t* in, std::uint8_t* out) noexcept {
  decrypt_group(rk, chain, in, out, std::make_index_sequence<N>{});
}

constexpr std::size_t group_blocks = 8;

ZEMO_AESNI_TARGET void cbc_decrypt(const AesSchedule& schedule, std::uint8_t* chain_bytes,
                                   const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t blocks) noexcept {
  const __m128i* rk = round_keys(schedule);
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain_bytes));
  for (; blocks >= group_blocks; blocks -= group_blocks) {
    decrypt_group<group_blocks>(rk, chain, in, out);
    in += group_blocks * aes_block_size;
    out += group_blocks * aes_block_size;
  }
  // Blobs are mostly short, so the tail also runs all its blocks in one pass instead of one
  // latency-bound block after another.
  detail::decrypt_tail<group_blocks>(blocks, [&](auto n) ZEMO_AESNI_TARGET {
    decrypt_group<decltype(n)::value>(rk, chain, in, out);
  });
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain_bytes), chain);
}

}  // namespace

constinit const AesBackend aes_ni{"aes-ni", supported, detail::aes_ni_set_decrypt_key, cbc_decrypt};

}  // namespace zemo::cipher

#undef ZEMO_AESNI_TARGET

#endif
