// AES-256 CBC decryption on the vector AES instructions (VAES) at 256 bits: each register holds
// two blocks, and eight registers (sixteen blocks) are in flight per pass.
//
// Schedule layout and key expansion are those of the AES-NI backend (cipher/aes_ni_common.hpp): 15
// round keys of 16 bytes for the equivalent inverse cipher. Each round key is broadcast into both
// halves of a 256-bit register as it is used, so the schedule stays as it is and no widened copy
// of the key material is made.
#include "cipher/aes_ni_common.hpp"

#if defined(ZEMO_CIPHER_X86)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "cipher/aes.hpp"
#include "cipher/block_tail.hpp"

#define ZEMO_VAES_TARGET ZEMO_CIPHER_TARGET("aes,vaes,avx,avx2")

namespace zemo::cipher {
namespace {

using detail::load_block;
using detail::round_keys;
using detail::store_block;

// Round key r in both 128-bit lanes. The broadcast takes its operand from memory, so it is a
// plain load (vbroadcasti128), not a shuffle.
ZEMO_VAES_TARGET inline __m256i round_key(const __m128i* rk, int r) noexcept {
  return _mm256_broadcastsi128_si256(_mm_load_si128(rk + r));
}

// The 128-bit AES instructions, VEX-encoded here, run on the low lane of each key.
ZEMO_VAES_TARGET inline __m128i low(__m256i v) noexcept {
  return _mm256_castsi256_si128(v);
}

// Blocks 2p and 2p+1 (pair p).
ZEMO_VAES_TARGET inline __m256i load_pair(const std::uint8_t* blocks, std::size_t p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 2 * p * aes_block_size));
}
ZEMO_VAES_TARGET inline void store_pair(std::uint8_t* blocks, std::size_t p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(blocks + 2 * p * aes_block_size), v);
}
// Non-temporal: the pair goes to memory without taking cache lines for it (no read for
// ownership, no eviction of the ciphertext still to come). Needs 16-byte alignment.
ZEMO_VAES_TARGET inline void stream_pair(std::uint8_t* blocks, std::size_t p, __m256i v) noexcept {
  auto* at = reinterpret_cast<__m128i*>(blocks + 2 * p * aes_block_size);
  _mm_stream_si128(at, _mm256_castsi256_si128(v));
  _mm_stream_si128(at + 1, _mm256_extracti128_si256(v, 1));
}

// What pair P of a group is xored with after decryption: blocks 2P-1 and 2P. For the first pair
// that is the chaining value carried into the group and block 0; for the others it is one
// unaligned load straddling two pairs, at 16 bytes before the pair.
template <std::size_t P>
ZEMO_VAES_TARGET inline __m256i pair_chaining_value(__m128i chain,
                                                    const std::uint8_t* in) noexcept {
  if constexpr (P == 0) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(chain), load_block(in, 0), 1);
  } else {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + (2 * P - 1) * aes_block_size));
  }
}

// CBC-decrypts 2 * sizeof...(P) + Single blocks (Single is 0 or 1) in one pass: sizeof...(P)
// pairs in 256-bit registers and, when the count is odd, a last block in a 128-bit register,
// all in flight together. Each round key is loaded once per round and applied to every
// register. The index pack unrolls the per-register work at compile time, which keeps the
// blocks in registers.
//
// In place, `out` is `in`: every load the group needs (ciphertext, the ciphertext blocks the
// plaintext is xored with, the next chaining value) comes before its first store. Across groups
// the chaining value travels in a register, so no group reads memory that an earlier one wrote.
template <std::size_t Single, bool Stream, std::size_t... P>
ZEMO_VAES_TARGET inline void decrypt_group(const __m128i* rk, __m128i& chain,
                                           const std::uint8_t* in, std::uint8_t* out,
                                           std::index_sequence<P...>) noexcept {
  static_assert(Single <= 1);
  constexpr std::size_t pairs = sizeof...(P);
  constexpr std::size_t blocks = 2 * pairs + Single;
  static_assert(blocks > 0);

  [[maybe_unused]] __m256i b[pairs > 0 ? pairs : 1];
  [[maybe_unused]] __m128i s;

  const __m256i first = round_key(rk, 0);
  ((b[P] = _mm256_xor_si256(load_pair(in, P), first)), ...);
  if constexpr (Single == 1) s = _mm_xor_si128(load_block(in, 2 * pairs), low(first));
  for (int r = 1; r < aes256_rounds; ++r) {
    const __m256i k = round_key(rk, r);
    ((b[P] = _mm256_aesdec_epi128(b[P], k)), ...);
    if constexpr (Single == 1) s = _mm_aesdec_si128(s, low(k));
  }
  // aesdeclast ends with the xor of its key operand, so the CBC xor folds into the last round:
  // its key is the last round key xored with the ciphertext the plaintext is chained to. That
  // keeps no decrypted block waiting for its chaining value, which in turn keeps the peak
  // register use within the sixteen vector registers (no spill of decrypted data to the stack).
  // All loads, including the next chaining value, come before the first store.
  const __m256i last = round_key(rk, aes256_rounds);
  ((b[P] =
        _mm256_aesdeclast_epi128(b[P], _mm256_xor_si256(last, pair_chaining_value<P>(chain, in)))),
   ...);
  if constexpr (Single == 1) {
    const __m128i previous = pairs == 0 ? chain : load_block(in, 2 * pairs - 1);
    s = _mm_aesdeclast_si128(s, _mm_xor_si128(low(last), previous));
  }
  const __m128i next_chain = load_block(in, blocks - 1);

  if constexpr (Stream) {
    (stream_pair(out, P, b[P]), ...);
  } else {
    (store_pair(out, P, b[P]), ...);
  }
  if constexpr (Single == 1) store_block(out, 2 * pairs, s);
  chain = next_chain;
}

