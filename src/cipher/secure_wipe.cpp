#include "cipher/secure_wipe.hpp"

#include <cstring>

namespace zemo::cipher {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  std::memset(data, 0, size);
  // An empty asm that may read all memory through `data`: the memset above is not dead.
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  // MSVC has no such asm; volatile stores are never elided.
  auto* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
#endif
}

}  // namespace zemo::cipher
