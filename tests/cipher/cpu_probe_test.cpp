// The processor probe: its decoding of made-up register values, the word it keeps the answer
// in, and its answer on this machine against another reading of the same facts where the
// platform has one: the compiler runtime's decoding of CPUID on x86, the ID register on 64-bit
// ARM Linux.
#include <gtest/gtest.h>

#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "cipher/aes.hpp"
#include "cipher/backend_choice.hpp"
#include "cipher/cpu_probe.hpp"
#include "cipher/cpu_probe_x86.hpp"
#include "cipher/platform.hpp"

#if defined(ZEMO_CIPHER_ARM64) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace zemo::cipher {
namespace {

std::string describe(const CpuFeatures& f) {
  std::string out;
  for (const CpuFeatureFlag& flag : cpu_feature_flags) {
    if (f.*(flag.member)) out.append(flag.name).append(" ");
  }
  return out.empty() ? "(none)" : out;
}

// Register bits, named as the vendor manuals name them.
constexpr unsigned l1_ssse3 = 1u << 9, l1_sse41 = 1u << 19, l1_aes = 1u << 25,
                   l1_osxsave = 1u << 27, l1_avx = 1u << 28;
constexpr unsigned l7b_avx2 = 1u << 5, l7b_avx512f = 1u << 16, l7b_sha = 1u << 29;
constexpr unsigned l7c_vaes = 1u << 9;
constexpr unsigned l1_all = l1_ssse3 | l1_sse41 | l1_aes | l1_osxsave | l1_avx;
constexpr unsigned l7b_all = l7b_avx2 | l7b_avx512f | l7b_sha;

CpuFeatures features(std::initializer_list<bool CpuFeatures::*> set) {
  CpuFeatures f;
  for (auto member : set) f.*member = true;
  return f;
}

struct DecodeCase {
  const char* what;
  detail::X86FeatureWords words;
  CpuFeatures expected;
  const char* aes_backend;  // what the backend table picks for these features
};

using F = CpuFeatures;
const CpuFeatures everything_but_os = features(
    {&F::aesni, &F::ssse3, &F::sse41, &F::sha_ni, &F::avx, &F::avx2, &F::vaes, &F::avx512f});

const DecodeCase decode_cases[] = {
    {"XCR0 0x3: XMM state only, the OS leaves YMM off",
     {7, l1_all, l7b_all, l7c_vaes, 0x3},
     everything_but_os,
     "aes-ni"},
    {"XCR0 0x7: XMM and YMM state, no AVX-512 state",
     {7, l1_all, l7b_all, l7c_vaes, 0x7},
     features({&F::aesni, &F::ssse3, &F::sse41, &F::sha_ni, &F::avx, &F::avx2, &F::vaes,
               &F::avx512f, &F::avx_os}),
     "vaes"},
    {"XCR0 0xE7: every state component",
     {7, l1_all, l7b_all, l7c_vaes, 0xe7},
     features({&F::aesni, &F::ssse3, &F::sse41, &F::sha_ni, &F::avx, &F::avx2, &F::vaes,
               &F::avx512f, &F::avx_os, &F::avx512_os}),
     "vaes"},
    {"XCR0 0x5: YMM without XMM state is no usable AVX",
     {7, l1_all, l7b_all, l7c_vaes, 0x5},
     everything_but_os,
     "aes-ni"},
    {"OSXSAVE clear: XCR0 is not to be believed (or read)",
     {7, l1_all & ~l1_osxsave, l7b_all, l7c_vaes, 0xe7},
     everything_but_os,
     "aes-ni"},
    {"AVX without VAES",
     {7, l1_all, l7b_avx2, 0, 0x7},
     features({&F::aesni, &F::ssse3, &F::sse41, &F::avx, &F::avx2, &F::avx_os}),
     "aes-ni"},
    {"VAES without AVX2",
     {7, l1_all, 0, l7c_vaes, 0x7},
     features({&F::aesni, &F::ssse3, &F::sse41, &F::avx, &F::vaes, &F::avx_os}),
     "aes-ni"},
    {"leaf 7 past the highest leaf: its words are ignored",
     {1, l1_all, l7b_all, l7c_vaes, 0x7},
     features({&F::aesni, &F::ssse3, &F::sse41, &F::avx, &F::avx_os}),
     "aes-ni"},
    {"no leaf 1 either", {0, l1_all, l7b_all, l7c_vaes, 0x7}, CpuFeatures{}, "soft"},
    {"AES without SSSE3 (the key expansion's byte shuffle)",
     {1, l1_aes, 0, 0, 0},
     features({&F::aesni}),
     "soft"},
};

TEST(CpuProbe, DecodesMadeUpRegisters) {
  for (const DecodeCase& c : decode_cases) {
    const CpuFeatures got = detail::decode_x86_features(c.words);
    EXPECT_EQ(describe(got), describe(c.expected)) << c.what;
#if defined(ZEMO_CIPHER_X86)
    EXPECT_STREQ(first_supported(aes_backends(), got).name, c.aes_backend) << c.what;
#endif
  }
}

// A flag kept in the wrong bit of the stored word would swap or drop a feature silently (VAES
// read back as AVX-512F, say), so each flag goes through the word alone.
TEST(CpuProbe, KeptWordHoldsEachFlagApart) {
  for (const CpuFeatureFlag& flag : cpu_feature_flags) {
    CpuFeatures one;
    one.*(flag.member) = true;
    EXPECT_EQ(describe(detail::unpack_features(detail::pack_features(one))), describe(one))
        << flag.name;
  }
  EXPECT_NE(detail::pack_features(CpuFeatures{}), 0u) << "zero is kept for 'not probed yet'";
}

// The answer is computed once and kept: the backend choice relies on it not changing.
TEST(CpuProbe, AnswerIsStable) {
  const CpuFeatures first = cpu_features();
  std::cout << "[ features ] " << describe(first) << "\n";
  EXPECT_EQ(describe(cpu_features()), describe(first));
}

// Flags of another processor family are never reported.
TEST(CpuProbe, NoFlagOfAnotherFamily) {
  [[maybe_unused]] const CpuFeatures cpu = cpu_features();
#if !defined(ZEMO_CIPHER_X86)
  EXPECT_FALSE(cpu.aesni || cpu.ssse3 || cpu.sse41 || cpu.sha_ni || cpu.avx || cpu.avx2 ||
               cpu.vaes || cpu.avx512f || cpu.avx_os || cpu.avx512_os)
      << describe(cpu);
#endif
#if !defined(ZEMO_CIPHER_ARM64)
  EXPECT_FALSE(cpu.armv8_aes || cpu.armv8_sha256) << describe(cpu);
#endif
}

// One flag read two ways.
struct Reading {
  const char* what;
  bool ours;
  bool theirs;
};

// A runtime that reports nothing at all (Zig's, say) while the probe finds features has nothing
// to compare with: the test says so and skips rather than fail or pass on nothing.
[[maybe_unused]] void expect_agreement(const std::vector<Reading>& readings, const char* source) {
  bool any_theirs = false;
  bool any_ours = false;
  for (const auto& r : readings) {
    any_theirs |= r.theirs;
    any_ours |= r.ours;
  }
  if (any_ours && !any_theirs) {
    GTEST_SKIP() << source << " reports no features at all with this toolchain, while the probe "
                 << "found " << describe(cpu_features()) << ": nothing to compare with";
  }
  for (const auto& r : readings) {
    EXPECT_EQ(r.ours, r.theirs) << r.what << " (" << source << ")";
  }
}

#if defined(ZEMO_CIPHER_X86) && (defined(__GNUC__) || defined(__clang__))
// The compiler runtime decodes CPUID on its own; a wrong leaf, register or bit in the probe
// shows up as a disagreement on this machine. The runtime counts AVX, AVX2 and VAES only where
// the OS saves the YMM state, and AVX-512F only where it saves the ZMM state; it has no name for
// the OS bits themselves, which are checked through those.
TEST(CpuProbe, AgreesWithCompilerRuntime) {
  __builtin_cpu_init();
  const CpuFeatures cpu = cpu_features();
  std::vector<Reading> readings = {
      {"aes", cpu.aesni, __builtin_cpu_supports("aes") != 0},
      {"ssse3", cpu.ssse3, __builtin_cpu_supports("ssse3") != 0},
      {"sse4.1", cpu.sse41, __builtin_cpu_supports("sse4.1") != 0},
      {"avx", cpu.avx && cpu.avx_os, __builtin_cpu_supports("avx") != 0},
      {"avx2", cpu.avx2 && cpu.avx_os, __builtin_cpu_supports("avx2") != 0},
      {"avx512f", cpu.avx512f && cpu.avx512_os, __builtin_cpu_supports("avx512f") != 0},
  };
#if defined(__clang__)
  std::cout << "clang's runtime (14) has no name for sha or vaes: those two not compared\n";
#else
  readings.push_back({"sha", cpu.sha_ni, __builtin_cpu_supports("sha") != 0});
  readings.push_back({"vaes", cpu.vaes && cpu.avx_os, __builtin_cpu_supports("vaes") != 0});
#endif
  expect_agreement(readings, "the compiler runtime");
}
#elif defined(ZEMO_CIPHER_X86)
TEST(CpuProbe, AgreesWithCompilerRuntime) {
  GTEST_SKIP() << "this compiler has no CPU feature runtime to compare with; probe says "
               << describe(cpu_features());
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