template <std::size_t Blocks, bool Stream = false>
ZEMO_VAES_TARGET inline void decrypt_group(const __m128i* rk, __m128i& chain,
                                           const std::uint8_t* in, std::uint8_t* out) noexcept {
  decrypt_group<Blocks % 2, Stream>(rk, chain, in, out, std::make_index_sequence<Blocks / 2>{});
}

constexpr std::size_t group_blocks = 16;

// The AES rounds on VAES and AVX2 for the 256-bit integer work, and the operating system must
// save the YMM state. The key expansion is AES-NI's, which also uses SSSE3.
bool supported(const CpuFeatures& cpu) noexcept {
  return cpu.aesni && cpu.ssse3 && cpu.avx && cpu.avx2 && cpu.vaes && cpu.avx_os;
}

// How far ahead of the group being decrypted the streaming loop asks for ciphertext.
constexpr std::size_t prefetch_distance = 2048;

template <bool Stream>
ZEMO_VAES_TARGET inline void cbc_decrypt_blocks(const AesSchedule& schedule,
                                                std::uint8_t* chain_bytes, const std::uint8_t* in,
                                                std::uint8_t* out, std::size_t blocks) noexcept {
  const __m128i* rk = round_keys(schedule);
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain_bytes));
  for (; blocks >= group_blocks; blocks -= group_blocks) {
    if constexpr (Stream) {
      // Four cache lines, the size of one group, a fixed distance ahead: past the end of the
      // ciphertext a prefetch is only a hint and cannot fault.
      const char* ahead = reinterpret_cast<const char*>(in) + prefetch_distance;
      for (int line = 0; line < 4; ++line) _mm_prefetch(ahead + 64 * line, _MM_HINT_T0);
    }
    decrypt_group<group_blocks, Stream>(rk, chain, in, out);
    in += group_blocks * aes_block_size;
    out += group_blocks * aes_block_size;
  }
  // Streaming stores are weakly ordered: fence them before the ordinary stores of the tail and
  // before the caller hands the memory to anyone else.
  if constexpr (Stream) _mm_sfence();
  // Blobs are mostly short, so for most calls the tail is all the work: it runs in a single
  // pass, all its blocks in flight, whatever its length.
  detail::decrypt_tail<group_blocks>(blocks, [&](auto n) ZEMO_VAES_TARGET {
    decrypt_group<decltype(n)::value>(rk, chain, in, out);
  });
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain_bytes), chain);
  // Clean upper halves before returning to code that may use legacy SSE encodings, which would
  // otherwise pay a state transition (or, on some cores, a false dependency) on every one.
  _mm256_zeroupper();
}

ZEMO_VAES_TARGET void cbc_decrypt(const AesSchedule& schedule, std::uint8_t* chain,
                                  const std::uint8_t* in, std::uint8_t* out,
                                  std::size_t blocks) noexcept {
  cbc_decrypt_blocks<false>(schedule, chain, in, out, blocks);
}

ZEMO_VAES_TARGET void cbc_decrypt_streaming(const AesSchedule& schedule, std::uint8_t* chain,
                                            const std::uint8_t* in, std::uint8_t* out,
                                            std::size_t blocks) noexcept {
  if (reinterpret_cast<std::uintptr_t>(out) % alignof(__m128i) != 0) {
    cbc_decrypt_blocks<false>(schedule, chain, in, out, blocks);
  } else {
    cbc_decrypt_blocks<true>(schedule, chain, in, out, blocks);
  }
}

}  // namespace

constinit const AesBackend aes_vaes{"vaes", supported, detail::aes_ni_set_decrypt_key, cbc_decrypt,
                                    cbc_decrypt_streaming};

}  // namespace zemo::cipher

#undef ZEMO_VAES_TARGET

#endif
