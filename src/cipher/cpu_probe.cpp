// The once-per-process memory of the CPU probe. The probe itself is per processor family.
#include "cipher/cpu_probe.hpp"

#include <atomic>

namespace zemo::cipher {

namespace {

static_assert(std::size(cpu_feature_flags) < sizeof(unsigned) * 8,
              "one bit per flag and one for 'probed'");

// One atomic word, so that threads racing through the first use each store the same value and
// none can read half of it.
constinit std::atomic<unsigned> probed_bits{0};

}  // namespace

unsigned detail::pack_features(const CpuFeatures& f) noexcept {
  unsigned bits = 1;
  for (std::size_t i = 0; i < std::size(cpu_feature_flags); ++i) {
    if (f.*cpu_feature_flags[i].member) bits |= 1u << (i + 1);
  }
  return bits;
}

CpuFeatures detail::unpack_features(unsigned bits) noexcept {
  CpuFeatures f;
  for (std::size_t i = 0; i < std::size(cpu_feature_flags); ++i) {
    f.*cpu_feature_flags[i].member = ((bits >> (i + 1)) & 1u) != 0;
  }
  return f;
}

CpuFeatures cpu_features() noexcept {
  unsigned bits = probed_bits.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = detail::pack_features(detail::read_cpu_features());
    probed_bits.store(bits, std::memory_order_relaxed);
  }
  return detail::unpack_features(bits);
}

}  // namespace zemo::cipher
