// The CPU probe on 64-bit ARM. User code cannot read the ID registers everywhere, so each
// operating system is asked in its own way.
#include "cipher/cpu_probe.hpp"
#include "cipher/platform.hpp"

#if defined(ZEMO_CIPHER_ARM64)

#if defined(__linux__)
#include <sys/auxv.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace zemo::cipher {

namespace {

#if defined(__linux__)
// Bits of AT_HWCAP (the kernel's arch/arm64/include/uapi/asm/hwcap.h), as constants here: the
// C library's headers do not all carry them.
constexpr unsigned long hwcap_aes = 1ul << 3;
constexpr unsigned long hwcap_sha2 = 1ul << 6;

CpuFeatures probe() noexcept {
  const unsigned long hwcap = getauxval(AT_HWCAP);
  CpuFeatures f;
  f.armv8_aes = (hwcap & hwcap_aes) != 0;
  f.armv8_sha256 = (hwcap & hwcap_sha2) != 0;
  return f;
}
#elif defined(__APPLE__)
bool sysctl_flag(const char* name) noexcept {
  int value = 0;
  size_t size = sizeof value;
  return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}

CpuFeatures probe() noexcept {
  CpuFeatures f;
  f.armv8_aes = sysctl_flag("hw.optional.arm.FEAT_AES");
  f.armv8_sha256 = sysctl_flag("hw.optional.arm.FEAT_SHA256");
  return f;
}
#elif defined(_WIN32)
CpuFeatures probe() noexcept {
  // Windows reports AES, PMULL, SHA-1 and SHA-256 as one feature.
  const bool crypto = IsProcessorFeaturePresent(PF_ARM_V8_CRYPTO_INSTRUCTIONS_AVAILABLE) != 0;
  CpuFeatures f;
  f.armv8_aes = crypto;
  f.armv8_sha256 = crypto;
  return f;
}
#else
// An operating system we cannot ask: the portable backends.
CpuFeatures probe() noexcept {
  return {};
}
#endif

}  // namespace

CpuFeatures detail::read_cpu_features() noexcept {
  return probe();
}

}  // namespace zemo::cipher

#endif
