// What the processor offers the AES and SHA-256 backends.
#pragma once

namespace zemo::cipher {

struct CpuFeatures {
  bool aesni = false;   // AES-NI: CPUID leaf 1, ECX bit 25
  bool ssse3 = false;   // CPUID leaf 1, ECX bit 9
  bool sse41 = false;   // CPUID leaf 1, ECX bit 19
  bool sha_ni = false;  // SHA extensions: CPUID leaf 7 subleaf 0, EBX bit 29
};

// Asks the processor once per process and answers from memory afterwards. All zero on
// processors other than x86-64 / x86.
CpuFeatures cpu_features() noexcept;

}  // namespace zemo::cipher
