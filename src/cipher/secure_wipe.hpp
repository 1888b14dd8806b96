// Erasing secrets so that the compiler cannot drop the stores as dead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zemo::cipher {

// Overwrites `size` bytes at `data` with zeros. Unlike a plain memset before free or end of
// scope, the stores are kept: the optimiser is told the memory is read afterwards.
void secure_wipe(void* data, std::size_t size) noexcept;

// A fixed-size secret (a key, a digest of a passphrase) that is wiped when it goes out of scope.
template <std::size_t N>
struct SecretArray {
  SecretArray() = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { secure_wipe(bytes.data(), bytes.size()); }

  std::array<std::uint8_t, N> bytes{};
};

// An allocator whose memory is wiped before it goes back to the heap, for buffers that hold
// plaintext. Growth of a vector copies and then frees the old block, so that is wiped too.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  constexpr WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend constexpr bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace zemo::cipher
