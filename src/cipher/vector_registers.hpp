// Clearing the vector registers before control leaves the cipher.
//
// The backends keep round keys, the SHA-256 state (which ends as the key) and chaining values in
// vector registers, and so does compiled portable code (copies, vectorised loops). Wiping memory
// does not touch registers: left alone, they keep the key until other code happens to overwrite
// them, and the dynamic linker's lazy-binding trampoline, a signal frame or a context switch
// into a core dump copies them to memory on the way. So every entry point of the blob cipher
// that runs a backend clears them before it returns.
#pragma once

#include <cstddef>

namespace zemo::cipher {

// Zeroes every vector register the cipher may have used: ymm0-15 with vzeroall where the
// processor and the OS have AVX, xmm0-15 (xmm0-7 on 32-bit x86) otherwise. The cipher has no
// AVX-512 code and the compiler never gets AVX-512 to use, so zmm16-31 and the mask registers
// never hold anything of ours. A no-op off x86.
void clear_vector_registers() noexcept;

// How much stack below the caller wipe_stack_below() clears: more than the cipher uses below an
// entry point (the key derivation's SHA-256 and the backends' frames, well under 1 KiB with
// GCC 12 at -O2). The residue check (tools/residue) finds what a smaller wipe would leave.
inline constexpr std::size_t stack_wipe_size = 2048;

// Zeroes the stack below the caller's frame, where the frames of the functions it called were:
// what the compiler spilled there (the SHA-256 state, say) is not ours to wipe variable by
// variable. Defined in its own file and the build has no link-time optimisation, so it is a
// real call and its frame lies below the caller's.
void wipe_stack_below() noexcept;

// Clears them when the enclosing scope ends, on every return path. Declared first in a
// function, it runs after the destructors of every secret declared after it.
class VectorRegistersClearedOnExit {
 public:
  VectorRegistersClearedOnExit() = default;
  VectorRegistersClearedOnExit(const VectorRegistersClearedOnExit&) = delete;
  VectorRegistersClearedOnExit& operator=(const VectorRegistersClearedOnExit&) = delete;
  ~VectorRegistersClearedOnExit() {
    wipe_stack_below();
    clear_vector_registers();
  }
};

}  // namespace zemo::cipher
