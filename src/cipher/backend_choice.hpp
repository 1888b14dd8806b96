// Choosing one backend per process from a table ordered fastest first.
#pragma once

#include <atomic>
#include <span>

#include "cipher/cpu_probe.hpp"

namespace zemo::cipher {

// The predicate of a portable backend, which runs on any processor.
constexpr bool runs_anywhere(const CpuFeatures&) noexcept {
  return true;
}

// The first entry of `table` that a processor with `cpu` supports. The last entry must be a
// portable one that supports every processor.
template <class Backend>
const Backend& first_supported(std::span<const Backend* const> table,
                               const CpuFeatures& cpu) noexcept {
  for (const Backend* candidate : table) {
    if (candidate->supported(cpu)) return *candidate;
  }
  return *table.back();
}

// first_supported on this processor, remembered in `chosen`. Threads racing through the first
// use pick the same entry, so the race is harmless.
template <class Backend>
const Backend& choose_backend(std::span<const Backend* const> table,
                              std::atomic<const Backend*>& chosen) noexcept {
  const Backend* backend = chosen.load(std::memory_order_acquire);
  if (backend == nullptr) {
    backend = &first_supported(table, cpu_features());
    chosen.store(backend, std::memory_order_release);
  }
  return *backend;
}

}  // namespace zemo::cipher
