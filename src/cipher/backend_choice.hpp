// Choosing one backend per process from a table ordered fastest first.
#pragma once

#include <atomic>
#include <span>

#include "cipher/cpu_probe.hpp"

namespace zemo::cipher {

// The first entry of `table` that this processor supports, remembered in `chosen`. The last
// entry must be a portable one that supports every processor. Threads racing through the first
// use pick the same entry, so the race is harmless.
template <class Backend>
const Backend& choose_backend(std::span<const Backend* const> table,
                              std::atomic<const Backend*>& chosen) noexcept {
  const Backend* backend = chosen.load(std::memory_order_acquire);
  if (backend == nullptr) {
    const CpuFeatures cpu = cpu_features();
    backend = table.back();
    for (const Backend* candidate : table) {
      if (candidate->supported(cpu)) {
        backend = candidate;
        break;
      }
    }
    chosen.store(backend, std::memory_order_release);
  }
  return *backend;
}

}  // namespace zemo::cipher
