// What the processor offers the AES and SHA-256 backends.
#pragma once

#include <cstddef>
#include <span>

namespace zemo::cipher {

// The instruction-set bits say what the processor decodes; on x86 the *_os bits say whether the
// operating system saves the register state those instructions use across context switches.
// Code on 256-bit registers needs both its instruction bits and avx_os; 512-bit code needs its
// bits and avx512_os. A processor family's bits are all false on every other family.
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
  bool avx512_os = false;     // avx_os and XCR0 bits 5, 6, 7: opmask, ZMM_Hi256, Hi16_ZMM state
  bool armv8_aes = false;     // ARMv8 AESE/AESD/AESMC/AESIMC (Linux: HWCAP_AES)
  bool armv8_sha256 = false;  // ARMv8 SHA256H/H2/SU0/SU1 (Linux: HWCAP_SHA2)
};

// One flag of CpuFeatures, by name: the single list that storing, restoring and reporting the
// features walk, so that a new flag is a member above and a row here.
struct CpuFeatureFlag {
  const char* name;
  bool CpuFeatures::*member;
};

inline constexpr CpuFeatureFlag cpu_feature_flags[] = {
    {"aesni", &CpuFeatures::aesni},
    {"ssse3", &CpuFeatures::ssse3},
    {"sse41", &CpuFeatures::sse41},
    {"sha_ni", &CpuFeatures::sha_ni},
    {"avx", &CpuFeatures::avx},
    {"avx2", &CpuFeatures::avx2},
    {"vaes", &CpuFeatures::vaes},
    {"avx512f", &CpuFeatures::avx512f},
    {"avx_os", &CpuFeatures::avx_os},
    {"avx512_os", &CpuFeatures::avx512_os},
    {"armv8_aes", &CpuFeatures::armv8_aes},
    {"armv8_sha256", &CpuFeatures::armv8_sha256},
};

// A member missing from the list makes the struct larger than the list is long; a member named
// twice leaves one out, and is caught the same way.
static_assert(sizeof(CpuFeatures) == std::size(cpu_feature_flags) * sizeof(bool));
static_assert([] {
  for (std::size_t i = 0; i < std::size(cpu_feature_flags); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (cpu_feature_flags[i].member == cpu_feature_flags[j].member) return false;
    }
  }
  return true;
}());

// Asks the processor (and, where only it can tell, the operating system) once per process and
// answers from memory afterwards. All false on processors without backends of their own.
CpuFeatures cpu_features() noexcept;

namespace detail {
// The uncached question, one implementation per processor family (cpu_probe_cpuid.cpp on x86,
// cpu_probe_arm64.cpp, cpu_probe_other.cpp).
CpuFeatures read_cpu_features() noexcept;

// The one-word form the answer is kept in: bit 0 says the probe has run, bit i + 1 holds flag i
// of cpu_feature_flags. unpack_features(pack_features(f)) is f.
unsigned pack_features(const CpuFeatures& features) noexcept;
CpuFeatures unpack_features(unsigned bits) noexcept;
}  // namespace detail

}  // namespace zemo::cipher
