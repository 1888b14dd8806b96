// What the processor offers the AES and SHA-256 backends.
#pragma once

namespace zemo::cipher {

// The instruction-set bits say what the processor decodes; the *_os bits say whether the
// operating system saves the register state those instructions use across context switches.
// Code on 256-bit registers needs both its instruction bits and avx_os; 512-bit code needs its
// bits and avx512_os.
struct CpuFeatures {
  bool aesni = false;    // AES-NI: CPUID leaf 1, ECX bit 25
  bool ssse3 = false;    // CPUID leaf 1, ECX bit 9
  bool sse41 = false;    // CPUID leaf 1, ECX bit 19
  bool sha_ni = false;   // SHA extensions: CPUID leaf 7 subleaf 0, EBX bit 29
  bool avx = false;      // CPUID leaf 1, ECX bit 28
  bool avx2 = false;     // CPUID leaf 7 subleaf 0, EBX bit 5
  bool vaes = false;     // AES on 256-bit (and, with AVX-512, 512-bit) registers: leaf 7, ECX bit 9
  bool avx512f = false;  // CPUID leaf 7 subleaf 0, EBX bit 16
  bool avx_os = false;   // OSXSAVE (leaf 1, ECX bit 27) and XCR0 bits 1, 2: XMM and YMM state
  bool avx512_os = false;  // avx_os and XCR0 bits 5, 6, 7: opmask, ZMM_Hi256, Hi16_ZMM state
};

// Asks the processor once per process and answers from memory afterwards. All zero on
// processors other than x86-64 / x86.
CpuFeatures cpu_features() noexcept;

namespace detail {
// The one-word form the answer is kept in: bit 0 says the probe has run, each other bit one
// feature. unpack_features(pack_features(f)) is f.
unsigned pack_features(const CpuFeatures& features) noexcept;
CpuFeatures unpack_features(unsigned bits) noexcept;
}  // namespace detail

}  // namespace zemo::cipher
