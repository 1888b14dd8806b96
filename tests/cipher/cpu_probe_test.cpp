// The processor probe, checked against the compiler's own reading of CPUID.
#include <gtest/gtest.h>

#include "cipher/cpu_probe.hpp"

namespace zemo::cipher {
namespace {

// The answer is computed once and kept: the backend choice relies on it not changing.
TEST(CpuProbe, AnswerIsStable) {
  const CpuFeatures first = cpu_features();
  const CpuFeatures second = cpu_features();
  EXPECT_EQ(first.aesni, second.aesni);
  EXPECT_EQ(first.ssse3, second.ssse3);
  EXPECT_EQ(first.sse41, second.sse41);
  EXPECT_EQ(first.sha_ni, second.sha_ni);
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// The compiler runtime decodes CPUID on its own; a wrong leaf, register or bit in the probe
// shows up as a disagreement on this machine.
TEST(CpuProbe, AgreesWithCompilerRuntime) {
  __builtin_cpu_init();
  const CpuFeatures cpu = cpu_features();
  EXPECT_EQ(cpu.aesni, __builtin_cpu_supports("aes") != 0);
  EXPECT_EQ(cpu.ssse3, __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(cpu.sse41, __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ(cpu.sha_ni, __builtin_cpu_supports("sha") != 0);
}
#elif !defined(__x86_64__) && !defined(_M_X64) && !defined(__i386__) && !defined(_M_IX86)
// Off x86 the features do not exist, so nothing may be reported.
TEST(CpuProbe, NothingOffX86) {
  const CpuFeatures cpu = cpu_features();
  EXPECT_FALSE(cpu.aesni || cpu.ssse3 || cpu.sse41 || cpu.sha_ni);
}
#endif

}  // namespace
}  // namespace zemo::cipher
