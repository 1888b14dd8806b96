#include "cipher/cpu_probe.hpp"
#include "cipher/cpu_probe_x86.hpp"

#include <atomic>

#if defined(_MSC_VER)
#include <immintrin.h>  // _xgetbv
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zemo::cipher {

namespace {

constexpr bool bit(unsigned value, unsigned n) noexcept {
  return ((value >> n) & 1u) != 0;
}

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
constexpr bool x86 = true;

struct CpuidRegisters {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegisters cpuid(unsigned leaf, unsigned subleaf) noexcept {
  CpuidRegisters r;
#if defined(_MSC_VER)
  int out[4];
  __cpuidex(out, static_cast<int>(leaf), static_cast<int>(subleaf));
  r = {static_cast<unsigned>(out[0]), static_cast<unsigned>(out[1]), static_cast<unsigned>(out[2]),
       static_cast<unsigned>(out[3])};
#else
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The low word of extended control register 0: which register state the operating system saves
// and restores. XGETBV faults unless OSXSAVE is set, so call this only then. Inline assembly
// rather than _xgetbv on GCC and Clang, which would want the function built for "xsave".
unsigned xcr0_low() noexcept {
#if defined(_MSC_VER)
  return static_cast<unsigned>(_xgetbv(0));
#else
  unsigned eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0u));
  return eax;
#endif
}

CpuFeatures probe() noexcept {
  detail::X86FeatureWords words;
  words.max_leaf = cpuid(0, 0).eax;
  if (words.max_leaf >= 1) words.leaf1_ecx = cpuid(1, 0).ecx;
  if (words.max_leaf >= 7) {
    const CpuidRegisters l7 = cpuid(7, 0);
    words.leaf7_ebx = l7.ebx;
    words.leaf7_ecx = l7.ecx;
  }
  // OSXSAVE: leaf 1, ECX bit 27.
  if (bit(words.leaf1_ecx, 27)) words.xcr0 = xcr0_low();
  return detail::decode_x86_features(words);
}
#else
constexpr bool x86 = false;
CpuFeatures probe() noexcept {
  return {};
}
#endif

// Bit 0 says the probe has run; the others hold the features. One atomic word, so that threads
// racing through the first use each store the same value and none can read half of it.
constinit std::atomic<unsigned> probed_bits{0};

}  // namespace

unsigned detail::pack_features(const CpuFeatures& f) noexcept {
  return 1u | (unsigned{f.aesni} << 1) | (unsigned{f.ssse3} << 2) | (unsigned{f.sse41} << 3) |
         (unsigned{f.sha_ni} << 4) | (unsigned{f.avx} << 5) | (unsigned{f.avx2} << 6) |
         (unsigned{f.vaes} << 7) | (unsigned{f.avx512f} << 8) | (unsigned{f.avx_os} << 9) |
         (unsigned{f.avx512_os} << 10);
}

CpuFeatures detail::unpack_features(unsigned bits) noexcept {
  CpuFeatures f;
  f.aesni = bit(bits, 1);
  f.ssse3 = bit(bits, 2);
  f.sse41 = bit(bits, 3);
  f.sha_ni = bit(bits, 4);
  f.avx = bit(bits, 5);
  f.avx2 = bit(bits, 6);
  f.vaes = bit(bits, 7);
  f.avx512f = bit(bits, 8);
  f.avx_os = bit(bits, 9);
  f.avx512_os = bit(bits, 10);
  return f;
}

CpuFeatures cpu_features() noexcept {
  unsigned bits = probed_bits.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = detail::pack_features(x86 ? probe() : CpuFeatures{});
    probed_bits.store(bits, std::memory_order_relaxed);
  }
  return detail::unpack_features(bits);
}

}  // namespace zemo::cipher
