// The once-per-process memory of the CPU probe. The probe itself is per processor family.
#include "cipher/cpu_probe.hpp"

#include <atomic>
#include <cstdint>

namespace zemo::cipher {

namespace {

static_assert(std::size(cpu_feature_flags) < 32, "one bit per flag and one for 'probed'");

// Bit 0 says the probe has run; bit i + 1 holds flag i. One atomic word, so that threads racing
// through the first use each store the same value and none can read half of it.
constinit std::atomic<std::uint32_t> probed_bits{0};

constexpr std::uint32_t pack(const CpuFeatures& f) noexcept {
  std::uint32_t bits = 1;
  for (std::size_t i = 0; i < std::size(cpu_feature_flags); ++i) {
    if (f.*cpu_feature_flags[i].member) bits |= std::uint32_t{1} << (i + 1);
  }
  return bits;
}

constexpr CpuFeatures unpack(std::uint32_t bits) noexcept {
  CpuFeatures f;
  for (std::size_t i = 0; i < std::size(cpu_feature_flags); ++i) {
    f.*cpu_feature_flags[i].member = ((bits >> (i + 1)) & 1) != 0;
  }
  return f;
}

}  // namespace

CpuFeatures cpu_features() noexcept {
  std::uint32_t bits = probed_bits.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = pack(detail::read_cpu_features());
    probed_bits.store(bits, std::memory_order_relaxed);
  }
  return unpack(bits);
}

}  // namespace zemo::cipher
