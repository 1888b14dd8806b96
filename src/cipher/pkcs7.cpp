#include "cipher/pkcs7.hpp"

#if defined(ZEMO_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace zemo::cipher {

namespace {

// The verdict and the pad length leave this function on purpose: the caller raises or returns a
// result of that length. The constant-time check (tools/ct, a build of its own with
// ZEMO_CT_CHECK) marks the key and the data as secret for Memcheck; this is where it is told
// that these two values alone are public. In the module it returns its argument.
template <class T>
T made_public(T value) noexcept {
#if defined(ZEMO_CT_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
#endif
  return value;
}

// All ones when a < b, else zero; a, b < 2^31. No comparison instruction decides the result.
constexpr std::uint32_t mask_less(std::uint32_t a, std::uint32_t b) noexcept {
  return static_cast<std::uint32_t>(0) - ((a - b) >> 31);
}

}  // namespace

std::optional<std::size_t> pkcs7_pad_length(std::span<const std::uint8_t, 16> last_block) noexcept {
  const std::uint32_t pad = last_block[15];
  std::uint32_t bad = mask_less(pad, 1) | mask_less(16, pad);
  // Byte i belongs to the padding when it is among the last `pad` bytes. The loop runs over all
  // sixteen (the last byte is `pad` itself, so it never differs): a whole vector's worth of
  // masks and xors, which the compiler vectorises.
  std::uint32_t differ = 0;
  for (std::uint32_t i = 0; i < 16; ++i) {
    differ |= mask_less(15 - i, pad) & (static_cast<std::uint32_t>(last_block[i]) ^ pad);
  }
  bad |= differ;
  // Fold every bit of `bad` into bit 0 without a data-dependent branch, then branch only on the
  // verdict itself, which the caller is about to reveal anyway (a branch-free return would only
  // move that branch into the caller).
  const std::uint32_t ok = made_public(((bad | (0u - bad)) >> 31) ^ 1u);
  if (ok == 0) return std::nullopt;
  return static_cast<std::size_t>(made_public(pad));
}

}  // namespace zemo::cipher
