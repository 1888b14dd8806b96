// AES-256 CBC decryption on the ARMv8 Cryptographic Extension.
//
// Schedule layout: that of the AES-NI backend, 15 round keys of 16 bytes for the equivalent
// inverse cipher (the last encryption round key first, the middle ones through InvMixColumns,
// the cipher key last). AESD adds its key before InvShiftRows and InvSubBytes, where x86's
// aesdec adds it after InvMixColumns, so the same keys are applied one step earlier: every round
// but the last is AESD then AESIMC, and the last round key is a plain xor at the end.
#include "cipher/aes.hpp"
#include "cipher/block_tail.hpp"
#include "cipher/platform.hpp"
#include "cipher/secure_wipe.hpp"

#if defined(ZEMO_CIPHER_ARM64)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#define ZEMO_ARMV8_TARGET ZEMO_CIPHER_ARMV8_CRYPTO_TARGET

namespace zemo::cipher {
namespace {

static_assert(sizeof(AesSchedule::words) >= (aes256_rounds + 1) * aes_block_size);

std::uint8_t* round_key_bytes(AesSchedule& schedule) noexcept {
  return reinterpret_cast<std::uint8_t*>(schedule.words.data());
}
const std::uint8_t* round_key_bytes(const AesSchedule& schedule) noexcept {
  return reinterpret_cast<const std::uint8_t*>(schedule.words.data());
}

inline uint8x16_t load_block(const std::uint8_t* blocks, std::size_t i) noexcept {
  return vld1q_u8(blocks + i * aes_block_size);
}
inline void store_block(std::uint8_t* blocks, std::size_t i, uint8x16_t v) noexcept {
  vst1q_u8(blocks + i * aes_block_size, v);
}

// The running xor of the four words from the low one up (see the AES-NI key expansion, which
// this follows step for step): each word of a new round key is the same word of the key two
// back xored with the new word before it.
inline uint8x16_t prefix_xor(uint8x16_t x) noexcept {
  const uint8x16_t zero = vdupq_n_u8(0);
  x = veorq_u8(x, vextq_u8(zero, x, 12));    // words moved up by one
  return veorq_u8(x, vextq_u8(zero, x, 8));  // and by two
}

// SubWord of one word, in all four columns: AESE with a zero key is SubBytes after ShiftRows,
// and ShiftRows does nothing to a state whose four columns are equal. Constant time, like every
// AES instruction, where a table lookup would not be.
ZEMO_ARMV8_TARGET inline uint8x16_t sub_broadcast(uint8x16_t broadcast) noexcept {
  return vaeseq_u8(broadcast, vdupq_n_u8(0));
}

// The next round key of a step with RotWord and the round constant (even-numbered keys).
ZEMO_ARMV8_TARGET inline uint8x16_t expand_rcon_step(uint8x16_t two_back, uint8x16_t one_back,
                                                     std::uint32_t rcon) noexcept {
  // The previous key's last word, rotated by a byte, into all four columns.
  static constexpr std::uint8_t rot_broadcast[16] = {13, 14, 15, 12, 13, 14, 15, 12,
                                                     13, 14, 15, 12, 13, 14, 15, 12};
  const uint8x16_t word = vqtbl1q_u8(one_back, vld1q_u8(rot_broadcast));
  const uint8x16_t rc = vreinterpretq_u8_u32(vdupq_n_u32(rcon));
  return veorq_u8(veorq_u8(sub_broadcast(word), rc), prefix_xor(two_back));
}

// The next round key of a step with SubWord only (odd-numbered keys from the third on).
ZEMO_ARMV8_TARGET inline uint8x16_t expand_sub_step(uint8x16_t two_back,
                                                    uint8x16_t one_back) noexcept {
  const uint8x16_t word = vreinterpretq_u8_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(one_back), 3));
  return veorq_u8(sub_broadcast(word), prefix_xor(two_back));
}

