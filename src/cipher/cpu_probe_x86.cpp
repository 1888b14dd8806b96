// Built on every platform: it only decodes numbers, and its tests run everywhere.
#include "cipher/cpu_probe_x86.hpp"

namespace zemo::cipher::detail {

namespace {

constexpr bool bit(unsigned value, unsigned n) noexcept {
  return ((value >> n) & 1u) != 0;
}

// XCR0 state components: 1 SSE (XMM), 2 AVX (upper YMM), 5 opmask, 6 upper ZMM0-15, 7 ZMM16-31.
constexpr unsigned xcr0_xmm = 1, xcr0_ymm = 2, xcr0_opmask = 5, xcr0_zmm_hi256 = 6,
                   xcr0_hi16_zmm = 7;

}  // namespace

CpuFeatures decode_x86_features(const X86FeatureWords& words) noexcept {
  CpuFeatures f;
  bool osxsave = false;
  if (words.max_leaf >= 1) {
    f.aesni = bit(words.leaf1_ecx, 25);
    f.ssse3 = bit(words.leaf1_ecx, 9);
    f.sse41 = bit(words.leaf1_ecx, 19);
    f.avx = bit(words.leaf1_ecx, 28);
    osxsave = bit(words.leaf1_ecx, 27);
  }
  if (words.max_leaf >= 7) {
    f.sha_ni = bit(words.leaf7_ebx, 29);
    f.avx2 = bit(words.leaf7_ebx, 5);
    f.avx512f = bit(words.leaf7_ebx, 16);
    f.vaes = bit(words.leaf7_ecx, 9);
  }
  if (osxsave) {
    f.avx_os = bit(words.xcr0, xcr0_xmm) && bit(words.xcr0, xcr0_ymm);
    f.avx512_os = f.avx_os && bit(words.xcr0, xcr0_opmask) && bit(words.xcr0, xcr0_zmm_hi256) &&
                  bit(words.xcr0, xcr0_hi16_zmm);
  }
  return f;
}

}  // namespace zemo::cipher::detail
