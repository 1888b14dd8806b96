// The processor probe, checked against another reading of the same facts where the platform has
// one: the compiler runtime's decoding of CPUID on x86, the ID register on 64-bit ARM Linux.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipher/cpu_probe.hpp"
#include "cipher/platform.hpp"

#if defined(ZEMO_CIPHER_ARM64) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace zemo::cipher {
namespace {

std::string describe(const CpuFeatures& cpu) {
  std::string out;
  for (const auto& flag : cpu_feature_flags) {
    if (cpu.*flag.member) out += std::string(out.empty() ? "" : " ") + flag.name;
  }
  return out.empty() ? "(none)" : out;
}

// The answer is computed once and kept: the backend choice relies on it not changing.
TEST(CpuProbe, AnswerIsStable) {
  const CpuFeatures first = cpu_features();
  std::cout << "[ features ] " << describe(first) << "\n";
  EXPECT_EQ(describe(cpu_features()), describe(first));
}

// Flags of another processor family are never reported.
TEST(CpuProbe, NoFlagOfAnotherFamily) {
  const CpuFeatures cpu = cpu_features();
#if !defined(ZEMO_CIPHER_X86)
  EXPECT_FALSE(cpu.aesni || cpu.ssse3 || cpu.sse41 || cpu.sha_ni || cpu.avx || cpu.avx2 ||
               cpu.vaes || cpu.avx512f || cpu.avx_os || cpu.avx512_os)
      << describe(cpu);
#endif
#if !defined(ZEMO_CIPHER_ARM64)
  EXPECT_FALSE(cpu.armv8_aes || cpu.armv8_sha256) << describe(cpu);
#endif
}

struct Reading {
  const char* what;
  bool ours;
  bool theirs;
};

[[maybe_unused]] void expect_agreement(const std::vector<Reading>& readings, const char* source) {
  bool any_theirs = false;
  bool any_ours = false;
  for (const auto& r : readings) {
    any_theirs |= r.theirs;
    any_ours |= r.ours;
  }
  if (any_ours && !any_theirs) {
    GTEST_SKIP() << source << " reports no features at all on this toolchain, while the probe "
                 << "found some: nothing to compare with";
  }
  for (const auto& r : readings) {
    EXPECT_EQ(r.ours, r.theirs) << r.what << " (" << source << ")";
  }
}

#if defined(ZEMO_CIPHER_X86) && (defined(__GNUC__) || defined(__clang__))
// The compiler runtime decodes CPUID on its own; a wrong leaf, register or bit in the probe
// shows up as a disagreement on this machine. The runtime folds the operating system's support
// into its AVX-family answers, so those are compared with ours combined the same way.
TEST(CpuProbe, AgreesWithCompilerRuntime) {
  __builtin_cpu_init();
  const CpuFeatures cpu = cpu_features();
  const auto has = [](bool b) { return b; };
  expect_agreement(
      {
          {"aes", cpu.aesni, has(__builtin_cpu_supports("aes"))},
          {"ssse3", cpu.ssse3, has(__builtin_cpu_supports("ssse3"))},
          {"sse4.1", cpu.sse41, has(__builtin_cpu_supports("sse4.1"))},
          {"sha", cpu.sha_ni, has(__builtin_cpu_supports("sha"))},
          {"avx", cpu.avx && cpu.avx_os, has(__builtin_cpu_supports("avx"))},
          {"avx2", cpu.avx2 && cpu.avx_os, has(__builtin_cpu_supports("avx2"))},
          {"vaes", cpu.vaes && cpu.avx_os, has(__builtin_cpu_supports("vaes"))},
          {"avx512f", cpu.avx512f && cpu.avx512_os, has(__builtin_cpu_supports("avx512f"))},
      },
      "the compiler runtime");
}
#endif

#if defined(ZEMO_CIPHER_ARM64) && defined(__linux__) && defined(__GNUC__)
// The kernel lets user code read the ID registers when it says so (HWCAP_CPUID), trapping and
// answering the read itself: the AES field (bits 7:4) of ID_AA64ISAR0_EL1 is 1 for AES and 2
// with PMULL, the SHA2 field (bits 15:12) is 1 for SHA-256 and 2 with SHA-512.
TEST(CpuProbe, AgreesWithIdRegister) {
  constexpr unsigned long hwcap_cpuid = 1ul << 11;
  if ((getauxval(AT_HWCAP) & hwcap_cpuid) == 0) GTEST_SKIP() << "ID registers not readable here";
  unsigned long isar0 = 0;
  __asm__("mrs %0, ID_AA64ISAR0_EL1" : "=r"(isar0));
  const CpuFeatures cpu = cpu_features();
  expect_agreement({{"aes", cpu.armv8_aes, ((isar0 >> 4) & 0xf) >= 1},
                    {"sha2", cpu.armv8_sha256, ((isar0 >> 12) & 0xf) >= 1}},
                   "ID_AA64ISAR0_EL1");
}
#endif

}  // namespace
}  // namespace zemo::cipher
