// The CPU probe on x86: CPUID for what the processor decodes, XGETBV for what the operating
// system saves. Only the reading is here; cpu_probe_x86.cpp decodes the words read.
#include "cipher/cpu_probe.hpp"
#include "cipher/cpu_probe_x86.hpp"
#include "cipher/platform.hpp"

#if defined(ZEMO_CIPHER_X86)

#if defined(_MSC_VER)
#include <immintrin.h>  // _xgetbv
#include <intrin.h>
#else
#include <cpuid.h>
#endif

namespace zemo::cipher {

namespace {

constexpr bool bit(unsigned value, unsigned n) noexcept {
  return ((value >> n) & 1u) != 0;
}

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

}  // namespace

CpuFeatures detail::read_cpu_features() noexcept {
  return probe();
}

}  // namespace zemo::cipher

#endif
