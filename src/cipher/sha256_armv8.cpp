// SHA-256 compression on the ARMv8 Cryptographic Extension.
#include "cipher/platform.hpp"
#include "cipher/sha256.hpp"
#include "cipher/sha256_constants.hpp"

#if defined(ZEMO_CIPHER_ARM64)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#define ZEMO_ARMV8_TARGET ZEMO_CIPHER_ARMV8_CRYPTO_TARGET

namespace zemo::cipher {
namespace {

// Four rounds on the state held as ABCD and EFGH. SHA256H gives the new ABCD from both halves
// and the four message-plus-constant words; SHA256H2 gives the new EFGH and needs the old ABCD.
ZEMO_ARMV8_TARGET inline void rounds4(uint32x4_t& abcd, uint32x4_t& efgh, uint32x4_t w,
                                      int group) noexcept {
  const uint32x4_t wk = vaddq_u32(w, vld1q_u32(detail::sha256_round_constants + 4 * group));
  const uint32x4_t abcd_in = abcd;
  abcd = vsha256hq_u32(abcd, efgh, wk);
  efgh = vsha256h2q_u32(efgh, abcd_in, wk);
}

// The next four schedule words W[t..t+3] from W[t-16..t-13], W[t-12..t-9], W[t-8..t-5] and
// W[t-4..t-1]: SHA256SU0 adds sigma0 of W[t-15..t-12], SHA256SU1 adds W[t-7..t-4] and sigma1 of
// W[t-2..t+1], the last two of which it has just produced itself.
ZEMO_ARMV8_TARGET inline uint32x4_t next_words(uint32x4_t w16, uint32x4_t w12, uint32x4_t w8,
                                               uint32x4_t w4) noexcept {
  return vsha256su1q_u32(vsha256su0q_u32(w16, w12), w8, w4);
}

// Message words are big-endian; this reverses the bytes of each 32-bit lane.
inline uint32x4_t load_words(const std::uint8_t* p) noexcept {
  return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p)));
}

ZEMO_ARMV8_TARGET void compress(std::uint32_t* state, const std::uint8_t* data,
                                std::size_t blocks) noexcept {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);
  for (; blocks != 0; --blocks, data += sha256_block_size) {
    const uint32x4_t abcd_in = abcd;
    const uint32x4_t efgh_in = efgh;
    uint32x4_t w0 = load_words(data);
    uint32x4_t w1 = load_words(data + 16);
    uint32x4_t w2 = load_words(data + 32);
    uint32x4_t w3 = load_words(data + 48);
    rounds4(abcd, efgh, w0, 0);
    rounds4(abcd, efgh, w1, 1);
    rounds4(abcd, efgh, w2, 2);
    rounds4(abcd, efgh, w3, 3);
    // The schedule rolls through four registers: each new group of words replaces the oldest.
    for (int group = 4; group < 16; group += 4) {
      w0 = next_words(w0, w1, w2, w3);
      rounds4(abcd, efgh, w0, group);
      w1 = next_words(w1, w2, w3, w0);
      rounds4(abcd, efgh, w1, group + 1);
      w2 = next_words(w2, w3, w0, w1);
      rounds4(abcd, efgh, w2, group + 2);
      w3 = next_words(w3, w0, w1, w2);
      rounds4(abcd, efgh, w3, group + 3);
    }
    abcd = vaddq_u32(abcd, abcd_in);
    efgh = vaddq_u32(efgh, efgh_in);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

bool supported(const CpuFeatures& cpu) noexcept {
  return cpu.armv8_sha256;
}

}  // namespace

constinit const Sha256Backend sha256_armv8{"armv8-sha256", supported, compress};

}  // namespace zemo::cipher

#undef ZEMO_ARMV8_TARGET

#endif
