// Portable, constant-time AES-256 decryption in CBC mode.
//
// Bitsliced: eight 64-bit words hold four blocks (64 bytes) at once, word b holding bit b of
// every byte. Each step of the cipher is then a fixed sequence of AND / XOR / NOT / shifts by
// constants over those words, the same for every key and every input: no table lookups, no
// branches on secrets. CBC decryption has no dependency between blocks, so four blocks share
// one pass; a tail of one to three blocks is padded with zero blocks whose output is dropped.
//
// Bit position inside a word, for byte `row + 4 * col` of block `k` (0..3) of the group:
//
//     p = 16 * row + 4 * col + k
//
// so each 16-bit lane is one row of all four blocks, columns are nibbles inside it and the
// four blocks sit side by side inside each nibble. With rows in the top two bits, rotating a
// whole word by 16 brings row r + 1 onto row r (what MixColumns needs), and ShiftRows is a
// rotation of each 16-bit lane by a multiple of 4 bits.
//
// The key schedule runs its S-box lookups through the same circuit (on a word holding just
// four bytes), then stores each round key in the layout above, copied into all four block
// slots: 15 round keys x 8 words = the 120 words of AesSchedule.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cipher/aes.hpp"
#include "cipher/backend_choice.hpp"
#include "cipher/secure_wipe.hpp"

// The S-box circuit is large enough that GCC at -O2 would call it out of line, which forces the
// eight planes through memory on every round; inlined, decryption runs about half again faster.
#if defined(__GNUC__) || defined(__clang__)
#define ZEMO_AES_SOFT_INLINE inline __attribute__((always_inline))
#else
#define ZEMO_AES_SOFT_INLINE inline
#endif