// Encryption round keys k0..k14 are built two at a time and written straight into the schedule,
// reversed and through AESIMC, so that no copy of the key material sits in a local array.
ZEMO_ARMV8_TARGET void set_decrypt_key(AesSchedule& schedule, const std::uint8_t* key) noexcept {
  std::uint8_t* out = round_key_bytes(schedule);
  const auto store = [out](int index, uint8x16_t v) {
    vst1q_u8(out + static_cast<std::size_t>(index) * aes_block_size, v);
  };
  uint8x16_t even = vld1q_u8(key);
  uint8x16_t odd = vld1q_u8(key + aes_block_size);
  store(aes256_rounds, even);
  store(aes256_rounds - 1, vaesimcq_u8(odd));

  // Round constants 1, 2, 4, ..., 64: AES-256 uses seven, so doubling never reaches the
  // reduction by the field polynomial.
  std::uint32_t rcon = 1;
  for (int i = 2; i < aes256_rounds; i += 2) {
    even = expand_rcon_step(even, odd, rcon);
    odd = expand_sub_step(odd, even);
    rcon <<= 1;
    store(aes256_rounds - i, vaesimcq_u8(even));
    store(aes256_rounds - i - 1, vaesimcq_u8(odd));
  }
  store(0, expand_rcon_step(even, odd, rcon));
}

// What block J of a group is xored with after decryption: the chaining value carried into the
// group for the first block, the ciphertext block before it for the others.
template <std::size_t J>
inline uint8x16_t chaining_value(uint8x16_t chain, const std::uint8_t* in) noexcept {
  if constexpr (J == 0) {
    return chain;
  } else {
    return load_block(in, J - 1);
  }
}

// CBC-decrypts sizeof...(I) blocks with all of them in flight, each round key applied to every
// block before the next round, so that the latency of one block's AESD/AESIMC pair overlaps the
// others. The fifteen round keys and eight blocks fit the 32 vector registers together.
template <std::size_t... I>
ZEMO_ARMV8_TARGET inline void decrypt_group(const uint8x16_t (&rk)[aes256_rounds + 1],
                                            uint8x16_t& chain, const std::uint8_t* in,
                                            std::uint8_t* out, std::index_sequence<I...>) noexcept {
  constexpr std::size_t n = sizeof...(I);
  uint8x16_t b[n];
  ((b[I] = load_block(in, I)), ...);
  for (int r = 0; r < aes256_rounds - 1; ++r) {
    ((b[I] = vaesimcq_u8(vaesdq_u8(b[I], rk[r]))), ...);
  }
  ((b[I] = veorq_u8(vaesdq_u8(b[I], rk[aes256_rounds - 1]), rk[aes256_rounds])), ...);

  // As in the AES-NI backend: the ciphertext a block is chained to is read again from `in`,
  // last block first, so that in place every block read has not been overwritten yet.
  const uint8x16_t next_chain = load_block(in, n - 1);
  ((store_block(out, n - 1 - I, veorq_u8(b[n - 1 - I], chaining_value<n - 1 - I>(chain, in)))),
   ...);
  chain = next_chain;
}

template <std::size_t N>
ZEMO_ARMV8_TARGET inline void decrypt_group(const uint8x16_t (&rk)[aes256_rounds + 1],
                                            uint8x16_t& chain, const std::uint8_t* in,
                                            std::uint8_t* out) noexcept {
  decrypt_group(rk, chain, in, out, std::make_index_sequence<N>{});
}

constexpr std::size_t group_blocks = 8;

ZEMO_ARMV8_TARGET void cbc_decrypt(const AesSchedule& schedule, std::uint8_t* chain_bytes,
                                   const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t blocks) noexcept {
  if (blocks == 0) return;
  uint8x16_t rk[aes256_rounds + 1];
  for (int r = 0; r <= aes256_rounds; ++r) {
    rk[r] = vld1q_u8(round_key_bytes(schedule) + static_cast<std::size_t>(r) * aes_block_size);
  }
  uint8x16_t chain = vld1q_u8(chain_bytes);
  for (; blocks >= group_blocks; blocks -= group_blocks) {
    decrypt_group<group_blocks>(rk, chain, in, out);
    in += group_blocks * aes_block_size;
    out += group_blocks * aes_block_size;
  }
  // The tail, too, runs all its blocks in one pass.
  detail::decrypt_tail<group_blocks>(blocks, [&](auto n) ZEMO_ARMV8_TARGET {
    decrypt_group<decltype(n)::value>(rk, chain, in, out);
  });
  vst1q_u8(chain_bytes, chain);
  // The local copy of the round keys may live on the stack: wiped like the schedule itself.
  secure_wipe(rk, sizeof rk);
}

bool supported(const CpuFeatures& cpu) noexcept {
  return cpu.armv8_aes;
}

}  // namespace

constinit const AesBackend aes_armv8{"armv8-aes", supported, set_decrypt_key, cbc_decrypt};

}  // namespace zemo::cipher

#undef ZEMO_ARMV8_TARGET

#endif
