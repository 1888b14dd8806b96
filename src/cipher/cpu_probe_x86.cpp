// The CPU probe on x86: CPUID for what the processor decodes, XGETBV for what the operating
// system saves.
#include "cipher/cpu_probe.hpp"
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
  CpuFeatures f;
  const unsigned max_leaf = cpuid(0, 0).eax;
  bool osxsave = false;
  if (max_leaf >= 1) {
    const CpuidRegisters l1 = cpuid(1, 0);
    f.aesni = bit(l1.ecx, 25);
    f.ssse3 = bit(l1.ecx, 9);
    f.sse41 = bit(l1.ecx, 19);
    f.avx = bit(l1.ecx, 28);
    osxsave = bit(l1.ecx, 27);
  }
  if (max_leaf >= 7) {
    const CpuidRegisters l7 = cpuid(7, 0);
    f.sha_ni = bit(l7.ebx, 29);
    f.avx2 = bit(l7.ebx, 5);
    f.avx512f = bit(l7.ebx, 16);
    f.vaes = bit(l7.ecx, 9);
  }
  if (osxsave) {
    const unsigned xcr0 = xcr0_low();
    f.avx_os = bit(xcr0, 1) && bit(xcr0, 2);
    f.avx512_os = f.avx_os && bit(xcr0, 5) && bit(xcr0, 6) && bit(xcr0, 7);
  }
  return f;
}

}  // namespace

CpuFeatures detail::read_cpu_features() noexcept {
  return probe();
}

}  // namespace zemo::cipher

#endif