namespace zemo::cipher {
namespace {

using u64 = std::uint64_t;

constexpr int rounds = 14;  // AES-256
constexpr std::size_t group_bytes = 4 * aes_block_size;
static_assert(8 * (rounds + 1) <= std::tuple_size_v<decltype(AesSchedule::words)>);

u64 load_le64(const std::uint8_t* p) noexcept {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le64(std::uint8_t* p, u64 v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Runs f(0) .. f(7): one step on each of the eight bit planes, written out so that the
// compiler sees constant indices and keeps the planes in registers at -O2 as well as -O3.
template <typename F>
inline void each_plane(F f) noexcept {
  f(0);
  f(1);
  f(2);
  f(3);
  f(4);
  f(5);
  f(6);
  f(7);
}

// --- Conversion between 64 bytes and the bitsliced layout -------------------------------------
//
// The 512 bits of a group are indexed by 9 bits: 3 of word number (W0..W2) and 6 of bit
// position (P0..P5). Loading word j = k + 4 * h as the little-endian 8 bytes at 16 * k + 8 * h
// puts them as
//     W0 = k0, W1 = k1, W2 = h (= col1);  P0..P2 = bit of the byte;  P3 = row0, P4 = row1,
//     P5 = col0
// and the layout wants
//     W0..W2 = bit of the byte;  P0 = k0, P1 = k1, P2 = col0, P3 = col1, P4 = row0, P5 = row1.
// exchange<t, s> swaps index bits Wt and Ps (a "swapmove" on the four word pairs that differ in
// bit t). W0<->P0 and W1<->P1 each do it in one step; the other five form one cycle, which
// four exchanges through W2 walk round.

constexpr u64 bit_clear_mask[6] = {
    0x5555555555555555, 0x3333333333333333, 0x0f0f0f0f0f0f0f0f,
    0x00ff00ff00ff00ff, 0x0000ffff0000ffff, 0x00000000ffffffff,
};

template <unsigned t, unsigned s>
inline void exchange(u64* q) noexcept {
  constexpr unsigned n = 1u << s;
  constexpr u64 mask = bit_clear_mask[s];
  each_plane([q](unsigned lo) {
    if (lo & (1u << t)) return;
    const unsigned hi = lo | (1u << t);
    // Bits of `hi` whose Ps is 0 trade places with the bits of `lo` whose Ps is 1.
    const u64 d = ((q[lo] >> n) ^ q[hi]) & mask;
    q[hi] ^= d;
    q[lo] ^= d << n;
  });
}

void bitslice(u64* q, const std::uint8_t* in) noexcept {
  for (unsigned j = 0; j < 8; ++j) q[j] = load_le64(in + 16 * (j & 3) + 8 * (j >> 2));
  exchange<0, 0>(q);
  exchange<1, 1>(q);
  exchange<2, 3>(q);
  exchange<2, 4>(q);
  exchange<2, 5>(q);
  exchange<2, 2>(q);
}

// The inverse of bitslice: each exchange is its own inverse, so undo them in reverse order.
void unbitslice(std::uint8_t* out, u64* q) noexcept {
  exchange<2, 2>(q);
  exchange<2, 5>(q);
  exchange<2, 4>(q);
  exchange<2, 3>(q);
  exchange<1, 1>(q);
  exchange<0, 0>(q);
  for (unsigned j = 0; j < 8; ++j) store_le64(out + 16 * (j & 3) + 8 * (j >> 2), q[j]);
}

// --- S-box -------------------------------------------------------------------------------------
//
// The AES S-box circuit of Boyar and Peralta ("A depth-16 circuit for the AES S-box", 2011): a
// linear layer, a shared GF(2^8) inversion of 34 ANDs, a linear layer. U0 / S0 are the most
// significant bits. As used here it leaves out the four XNORs that add the constant 0x63, so it
// computes M(x^-1), M being the linear part of the AES affine map; callers add the constant
// where they need it.
ZEMO_AES_SOFT_INLINE void sbox_circuit(u64* q) noexcept {
  const u64 U0 = q[7], U1 = q[6], U2 = q[5], U3 = q[4];
  const u64 U4 = q[3], U5 = q[2], U6 = q[1], U7 = q[0];

  const u64 T1 = U0 ^ U3;
  const u64 T2 = U0 ^ U5;
  const u64 T3 = U0 ^ U6;
  const u64 T4 = U3 ^ U5;
  const u64 T5 = U4 ^ U6;
  const u64 T6 = T1 ^ T5;
  const u64 T7 = U1 ^ U2;
  const u64 T8 = U7 ^ T6;
  const u64 T9 = U7 ^ T7;
  const u64 T10 = T6 ^ T7;
  const u64 T11 = U1 ^ U5;
  const u64 T12 = U2 ^ U5;
  const u64 T13 = T3 ^ T4;
  const u64 T14 = T6 ^ T11;
  const u64 T15 = T5 ^ T11;
  const u64 T16 = T5 ^ T12;
  const u64 T17 = T9 ^ T16;
  const u64 T18 = U3 ^ U7;
  const u64 T19 = T7 ^ T18;
  const u64 T20 = T1 ^ T19;
  const u64 T21 = U6 ^ U7;
  const u64 T22 = T7 ^ T21;
  const u64 T23 = T2 ^ T22;
  const u64 T24 = T2 ^ T10;
  const u64 T25 = T20 ^ T17;
  const u64 T26 = T3 ^ T16;
  const u64 T27 = T1 ^ T12;

  const u64 M1 = T13 & T6;
  const u64 M2 = T23 & T8;
  const u64 M3 = T14 ^ M1;
  const u64 M4 = T19 & U7;
  const u64 M5 = M4 ^ M1;
  const u64 M6 = T3 & T16;
  const u64 M7 = T22 & T9;
  const u64 M8 = T26 ^ M6;
  const u64 M9 = T20 & T17;
  const u64 M10 = M9 ^ M6;
  const u64 M11 = T1 & T15;
  const u64 M12 = T4 & T27;
  const u64 M13 = M12 ^ M11;
  const u64 M14 = T2 & T10;
  const u64 M15 = M14 ^ M11;
  const u64 M16 = M3 ^ M2;
  const u64 M17 = M5 ^ T24;
  const u64 M18 = M8 ^ M7;
  const u64 M19 = M10 ^ M15;
  const u64 M20 = M16 ^ M13;
  const u64 M21 = M17 ^ M15;
  const u64 M22 = M18 ^ M13;
  const u64 M23 = M19 ^ T25;
  const u64 M24 = M22 ^ M23;
  const u64 M25 = M22 & M20;
  const u64 M26 = M21 ^ M25;
  const u64 M27 = M20 ^ M21;
  const u64 M28 = M23 ^ M25;
  const u64 M29 = M28 & M27;
  const u64 M30 = M26 & M24;
  const u64 M31 = M20 & M23;
  const u64 M32 = M27 & M31;
  const u64 M33 = M27 ^ M25;
  const u64 M34 = M21 & M22;
  const u64 M35 = M24 & M34;
  const u64 M36 = M24 ^ M25;
  const u64 M37 = M21 ^ M29;
  const u64 M38 = M32 ^ M33;
  const u64 M39 = M23 ^ M30;
  const u64 M40 = M35 ^ M36;
  const u64 M41 = M38 ^ M40;
  const u64 M42 = M37 ^ M39;
  const u64 M43 = M37 ^ M38;
  const u64 M44 = M39 ^ M40;
  const u64 M45 = M42 ^ M41;
  const u64 M46 = M44 & T6;
  const u64 M47 = M40 & T8;
  const u64 M48 = M39 & U7;
  const u64 M49 = M43 & T16;
  const u64 M50 = M38 & T9;
  const u64 M51 = M37 & T17;
  const u64 M52 = M42 & T15;
  const u64 M53 = M45 & T27;
  const u64 M54 = M41 & T10;
  const u64 M55 = M44 & T13;
  const u64 M56 = M40 & T23;
  const u64 M57 = M39 & T19;
  const u64 M58 = M43 & T3;
  const u64 M59 = M38 & T22;
  const u64 M60 = M37 & T20;
  const u64 M61 = M42 & T1;
  const u64 M62 = M45 & T4;
  const u64 M63 = M41 & T2;

  const u64 L0 = M61 ^ M62;
  const u64 L1 = M50 ^ M56;
  const u64 L2 = M46 ^ M48;
  const u64 L3 = M47 ^ M55;
  const u64 L4 = M54 ^ M58;
  const u64 L5 = M49 ^ M61;
  const u64 L6 = M62 ^ L5;
  const u64 L7 = M46 ^ L3;
  const u64 L8 = M51 ^ M59;
  const u64 L9 = M52 ^ M53;
  const u64 L10 = M53 ^ L4;
  const u64 L11 = M60 ^ L2;
  const u64 L12 = M48 ^ M51;
  const u64 L13 = M50 ^ L0;
  const u64 L14 = M52 ^ M61;
  const u64 L15 = M55 ^ L1;
  const u64 L16 = M56 ^ L0;
  const u64 L17 = M57 ^ L1;
  const u64 L18 = M58 ^ L8;
  const u64 L19 = M63 ^ L4;
  const u64 L20 = L0 ^ L1;
  const u64 L21 = L1 ^ L7;
  const u64 L22 = L3 ^ L12;
  const u64 L23 = L18 ^ L2;
  const u64 L24 = L15 ^ L9;
  const u64 L25 = L6 ^ L10;
  const u64 L26 = L7 ^ L9;
  const u64 L27 = L8 ^ L10;
  const u64 L28 = L11 ^ L14;
  const u64 L29 = L11 ^ L17;

  q[7] = L6 ^ L24;
  q[6] = L16 ^ L26;
  q[5] = L19 ^ L28;
  q[4] = L6 ^ L21;
  q[3] = L20 ^ L22;
  q[2] = L25 ^ L29;
  q[1] = L13 ^ L27;
  q[0] = L6 ^ L23;
}

// M^-1, the inverse of the linear part of the affine map: bit i = x(i-1) ^ x(i-3) ^ x(i-6).
inline void inv_linear(u64* q) noexcept {
  const u64 x0 = q[0], x1 = q[1], x2 = q[2], x3 = q[3], x4 = q[4], x5 = q[5], x6 = q[6], x7 = q[7];
  q[0] = x7 ^ x5 ^ x2;
  q[1] = x0 ^ x6 ^ x3;
  q[2] = x1 ^ x7 ^ x4;
  q[3] = x2 ^ x0 ^ x5;
  q[4] = x3 ^ x1 ^ x6;
  q[5] = x4 ^ x2 ^ x7;
  q[6] = x5 ^ x3 ^ x0;
  q[7] = x6 ^ x4 ^ x1;
}

// InvSubBytes, through the forward circuit rather than a second one. Write the affine map as
// A(x) = M(x) ^ 0x63 with M linear; the circuit computes C(u) = M(u^-1), so u^-1 = M^-1(C(u)).
// With A^-1(y) = M^-1(y) ^ M^-1(0x63) = M^-1(y) ^ 0x05:
//     S^-1(y) = (A^-1(y))^-1 = M^-1(C(M^-1(y) ^ 0x05))
// i.e. M^-1, two NOTs (bits 0 and 2), the circuit, M^-1. Each M^-1 is 16 XORs, small next to
// the circuit's ~120 gates, and one circuit then serves both the key schedule and decryption.
inline void inv_sub_bytes(u64* q) noexcept {
  inv_linear(q);
  q[0] = ~q[0];
  q[2] = ~q[2];
  sbox_circuit(q);
  inv_linear(q);
}

// --- The other round steps ---------------------------------------------------------------------

// InvShiftRows: row r moves r columns right, i.e. rotates its 16-bit lane left by 4 * r bits.
// Done as two steps: rows 2 and 3 (the upper 32 bits) by 8, then rows 1 and 3 by 4.
inline void inv_shift_rows(u64* q) noexcept {
  each_plane([q](unsigned i) {
    u64 x = q[i];
    x = (x & 0x00000000ffffffff) | ((x & 0x00ff00ff00000000) << 8) |
        ((x >> 8) & 0x00ff00ff00000000);
    x = (x & 0x0000ffff0000ffff) | ((x & 0x0fff00000fff0000) << 4) |
        ((x >> 12) & 0x000f0000000f0000);
    q[i] = x;
  });
}

// Multiplies every byte by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
inline void xtime(u64* x) noexcept {
  const u64 hi = x[7];
  x[7] = x[6];
  x[6] = x[5];
  x[5] = x[4];
  x[4] = x[3] ^ hi;
  x[3] = x[2] ^ hi;
  x[2] = x[1];
  x[1] = x[0] ^ hi;
  x[0] = hi;
}

// InvMixColumns, as circ(14, 11, 13, 9) = circ(2, 3, 1, 1) * circ(5, 0, 4, 0): first
// b[r] = a[r] ^ 4 * (a[r] ^ a[r+2]), then the forward MixColumns
// out[r] = 2 * (b[r] ^ b[r+1]) ^ b[r+1] ^ b[r+2] ^ b[r+3]. Fewer operations than computing the
// 9 / 11 / 13 / 14 multiples directly. std::rotr(x, 16) brings row r + 1 onto row r.
inline void inv_mix_columns(u64* q) noexcept {
  u64 w[8], t[8];
  each_plane([&](unsigned i) { w[i] = q[i] ^ std::rotr(q[i], 32); });
  xtime(w);
  xtime(w);
  each_plane([&](unsigned i) {
    q[i] ^= w[i];
    t[i] = q[i] ^ std::rotr(q[i], 16);
    w[i] = t[i];
  });
  xtime(w);
  each_plane([&](unsigned i) { q[i] = w[i] ^ std::rotr(q[i], 16) ^ std::rotr(t[i], 32); });
}

inline void add_round_key(u64* q, const u64* rk) noexcept {
  each_plane([=](unsigned i) { q[i] ^= rk[i]; });
}

// Decrypts the four blocks of `q` (bitsliced) with the round keys at `rk`, round key r at
// rk[8 * r .. 8 * r + 7]. The straight inverse cipher of FIPS-197, so the round keys are the
// encryption ones.
void decrypt_group(const u64* rk, u64* q) noexcept {
  add_round_key(q, rk + 8 * rounds);
  for (int r = rounds - 1; r > 0; --r) {
    inv_shift_rows(q);
    inv_sub_bytes(q);
    add_round_key(q, rk + 8 * r);
    inv_mix_columns(q);
  }
  inv_shift_rows(q);
  inv_sub_bytes(q);
  add_round_key(q, rk);
}

// --- Key schedule ------------------------------------------------------------------------------

// SubWord: the four bytes go to bit positions 0..3 of eight words, through the circuit (plus
// the affine constant 0x63) and back. The other 60 positions carry nothing of interest.
void sub_word(std::uint8_t* bytes) noexcept {
  u64 q[8];
  for (unsigned b = 0; b < 8; ++b) {
    q[b] = 0;
    for (unsigned j = 0; j < 4; ++j) q[b] |= static_cast<u64>((bytes[j] >> b) & 1) << j;
  }
  sbox_circuit(q);
  q[0] = ~q[0];
  q[1] = ~q[1];
  q[5] = ~q[5];
  q[6] = ~q[6];
  for (unsigned j = 0; j < 4; ++j) {
    unsigned v = 0;
    for (unsigned b = 0; b < 8; ++b) v |= static_cast<unsigned>((q[b] >> j) & 1) << b;
    bytes[j] = static_cast<std::uint8_t>(v);
  }
  secure_wipe(q, sizeof q);
}

void soft_set_decrypt_key(AesSchedule& schedule, const std::uint8_t* key) noexcept {
  // The FIPS-197 expansion, 60 words of 4 bytes; which words take SubWord depends only on
  // their index.
  constexpr unsigned nk = aes256_key_size / 4;
  constexpr unsigned total_words = 4 * (rounds + 1);
  std::uint8_t w[4 * total_words];
  std::uint8_t t[4];
  std::memcpy(w, key, aes256_key_size);
  std::uint8_t rcon = 1;
  for (unsigned i = nk; i < total_words; ++i) {
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const std::uint8_t first = t[0];
      t[0] = t[1];
      t[1] = t[2];
      t[2] = t[3];
      t[3] = first;
      sub_word(t);
      t[0] ^= rcon;
      rcon = static_cast<std::uint8_t>(rcon << 1);  // AES-256 needs only 01 .. 40
    } else if (i % nk == 4) {
      sub_word(t);
    }
    for (unsigned j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
  }

  // Each round key, copied into all four block slots, goes through the same conversion as the
  // data, so both are laid out alike by construction.
  std::uint8_t copies[group_bytes];
  u64 q[8];
  for (int r = 0; r <= rounds; ++r) {
    for (unsigned k = 0; k < 4; ++k) {
      std::memcpy(copies + aes_block_size * k, w + aes_block_size * r, aes_block_size);
    }
    bitslice(q, copies);
    std::memcpy(schedule.words.data() + 8 * r, q, sizeof q);
  }

  secure_wipe(w, sizeof w);
  secure_wipe(t, sizeof t);
  secure_wipe(copies, sizeof copies);
  secure_wipe(q, sizeof q);
}

// --- CBC ---------------------------------------------------------------------------------------

void soft_cbc_decrypt(const AesSchedule& schedule, std::uint8_t* chain, const std::uint8_t* in,
                      std::uint8_t* out, std::size_t blocks) noexcept {
  if (blocks == 0) return;
  const u64* rk = schedule.words.data();
  std::uint8_t cipher[group_bytes];  // this group's ciphertext, kept for chaining
  std::uint8_t plain[group_bytes];
  std::uint8_t prev[aes_block_size];
  u64 q[8];
  std::memcpy(prev, chain, aes_block_size);

  while (blocks > 0) {
    const std::size_t n = blocks < 4 ? blocks : 4;
    const std::size_t bytes = n * aes_block_size;
    // Read the whole group before writing any of it: `out` may be `in`.
    std::memcpy(cipher, in, bytes);
    if (n < 4) std::memset(cipher + bytes, 0, group_bytes - bytes);

    bitslice(q, cipher);
    decrypt_group(rk, q);
    unbitslice(plain, q);

    for (std::size_t i = 0; i < aes_block_size; ++i) plain[i] ^= prev[i];
    for (std::size_t i = aes_block_size; i < bytes; ++i) plain[i] ^= cipher[i - aes_block_size];
    std::memcpy(prev, cipher + bytes - aes_block_size, aes_block_size);
    std::memcpy(out, plain, bytes);

    in += bytes;
    out += bytes;
    blocks -= n;
  }

  std::memcpy(chain, prev, aes_block_size);
  secure_wipe(q, sizeof q);
  secure_wipe(plain, sizeof plain);
}

}  // namespace

constinit const AesBackend aes_soft = {"soft", runs_anywhere, soft_set_decrypt_key,
                                       soft_cbc_decrypt};

}  // namespace zemo::cipher

#undef ZEMO_AES_SOFT_INLINE
