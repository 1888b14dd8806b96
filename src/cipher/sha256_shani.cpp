// SHA-256 compression on the x86 SHA extensions.
#include "cipher/sha256.hpp"
#include "cipher/sha256_constants.hpp"

#if defined(ZEMO_CIPHER_X86)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define ZEMO_SHANI_TARGET ZEMO_CIPHER_TARGET("sha,sse4.1,ssse3")

namespace zemo::cipher {
namespace {

// Four rounds. sha256rnds2 does two rounds on the state split as ABEF and CDGH (high lane to
// low) and takes its two message-plus-constant words from the low lanes; its result is the new
// ABEF, and the old ABEF is the new CDGH, so two calls with the operands swapped restore the
// roles of the two registers.
ZEMO_SHANI_TARGET inline void rounds4(__m128i& abef, __m128i& cdgh, __m128i w, int group) noexcept {
  const __m128i wk = _mm_add_epi32(
      w,
      _mm_load_si128(reinterpret_cast<const __m128i*>(detail::sha256_round_constants + 4 * group)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

// The next four schedule words W[t..t+3] from the previous sixteen, held as W[t-16..t-13],
// W[t-12..t-9], W[t-8..t-5] and W[t-4..t-1]. sha256msg1 adds sigma0 of W[t-15..t-12] to
// W[t-16..t-13]; the alignr supplies W[t-7..t-4]; sha256msg2 adds sigma1 of W[t-2], W[t-1] and,
// for the upper two words, of the words it has just produced.
// Taken by reference: 32-bit MSVC cannot pass a fourth vector by value.
ZEMO_SHANI_TARGET inline __m128i next_words(const __m128i& w16, const __m128i& w12,
                                            const __m128i& w8, const __m128i& w4) noexcept {
  const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4));
  return _mm_sha256msg2_epu32(partial, w4);
}

// SHA for the rounds and schedule, SSSE3 for byte swaps and alignr, SSE4.1 for the blend.
bool supported(const CpuFeatures& cpu) noexcept {
  return cpu.sha_ni && cpu.sse41 && cpu.ssse3;
}

ZEMO_SHANI_TARGET void compress(std::uint32_t* state, const std::uint8_t* data,
                                std::size_t blocks) noexcept {
  // Message words are big-endian; this reverses the bytes of each 32-bit lane.
  const __m128i byte_swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);

  // state[0..7] = a..h becomes ABEF = (a, b, e, f) and CDGH = (c, d, g, h), high lane first,
  // by way of b, a, d, c and h, g, f, e in memory order.
  const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i abcd_pairs_swapped = _mm_shuffle_epi32(abcd, 0xb1);
  const __m128i efgh_reversed = _mm_shuffle_epi32(efgh, 0x1b);
  __m128i abef = _mm_alignr_epi8(abcd_pairs_swapped, efgh_reversed, 8);
  __m128i cdgh = _mm_blend_epi16(efgh_reversed, abcd_pairs_swapped, 0xf0);

  for (; blocks != 0; --blocks, data += sha256_block_size) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    const auto* words = reinterpret_cast<const __m128i*>(data);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(words), byte_swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(words + 1), byte_swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(words + 2), byte_swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(words + 3), byte_swap);
    rounds4(abef, cdgh, w0, 0);
    rounds4(abef, cdgh, w1, 1);
    rounds4(abef, cdgh, w2, 2);
    rounds4(abef, cdgh, w3, 3);
    // The schedule rolls through four registers: each new group of words replaces the oldest.
    for (int group = 4; group < 16; group += 4) {
      w0 = next_words(w0, w1, w2, w3);
      rounds4(abef, cdgh, w0, group);
      w1 = next_words(w1, w2, w3, w0);
      rounds4(abef, cdgh, w1, group + 1);
      w2 = next_words(w2, w3, w0, w1);
      rounds4(abef, cdgh, w2, group + 2);
      w3 = next_words(w3, w0, w1, w2);
      rounds4(abef, cdgh, w3, group + 3);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // And back: a, b, e, f and g, h, c, d in memory order, then recombined.
  const __m128i abef_reversed = _mm_shuffle_epi32(abef, 0x1b);
  const __m128i cdgh_pairs_swapped = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state),
                   _mm_blend_epi16(abef_reversed, cdgh_pairs_swapped, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4),
                   _mm_alignr_epi8(cdgh_pairs_swapped, abef_reversed, 8));
}

}  // namespace

constinit const Sha256Backend sha256_shani{"sha-ni", supported, compress};

}  // namespace zemo::cipher

#undef ZEMO_SHANI_TARGET

#endif
