#include "cipher/cpu_probe.hpp"

#include <atomic>

#if defined(_MSC_VER)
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

CpuFeatures probe() noexcept {
  CpuFeatures f;
  const unsigned max_leaf = cpuid(0, 0).eax;
  if (max_leaf >= 1) {
    const CpuidRegisters l1 = cpuid(1, 0);
    f.aesni = bit(l1.ecx, 25);
    f.ssse3 = bit(l1.ecx, 9);
    f.sse41 = bit(l1.ecx, 19);
  }
  if (max_leaf >= 7) f.sha_ni = bit(cpuid(7, 0).ebx, 29);
  return f;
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

constexpr unsigned pack(const CpuFeatures& f) noexcept {
  return 1u | (unsigned{f.aesni} << 1) | (unsigned{f.ssse3} << 2) | (unsigned{f.sse41} << 3) |
         (unsigned{f.sha_ni} << 4);
}

}  // namespace

CpuFeatures cpu_features() noexcept {
  unsigned bits = probed_bits.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = pack(x86 ? probe() : CpuFeatures{});
    probed_bits.store(bits, std::memory_order_relaxed);
  }
  CpuFeatures f;
  f.aesni = bit(bits, 1);
  f.ssse3 = bit(bits, 2);
  f.sse41 = bit(bits, 3);
  f.sha_ni = bit(bits, 4);
  return f;
}

}  // namespace zemo::cipher
