// The processor probe: its decoding of made-up register values, the word it keeps the answer
// in, and its answer on this machine against the compiler runtime's own reading of CPUID.
#include <gtest/gtest.h>

#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>

#include "cipher/aes.hpp"
#include "cipher/cpu_probe.hpp"
#include "cipher/cpu_probe_x86.hpp"

namespace zemo::cipher {
namespace {

// Every field, by name, so that a table of expectations and a failure message can list them.
struct Flag {
  std::string_view name;
  bool CpuFeatures::*member;
};
constexpr Flag flags[] = {
    {"aesni", &CpuFeatures::aesni},   {"ssse3", &CpuFeatures::ssse3},
    {"sse41", &CpuFeatures::sse41},   {"sha_ni", &CpuFeatures::sha_ni},
    {"avx", &CpuFeatures::avx},       {"avx2", &CpuFeatures::avx2},
    {"vaes", &CpuFeatures::vaes},     {"avx512f", &CpuFeatures::avx512f},
    {"avx_os", &CpuFeatures::avx_os}, {"avx512_os", &CpuFeatures::avx512_os},
};

std::string describe(const CpuFeatures& f) {
  std::string out;
  for (const Flag& flag : flags) {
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

const AesBackend& first_supported(const CpuFeatures& cpu) {
  for (const AesBackend* backend : aes_backends()) {
    if (backend->supported(cpu)) return *backend;
  }
  return *aes_backends().back();
}

TEST(CpuProbe, DecodesMadeUpRegisters) {
  for (const DecodeCase& c : decode_cases) {
    const CpuFeatures got = detail::decode_x86_features(c.words);
    EXPECT_EQ(describe(got), describe(c.expected)) << c.what;
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    EXPECT_STREQ(first_supported(got).name, c.aes_backend) << c.what;
#endif
  }
}

// A flag kept in the wrong bit of the stored word would swap or drop a feature silently (VAES
// read back as AVX-512F, say), so each flag goes through the word alone.
TEST(CpuProbe, KeptWordHoldsEachFlagApart) {
  for (const Flag& flag : flags) {
    CpuFeatures one;
    one.*(flag.member) = true;
    EXPECT_EQ(describe(detail::unpack_features(detail::pack_features(one))), describe(one))
        << flag.name;
  }
  EXPECT_NE(detail::pack_features(CpuFeatures{}), 0u) << "zero is kept for 'not probed yet'";
}

// The answer is computed once and kept: the backend choice relies on it not changing.
TEST(CpuProbe, AnswerIsStable) {
  EXPECT_EQ(describe(cpu_features()), describe(cpu_features()));
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// The compiler runtime decodes CPUID on its own; a wrong leaf, register or bit in the probe
// shows up as a disagreement on this machine. The runtime counts AVX, AVX2 and VAES only where
// the OS saves the YMM state, and AVX-512F only where it saves the ZMM state; it has no name for
// the OS bits themselves, which are checked through those.
TEST(CpuProbe, AgreesWithCompilerRuntime) {
  __builtin_cpu_init();
  const CpuFeatures cpu = cpu_features();
  EXPECT_EQ(cpu.aesni, __builtin_cpu_supports("aes") != 0);
  EXPECT_EQ(cpu.ssse3, __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(cpu.sse41, __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ(cpu.avx && cpu.avx_os, __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(cpu.avx2 && cpu.avx_os, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cpu.avx512f && cpu.avx512_os, __builtin_cpu_supports("avx512f") != 0);
#if defined(__clang__)
  std::cout << "clang's runtime (14) has no name for sha or vaes: those two not compared\n";
#else
  EXPECT_EQ(cpu.sha_ni, __builtin_cpu_supports("sha") != 0);
  EXPECT_EQ(cpu.vaes && cpu.avx_os, __builtin_cpu_supports("vaes") != 0);
#endif
  std::cout << "probe on this machine: " << describe(cpu)
            << "\n(avx_os and avx512_os have no name in the runtime: compared through avx, avx2,"
               " vaes and avx512f above)\n";
}
#elif defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
TEST(CpuProbe, AgreesWithCompilerRuntime) {
  GTEST_SKIP() << "this compiler has no CPU feature runtime to compare with; probe says "
               << describe(cpu_features());
}
#else
// Off x86 the features do not exist, so nothing may be reported.
TEST(CpuProbe, NothingOffX86) {
  EXPECT_EQ(describe(cpu_features()), describe(CpuFeatures{}));
}
#endif

}  // namespace
}  // namespace zemo::cipher
