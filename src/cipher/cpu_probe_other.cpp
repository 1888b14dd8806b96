// The CPU probe on processors without backends of their own: nothing to find, so the portable
// backends serve.
#include "cipher/cpu_probe.hpp"
#include "cipher/platform.hpp"

#if !defined(ZEMO_CIPHER_X86) && !defined(ZEMO_CIPHER_ARM64)

namespace zemo::cipher {

CpuFeatures detail::read_cpu_features() noexcept {
  return {};
}

}  // namespace zemo::cipher

#endif
