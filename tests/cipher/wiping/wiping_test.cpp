// The wipe primitive and the wiping allocator, observed from outside: this program replaces the
// global operator delete, so it sees every block the allocator hands back to the heap and can
// tell whether the plaintext was still in it. A program of its own, so that the replacement
// does not watch the other tests' memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "cipher/secure_wipe.hpp"

namespace {

// Set while a test watches; what the replaced delete saw while it was set.
struct FreeWatch {
  bool armed = false;
  std::size_t blocks = 0;
  std::size_t dirty_blocks = 0;
};
constinit FreeWatch watch;

void observe_free(void* p, std::size_t size) noexcept {
  if (!watch.armed || p == nullptr) return;
  ++watch.blocks;
  const auto* bytes = static_cast<const unsigned char*>(p);
  if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; }))
    ++watch.dirty_blocks;
}

// Arms the watch for its lifetime.
class Watching {
 public:
  Watching() { watch = FreeWatch{true}; }
  ~Watching() { watch.armed = false; }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

}  // namespace

// The sized form is what std::allocator uses where sized deallocation is on (GCC); the unsized
// one where it is off (Clang before 19), where the size is not known and nothing can be
// checked, so the test below asks for sized frees to have been seen.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t size) noexcept {
  observe_free(p, size);
  std::free(p);
}

namespace zemo::cipher {
namespace {

constexpr unsigned char fill = 0xa5;

TEST(SecureWipe, ZeroesExactlyTheRangeGiven) {
  constexpr std::size_t guard = 16;
  for (const std::size_t offset : {0, 1, 7}) {
    for (const std::size_t size : {0, 1, 15, 16, 17, 64, 1000}) {
      std::vector<unsigned char> buffer(guard + offset + size + guard, fill);
      secure_wipe(buffer.data() + guard + offset, size);
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        const bool inside = i >= guard + offset && i < guard + offset + size;
        ASSERT_EQ(buffer[i], inside ? 0 : fill)
            << "byte " << i << " of a wipe of " << size << " bytes at offset " << offset;
      }
    }
  }
}

// The destructor's wipe is the last thing done to the object, the kind of store an optimiser
// removes as dead; the storage is looked at once the object is gone.
TEST(SecureWipe, SecretArrayIsZeroOnceDestroyed) {
  alignas(SecretArray<48>) unsigned char storage[sizeof(SecretArray<48>)];
  auto* secret = new (storage) SecretArray<48>;
  secret->bytes.fill(fill);
  secret->~SecretArray<48>();
  EXPECT_TRUE(
      std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; }));
}

// Growth copies the plaintext into a larger block and frees the old one; each block freed,
// the old ones and the last, must come back all zeros. A plain vector, the control, shows that
// the watch does see plaintext left in a freed block.
TEST(WipingAllocator, EveryFreedBlockIsZero) {
  const auto fill_and_drop = [](auto vector) {
    for (int i = 0; i < 5000; ++i) vector.push_back(fill);
  };
  {
    Watching watching;
    fill_and_drop(SecretBytes{});
    EXPECT_GE(watch.blocks, 3u) << "the sized operator delete did not see the frees";
    EXPECT_EQ(watch.dirty_blocks, 0u) << "of " << watch.blocks << " blocks freed";
  }
  {
    Watching watching;
    fill_and_drop(std::vector<std::uint8_t>{});
    EXPECT_GE(watch.blocks, 3u);
    EXPECT_EQ(watch.dirty_blocks, watch.blocks) << "the control left no plaintext behind";
  }
}

}  // namespace
}  // namespace zemo::cipher
