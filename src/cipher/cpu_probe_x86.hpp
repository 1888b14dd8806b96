// Decoding the x86 feature registers into CpuFeatures, apart from reading them: the decoding is
// a pure function of register values, so it can be checked with values no machine at hand has.
#pragma once

#include "cipher/cpu_probe.hpp"

namespace zemo::cipher::detail {

// What the probe reads: CPUID leaf 0 EAX (the highest leaf), leaf 1 ECX, leaf 7 subleaf 0 EBX
// and ECX, and the low word of XCR0. The reader leaves a word zero when its leaf is past the
// highest one, and xcr0 zero when OSXSAVE is clear (XGETBV would fault); the decoding relies on
// neither and ignores such words itself.
struct X86FeatureWords {
  unsigned max_leaf = 0;
  unsigned leaf1_ecx = 0;
  unsigned leaf7_ebx = 0;
  unsigned leaf7_ecx = 0;
  unsigned xcr0 = 0;
};

CpuFeatures decode_x86_features(const X86FeatureWords& words) noexcept;

}  // namespace zemo::cipher::detail
